#include "drivers/tdi/host/flow_packet.h"

#include <algorithm>
#include <utility>

namespace nfx::tdi_host {
namespace {

constexpr std::uint8_t kIcmp = 1, kEchoRequest = 8;

std::uint16_t Read16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t Read32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

}  // namespace

std::optional<FlowEnds> ParseFlowPacket(std::span<const std::uint8_t> packet) {
    if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
    const std::size_t header = (packet[0] & 0x0fu) * 4u;
    if (header < 20 || header > packet.size()) return std::nullopt;
    // A later fragment carries no transport header.
    if ((Read16(packet, 6) & 0x1fffu) != 0) return std::nullopt;
    const std::uint8_t protocol = packet[9];
    if (protocol != kIcmp && protocol != 6 && protocol != 17) return std::nullopt;
    const std::span<const std::uint8_t> transport = packet.subspan(header);
    FlowEnds ends;
    ends.protocol = protocol;
    ends.local_address = Read32(packet, 12);
    ends.remote_address = Read32(packet, 16);
    if (protocol == kIcmp) {
        // Type, code, checksum, identifier.
        if (transport.size() < 6 || transport[0] != kEchoRequest) return std::nullopt;
        ends.local_port = Read16(transport, 4);
        return ends;
    }
    if (transport.size() < 4) return std::nullopt;
    ends.local_port = Read16(transport, 0);
    ends.remote_port = Read16(transport, 2);
    return ends;
}

namespace {

constexpr std::uint8_t kTcp6 = 6, kUdp6 = 17;  // an IPv6 packet's next-header values

// Where an IPv6 packet's transport header starts (within the bytes given), and its protocol:
// after the fixed header and the extension headers a host reads before the transport (hop-by-hop
// options, routing, destination options, a first fragment's header). nullopt when it is not IPv6,
// is a later fragment, carries a header of another kind first, or is shorter than its headers say.
std::optional<std::pair<std::uint8_t, std::size_t>> Transport6(
    std::span<const std::uint8_t> packet) {
    constexpr std::size_t kFixed = 40;
    constexpr std::uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestination = 60;
    if (packet.size() < kFixed || (packet[0] >> 4) != 6) return std::nullopt;
    std::uint8_t next = packet[6];
    std::size_t at = kFixed;
    // Each extension header is at least 8 bytes long, so the packet's length bounds the walk.
    while (next != kTcp6 && next != kUdp6) {
        if (packet.size() - at < 8) return std::nullopt;
        std::size_t length = 8;
        if (next == kFragment) {
            // A later fragment carries no transport header.
            if ((Read16(packet, at + 2) & 0xfff8u) != 0) return std::nullopt;
        } else if (next == kHopByHop || next == kRouting || next == kDestination) {
            length = (std::size_t{packet[at + 1]} + 1) * 8;
        } else {
            return std::nullopt;
        }
        if (packet.size() - at < length) return std::nullopt;
        next = packet[at];
        at += length;
    }
    return std::pair{next, at};
}

// The ends of an arriving IPv6 packet whose transport header, at `at`, starts with the ports.
Offer6 Arriving6(std::span<const std::uint8_t> packet, std::size_t at) {
    Offer6 ends;
    std::copy_n(packet.begin() + 24, 16, ends.local_address.begin());
    std::copy_n(packet.begin() + 8, 16, ends.remote_address.begin());
    ends.remote_port = Read16(packet, at);
    ends.local_port = Read16(packet, at + 2);
    return ends;
}

}  // namespace

std::optional<Offer6> ParseOffer6Packet(std::span<const std::uint8_t> packet) {
    const auto transport = Transport6(packet);
    if (!transport || transport->first != kTcp6) return std::nullopt;
    // Ports, sequence, acknowledgement, offset, flags.
    const std::span<const std::uint8_t> tcp = packet.subspan(transport->second);
    if (tcp.size() < 14 || (tcp[13] & 0x12u) != 0x02u) return std::nullopt;
    return Arriving6(packet, transport->second);
}

std::optional<Datagram6> ParseDatagram6Packet(std::span<const std::uint8_t> packet) {
    const auto transport = Transport6(packet);
    // The ports are all a datagram's ends need of its header.
    if (!transport || transport->first != kUdp6 || packet.size() - transport->second < 4) {
        return std::nullopt;
    }
    return Arriving6(packet, transport->second);
}

bool Offer6GoesOn(std::span<const Listener6> listeners, const Ipv6Address& local_address,
                  std::uint16_t local_port) {
    const Ipv6Address any{};
    for (const Ipv6Address& bound : {local_address, any}) {
        bool found = false, users = false;
        for (const Listener6& listener : listeners) {
            if (listener.port != local_port || listener.address != bound) continue;
            found = true;
            users = users || listener.uid != 0;
        }
        if (found) return !users;
    }
    return false;
}

}  // namespace nfx::tdi_host
