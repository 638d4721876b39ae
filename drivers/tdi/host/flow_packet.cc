#include "drivers/tdi/host/flow_packet.h"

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

}  // namespace nfx::tdi_host
