#pragma once
// The computers the Browse Network dialog offers: the kernel's IPv4 neighbour table (complete
// entries only), each named by its reverse name's first label (its dotted address when it has
// none), the local computer and the kernel's own entries (no address, no link address) left out.
//
// Threads: any thread; the reverse lookups may block.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nfx::editors {

struct BrowsedComputer {
    std::string name;
    std::array<std::uint8_t, 6> mac;
};

[[nodiscard]] std::vector<BrowsedComputer> BrowseNeighbourhood();

}  // namespace nfx::editors
