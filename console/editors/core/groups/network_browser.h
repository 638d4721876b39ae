#pragma once
// The computers the Browse Network dialog offers: the servers of the network neighbourhood
// (EnumNetworkResources over the neighbour table's browser), each with the MAC address the
// neighbour table gives it, the local computer and computers without a MAC left out.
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
