#pragma once
// The first packet of an outbound IPv4 flow as the kernel queues it to the host: its protocol and
// its two ends, read from the IPv4 header and the first four bytes of the TCP or UDP header, or
// the first six of an ICMP echo request; and the ends of an arriving IPv6 offer or datagram.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/net/sock_diag.h"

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

using Ipv6Address = std::array<std::uint8_t, 16>;

// An arriving IPv6 TCP SYN without ACK: an offer to a local listener. Ports in host byte order.
struct Offer6 {
    Ipv6Address local_address{};  // the packet's destination
    std::uint16_t local_port = 0;
    Ipv6Address remote_address{};
    std::uint16_t remote_port = 0;
    auto operator<=>(const Offer6&) const = default;
};

// The offer an IPv6 packet makes (the bytes the queue copied, which may be cut short after the
// TCP flags): its fixed header, then the extension headers a host reads before TCP (hop-by-hop
// options, routing, destination options, a first fragment's header), each within the bytes given.
// nullopt when it is not IPv6, carries no TCP, is a later fragment, is no SYN without ACK, or is
// shorter than its headers say.
[[nodiscard]] std::optional<Offer6> ParseOffer6Packet(std::span<const std::uint8_t> packet);

// An arriving IPv6 UDP datagram's ends (the destination local), as an offer's.
using Datagram6 = Offer6;

// The ends of an IPv6 UDP datagram (the bytes the queue copied, which may be cut short after the
// ports), read past the same extension headers as an offer's. nullopt when it is not IPv6,
// carries no UDP, is a later fragment, or is shorter than its headers say.
[[nodiscard]] std::optional<Datagram6> ParseDatagram6Packet(std::span<const std::uint8_t> packet);

// A local IPv6 TCP listener as sock_diag reports it.
using Listener6 = net::Tcp6Listener;

// Whether an offer to `local_address`:`local_port` may go on, given the machine's IPv6 listeners:
// the listeners the kernel would hand it to are those bound to that address and port, else those
// bound to any address on that port; it goes on when there is one and every one is root's (they
// may differ by device, which is not weighed: one user's among them refuses the offer). An offer
// no listener takes is refused too (the kernel would answer it with a reset).
[[nodiscard]] bool Offer6GoesOn(std::span<const Listener6> listeners,
                                const Ipv6Address& local_address, std::uint16_t local_port);

}  // namespace nfx::tdi_host
