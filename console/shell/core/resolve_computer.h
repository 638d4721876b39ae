#pragma once
// ResolveComputer: the MAC address of a computer on a local network, by name or dotted address.
// The name is resolved (first IPv4 address), one UDP datagram to the discard port makes the kernel
// ask for the peer's link address, and the answer is read from the neighbour table (netlink).
//
// Threads: any thread; it blocks for up to about a second while the neighbour is asked.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nfx::console {

using MacAddress = std::array<std::uint8_t, 6>;

struct Neighbour {
    std::uint32_t address;  // IPv4, network byte order
    MacAddress mac;
};
// The complete IPv4 entries of the neighbour table, in the kernel's order.
[[nodiscard]] std::vector<Neighbour> Neighbours();
// The neighbour table's link address for an IPv4 address (network byte order), if it has a
// complete entry.
[[nodiscard]] std::optional<MacAddress> NeighbourMac(std::uint32_t address);

// Nothing when the name does not resolve or no neighbour answers.
[[nodiscard]] std::optional<MacAddress> ResolveComputer(const std::string& name);

}  // namespace nfx::console
