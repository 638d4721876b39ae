// A client of the engine's device for the endpoint tests, run as its own process:
//   device_client SOCKET connect   exits 0 when the device answered, 3 when it could not be reached
//   device_client SOCKET hold      opens a session, adds a blocking rule (id 0x44), prints
//                                  "ready" and waits to be killed
//   device_client SOCKET rules N   opens a session, sets each direction's table to N TCP blocking
//                                  rules that the test's traffic never matches (other addresses),
//                                  prints "ready" and waits to be killed (the benchmarks' load)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/vxd/host/testing/frames.h"
#include "platform/nfxsdk/device_backend.h"
#include "protocol/engine/vxd_records.h"

namespace {

// N rules for one table: outbound rules name destinations, inbound ones sources, all in
// 10.200.0.0/16 and port 80.
std::vector<std::uint8_t> Table(std::uint8_t table, std::uint32_t count) {
    std::vector<nfx::vxd::testing::Rule> rules(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        nfx::vxd::testing::Rule& rule = rules[i];
        rule.table = table;
        rule.id = 0x00050000u + i;
        rule.kind = VXD_KIND_BLOCK;
        rule.proto_low = rule.proto_high = 6;
        rule.ports_b = {{80, 80}};
        const std::uint32_t address = nfx::vxd::testing::Ip(10, 200, 0, 0) + i;
        (table == 1 ? rule.dst_ranges : rule.src_ranges).push_back({address, 0});
    }
    return nfx::vxd::testing::TableRecord(rules);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[2], "rules") == 0) {
        nfx::nfxsdk::DeviceBackend backend(argv[1]);
        nfx::nfxsdk::ScopedBackend installed(backend);
        NfxAgentBlock agent{};
        NfxSessionBlock session{};
        if (registerUserAgent(&agent, NFX_DEVICE_NAME) != NFX_SUCCESS) return 3;
        if (startSession(&session) != 0) return 1;
        const auto count = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        for (const std::uint8_t table : {std::uint8_t{0}, std::uint8_t{1}}) {
            const auto list = Table(table, count);
            if (const std::uint32_t result =
                    setFilterList(&session, list.data(), static_cast<std::uint32_t>(list.size()));
                result != 0) {
                std::fprintf(stderr, "setFilterList: %u\n", result);
                return 1;
            }
        }
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;) pause();
    }
    if (argc != 3) return 2;
    nfx::nfxsdk::DeviceBackend backend(argv[1]);
    nfx::nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    if (registerUserAgent(&agent, NFX_DEVICE_NAME) != NFX_SUCCESS) return 3;
    if (std::strcmp(argv[2], "connect") == 0) return 0;
    NfxSessionBlock session{};
    nfx::vxd::testing::Rule rule;
    rule.id = 0x44;
    rule.kind = VXD_KIND_BLOCK;
    const auto record = nfx::vxd::testing::Record(rule);
    if (startSession(&session) != 0 ||
        setFilter(&session, record.data(), static_cast<std::uint32_t>(record.size())) != 0) {
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
