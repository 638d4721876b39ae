#pragma once
// The first packet of an outbound IPv4 flow as the kernel queues it to the host: its protocol and
// its two ends, read from the IPv4 header and the first four bytes of the TCP or UDP header, or
// the first six of an ICMP echo request.

#include <cstdint>
#include <optional>
#include <span>

namespace nfx::tdi_host {

// Addresses and ports in host byte order; local is the packet's source. An echo request has no
// ports: its local port is its identifier (a ping socket's own, which the kernel writes into each
// request it sends), its remote port 0.
struct FlowEnds {
    std::uint8_t protocol = 0;  // 1 ICMP, 6 TCP, 17 UDP
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
    auto operator<=>(const FlowEnds&) const = default;
};

// The flow of an IPv4 packet (the bytes the queue copied, which may be cut short after the
// transport header's ports): nullopt when it is not IPv4, carries neither TCP nor UDP nor an ICMP
// echo request, is a later fragment, or is shorter than its headers say.
[[nodiscard]] std::optional<FlowEnds> ParseFlowPacket(std::span<const std::uint8_t> packet);

}  // namespace nfx::tdi_host
