// The queued packet's flow reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "drivers/tdi/host/flow_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)nfx::tdi_host::ParseFlowPacket(std::span<const std::uint8_t>(data, size));
    return 0;
}
