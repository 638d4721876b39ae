// Fuzz target over the engine's outside bytes: a table import record and a frame, run through
// both the send and the receive path with connection tracking on.
#include <cstdint>
#include <cstring>
#include <memory>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"

namespace {

using namespace nfx::vxd;

Host& Engine() {
    static nfx::platform::ManualClock clock;
    static std::unique_ptr<Host> host;
    if (!host) {
        nfx::platform::SetClock(&clock);
        host = std::make_unique<Host>();
        host->AddAdapter({});
        if (!host->Start()) std::abort();
        const std::uint32_t buffer =
            host->CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 16 * VXD_VIEW_SIZE);
        host->ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 16;
        (void)VxdConn_Attach(0, buffer, 1, 1);
        (void)VxdConn_SetTracking(0, 1, 1, 1);
        (void)VxdAdapter_SetInspectionMode(0, 1);
    }
    return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Host& host = Engine();
    if (size < 3) return 0;
    const std::size_t table_bytes = std::min<std::size_t>(size - 2, data[0] | data[1] << 8);
    std::vector<std::uint8_t> table(data + 2, data + 2 + table_bytes);
    if (table.size() >= 2) {
        table[0] = 0;      // this adapter
        table[1] &= 0x01;  // one of its tables
    }
    (void)VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 1, 1);
    const std::uint8_t* frame = data + 2 + table_bytes;
    const std::size_t frame_bytes = size - 2 - table_bytes;
    host.FromStack(0, {frame, frame_bytes});
    host.FromWire(0, {frame, frame_bytes});
    host.Advance(1000);
    host.delivered().clear();
    return 0;
}
