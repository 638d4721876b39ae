// Frames per second through the packet filter engine's rule matching, worst case (no rule
// matches, every rule is tested down to its destination address), with 0 to 4096 rules in the
// outbound table; beside libpcap's pcap_offline_filter running an equivalent BPF expression over
// the same frame in the same process as the anchor.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"

namespace {

using namespace nfx::vxd;
using nfx::vxd::testing::Ip;

// Rule i blocks TCP to port 80 of 10.1.(i / 256).(i % 256); the frame goes to 10.0.0.2:80.
std::uint32_t RuleAddress(std::int64_t i) {
    return Ip(10, 1, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256));
}

Frame DataFrame() {
    testing::Packet p;
    p.tcp_flags = 0x18;
    p.ack = 1;
    p.payload.assign(512, 'x');
    return testing::Build(p);
}

void BM_EngineRuleMatching(benchmark::State& state) {
    nfx::platform::ManualClock clock;
    nfx::platform::SetClock(&clock);
    {
        HostOptions options;
        options.settings["MaxFilters"] = 4096;
        options.keep_frames = false;
        Host host(options);
        host.AddAdapter({});
        if (!host.Start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            testing::Rule r;
            r.id = static_cast<std::uint32_t>(i + 1);
            r.kind = VXD_KIND_BLOCK;
            r.proto_low = r.proto_high = 6;
            r.ports_b = {{80, 80}};
            r.dst_ranges = {{RuleAddress(i), 0}};
            const auto record = testing::Record(r);
            if (VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1) != 0) {
                state.SkipWithError("rule refused");
                return;
            }
        }
        const Frame frame = DataFrame();
        for (auto _ : state) host.FromStack(0, frame);
        state.SetItemsProcessed(state.iterations());
    }
    nfx::platform::SetClock(nullptr);
}

void BM_PcapOfflineFilter(benchmark::State& state) {
    std::string expression;
    if (state.range(0) > 0) {
        expression = "tcp and dst port 80 and (";
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            const std::uint32_t a = RuleAddress(i);
            expression += (i ? " or dst host " : "dst host ") + std::to_string(a >> 24) + "." +
                          std::to_string(a >> 16 & 255) + "." + std::to_string(a >> 8 & 255) + "." +
                          std::to_string(a & 255);
        }
        expression += ")";
    }
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program program{};
    if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        state.SkipWithError(pcap_geterr(dead));
        pcap_close(dead);
        return;
    }
    const Frame frame = DataFrame();
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    int matched = 0;
    for (auto _ : state) {
        matched += pcap_offline_filter(&program, &header, frame.data());
        benchmark::DoNotOptimize(matched);
    }
    if (state.range(0) > 0 && matched != 0) state.SkipWithError("the anchor matched");
    state.SetItemsProcessed(state.iterations());
    pcap_freecode(&program);
    pcap_close(dead);
}

// A flood of new flows against a full connection table: every frame is of a flow the table has
// no room for. Arguments: table capacity, and 1 for tracking on with the table full or 0 for
// tracking off (the anchor: the same frames without connection tracking). The engine's clock
// moves 1 ms every 1,000 frames.
void BM_EngineNewFlowsAgainstAFullTable(benchmark::State& state) {
    nfx::platform::ManualClock clock;
    nfx::platform::SetClock(&clock);
    {
        const auto capacity = static_cast<std::uint32_t>(state.range(0));
        HostOptions options;
        options.keep_frames = false;
        Host host(options);
        host.AddAdapter({});
        if (!host.Start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        const std::size_t areas = VXD_CONNBUF_HEADER_SIZE + 2u * capacity * VXD_VIEW_SIZE;
        const std::uint32_t buffer = host.CreateClientBuffer(areas + 4 * VXD_LOG_SIZE);
        auto b = host.ClientBuffer(buffer);
        std::memcpy(&b[VXD_CONNBUF_CAPACITY], &capacity, 4);
        if (VxdConn_Attach(0, buffer, 1, 1) != VXD_OK ||
            VxdConn_SetTracking(0, state.range(1) != 0 ? 1 : 0, 1, 1) != VXD_OK) {
            state.SkipWithError("no connection table");
            return;
        }
        auto flow = [](std::uint32_t n) {
            testing::Packet p;
            p.tcp_flags = 0x10;
            p.ack = 1;
            p.local_port = static_cast<std::uint16_t>(1024u + n % 60000u);
            p.remote = Ip(10, 2, static_cast<std::uint8_t>(n / 60000u % 256u),
                          static_cast<std::uint8_t>(n / 60000u / 256u));
            return testing::Build(p);
        };
        std::uint32_t n = 0;
        if (state.range(1) != 0) {
            while (VxdConn_LiveCount(0) < capacity) host.FromStack(0, flow(n++));
        }
        std::vector<Frame> frames;
        for (std::uint32_t i = 0; i < 4096; ++i) frames.push_back(flow(n++));
        std::uint64_t sent = 0;
        for (auto _ : state) {
            host.FromStack(0, frames[sent % frames.size()]);
            if (++sent % 1000 == 0) host.Advance(1);
        }
        state.SetItemsProcessed(state.iterations());
    }
    nfx::platform::SetClock(nullptr);
}

BENCHMARK(BM_EngineRuleMatching)->Arg(0)->Arg(16)->Arg(128)->Arg(1024)->Arg(4096);
BENCHMARK(BM_EngineNewFlowsAgainstAFullTable)
    ->Args({1024, 1})
    ->Args({8192, 1})
    ->Args({65535, 1})
    ->Args({65535, 0});
BENCHMARK(BM_PcapOfflineFilter)->Arg(0)->Arg(16)->Arg(128)->Arg(1024)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
