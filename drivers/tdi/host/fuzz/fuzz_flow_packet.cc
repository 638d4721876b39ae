// The queued packet's readers (an IPv4 flow, an IPv6 offer or datagram) over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/tdi/host/flow_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    (void)nfx::tdi_host::ParseFlowPacket(bytes);
    (void)nfx::tdi_host::ParseOffer6Packet(bytes);
    (void)nfx::tdi_host::ParseDatagram6Packet(bytes);
    return 0;
}
