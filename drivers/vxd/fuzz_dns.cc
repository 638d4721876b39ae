// Fuzz target of the name and address caches: a rule naming a few hosts, then a stream of DNS
// answers from port 53, record sets from the service, clock steps, and segments whose remote
// address or Host header the host test reads.
//
// Input: u8 count of host names (at most 4), each u8 length and its text; then steps of u8 kind,
// u16 (little-endian) length, the bytes (cut to what is left). Kinds (low two bits): 0 a DNS
// payload delivered from the wire, 1 a record set (padded or cut to its size), 2 an outbound
// TCP segment to 10.0.0.(first byte) with the bytes as payload, 3 the clock moves to the hour
// (first byte mod 24) and the lifetime becomes (second byte mod 30) hours.
#include <algorithm>
#include <cstdint>
#include <string>

#include "drivers/vxd/fuzz_segment_stream.h"
#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_content.h"

namespace {

using namespace nfx::vxd;

using fuzzing::g_buffer;
using fuzzing::kMaxSteps;

Host& Engine() {
    HostOptions options;
    options.settings["MaxURLs"] = 0;  // the smallest caches, so they fill up
    options.settings["MaxIPAddrs"] = 0;
    return fuzzing::Engine(options);
}

std::size_t Le16(const std::uint8_t* p) { return std::size_t(p[0]) | std::size_t(p[1]) << 8; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Host& host = Engine();
    if (size < 1) return 0;
    (void)VxdConn_Detach(0, 1, 1);
    (void)VxdRules_Clear(0, 2);
    VxdDns_SetLifetime(12);
    if (VxdConn_Attach(0, g_buffer, 1, 1) != VXD_OK) std::abort();
    (void)VxdConn_SetTracking(0, 1, 1, 1);

    std::size_t at = 1;
    testing::Rule rule;
    rule.kind = VXD_KIND_BLOCK;
    rule.flags_a = VXD_FA_HOSTS | 0x4u | 0x8u;
    for (std::size_t i = 0; i < std::min<std::size_t>(data[0], 4) && at < size; ++i) {
        const std::size_t length = std::min<std::size_t>(data[at], size - at - 1);
        rule.hosts.emplace_back(reinterpret_cast<const char*>(data + at + 1), length);
        at += 1 + length;
    }
    const auto record = testing::Record(rule);
    (void)VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);

    for (std::size_t step = 0; step < kMaxSteps && size - at >= 3; ++step) {
        const std::uint8_t kind = data[at] & 3u;
        const std::size_t length = std::min<std::size_t>(size - at - 3, Le16(data + at + 1));
        const std::vector<std::uint8_t> bytes(data + at + 3, data + at + 3 + length);
        at += 3 + length;
        testing::Packet p;
        switch (kind) {
            case 0:
                p.outbound = false;
                p.protocol = 17;
                p.remote_port = 53;
                p.local_port = 5353;
                p.payload = bytes;
                p.payload.resize(std::min<std::size_t>(p.payload.size(), 1400));
                host.FromWire(0, testing::Build(p));
                break;
            case 1: {
                std::vector<std::uint8_t> set(bytes);
                set.resize(VXD_DNS_SET_SIZE);
                (void)VxdDns_AddRecords(set.data(), VXD_DNS_SET_SIZE);
                (void)VxdDns_ListPending(set.data(), VXD_DNS_SET_SIZE);
                std::vector<std::uint8_t> cache(16 * VXD_DNS_EXPORT_SIZE);
                (void)VxdDns_ExportCache(cache.data(), static_cast<std::uint32_t>(cache.size()));
                break;
            }
            case 2:
                p.remote = testing::Ip(10, 0, 0, bytes.empty() ? 2 : bytes[0]);
                p.tcp_flags = 0x18;
                p.ack = 1;
                p.payload = bytes;
                p.payload.resize(std::min<std::size_t>(p.payload.size(), 1400));
                host.FromStack(0, testing::Build(p));
                break;
            default:
                VxdShell_SetClock(bytes.empty() ? 0 : bytes[0] % 24u, 0);
                VxdDns_SetLifetime(bytes.size() < 2 ? 12 : bytes[1] % 30u);
                break;
        }
    }
    return 0;
}
