// Fuzz target over the engine's outside bytes: a table import record and a short exchange of
// frames through the send and receive paths, with connection tracking on, so that connections,
// held and released segments, resends and acknowledgements are all reachable.
//
// Input: u16 (little-endian) length of the table record, the record, then up to kMaxSteps steps
// of u8 control, u16 (little-endian) frame word, the frame (cut to the bytes left). Control
// bits: 0x01 the stack sends the frame, 0x02 the wire delivers it, 0x04 the wire side's sends
// (and TransferData calls) stay pending, 0x08 pending sends and transfers complete after the
// step; the high nibble advances the clock by that many half seconds after the step (0: the
// timers due now run). The frame word's low 13 bits are the frame's length; bit 13 puts the
// adapter into promiscuous mode for the step; bits 14-15 pick the adapter: 0 Ethernet with
// connection tracking, 1 Token Ring, 2 FDDI, 3 Ethernet indicating 40 bytes of look-ahead. The
// table record goes to every adapter.
#include <cstdint>
#include <cstring>
#include <memory>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_ndis.h"
#include "platform/base/clock.h"

namespace {

using namespace nfx::vxd;

constexpr std::size_t kMaxSteps = 16;  // enough for a handshake, reordered data and its repeats
constexpr std::uint32_t kConnections = 16;
constexpr std::uint32_t kAdapters = 4;

std::uint32_t g_buffer = 0;

Host& Engine() {
    static nfx::platform::ManualClock clock;
    static std::unique_ptr<Host> host;
    if (!host) {
        nfx::platform::SetClock(&clock);
        host = std::make_unique<Host>();
        host->AddAdapter({});
        AdapterConfig token_ring{"0001"};
        token_ring.medium = VXD_MEDIUM_802_5;
        host->AddAdapter(token_ring);
        AdapterConfig fddi{"0002"};
        fddi.medium = VXD_MEDIUM_FDDI;
        host->AddAdapter(fddi);
        AdapterConfig short_lookahead{"0003"};
        short_lookahead.lookahead = 40;
        host->AddAdapter(short_lookahead);
        if (!host->Start()) std::abort();
        g_buffer =
            host->CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * kConnections * VXD_VIEW_SIZE);
        host->ClientBuffer(g_buffer)[VXD_CONNBUF_CAPACITY] = kConnections;
        (void)VxdAdapter_SetInspectionMode(0, 1);
    }
    return *host;
}

// Each input starts from empty tables, no connections and no learned addresses. Sends still
// pending complete after the connections are gone, as they may at a detach.
void Reset(Host& host) {
    host.SetSendsPending(false);
    host.SetTransfersPending(false);
    (void)VxdConn_Detach(0, 1, 1);
    host.CompletePendingSends();
    host.CompletePendingTransfers();
    for (std::uint32_t a = 0; a < kAdapters; ++a) {
        (void)VxdRules_Clear(a, 2);
        (void)VxdAdapter_SetAddresses(a, 0, nullptr, nullptr, 0);
        host.SetPacketFilter(a, 0);
    }
    if (VxdConn_Attach(0, g_buffer, 1, 1) != VXD_OK) std::abort();
    (void)VxdConn_SetTracking(0, 1, 1, 1);
}

std::size_t Le16(const std::uint8_t* p) { return std::size_t(p[0]) | std::size_t(p[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Host& host = Engine();
    if (size < 3) return 0;
    Reset(host);
    const std::size_t table_bytes = std::min<std::size_t>(size - 2, Le16(data));
    std::vector<std::uint8_t> table(data + 2, data + 2 + table_bytes);
    if (table.size() >= 2) table[1] &= 0x01;  // one of the adapter's tables
    for (std::uint32_t a = 0; a < kAdapters; ++a) {
        if (!table.empty()) table[0] = static_cast<std::uint8_t>(a);
        (void)VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 1, 1);
    }
    std::size_t at = 2 + table_bytes;
    for (std::size_t step = 0; step < kMaxSteps && size - at >= 3; ++step) {
        const std::uint8_t control = data[at];
        const std::size_t word = Le16(data + at + 1);
        const std::size_t frame_bytes = std::min<std::size_t>(size - at - 3, word & 0x1FFFu);
        const std::span<const std::uint8_t> frame(data + at + 3, frame_bytes);
        const auto adapter = static_cast<std::uint32_t>(word >> 14);
        at += 3 + frame_bytes;
        host.SetSendsPending((control & 0x04) != 0);
        host.SetTransfersPending((control & 0x04) != 0);
        host.SetPacketFilter(adapter, (word & 0x2000u) != 0 ? 0x20u : 0u);
        if (control & 0x01) host.FromStack(adapter, frame);
        if (control & 0x02) host.FromWire(adapter, frame);
        if (control & 0x08) {
            host.CompletePendingSends();
            host.CompletePendingTransfers();
        }
        host.Advance(std::uint64_t{500} * (control >> 4));
        host.delivered().clear();
    }
    return 0;
}
