// Frames per second through the packet filter engine's rule matching with 0 to 16384 rules in the
// outbound table, walking every rule in order and through the rule index, beside libpcap's
// pcap_offline_filter running an equivalent BPF expression over the same frame in the same
// process (the anchor). Two tables:
//   worst:   rule i blocks TCP to port 80 of 10.1.(i / 128).(2 (i % 128) + 1) (every other host,
//            so the hosts between them match none); the frame (to 10.0.0.2:80) matches none, so
//            every rule is tested down to its destination address;
//   typical: a household mix (per rule i: TCP to one port of a host, UDP to a port, a subnet by
//            mask, a range of remote ports) of allow and block rules; the frame matches the allow
//            rule in the middle of the table and no other.
// Each twice: the same frame in a row (the wire frames of one segment train, which the index's
// remembered interval per field serves), and varied frames: a rotation of 8 frames whose remote
// addresses and ports fall in different intervals of the table, so that every frame misses the
// interval the one before it left. For the worst table they go to the hosts between the rules'
// (port 80, matching none); for the typical one each matches a rule of another shape, spread
// over the table, the middle allow rule among them. The anchor filters the same frames in the
// same order.
// The engine is timed twice: through its whole frame path (the host's copy of the frame, the
// parse, counters, port meters, connection state, the rule walk, logs, the resets that answer
// blocked TCP segments, and the delivery), and for the matching part alone (the parse and the
// first rule whose criteria match), which is the work the anchor does.
// Then the table maintenance: a 4096-rule import (with the index build), the index rebuild alone,
// and 4096 single appends; and new flows against a full connection table. A summary with the
// ratios of the rule matching closes the run.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_index.h"
#include "platform/base/clock.h"

namespace {

using namespace nfx::vxd;
using nfx::vxd::testing::Ip;

enum Case : std::int64_t { kWorst = 0, kTypical = 1 };
constexpr const char* kCaseNames[] = {"worst", "typical"};
constexpr std::int64_t kSizes[] = {0, 16, 256, 1024, 4096, 16384};
// The device takes 4096 filters per direction; the bench raises the limit to measure past it.
constexpr std::int64_t kMostRules = 16384;

std::string Dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

std::uint32_t WorstAddress(std::int64_t i) {
    return Ip(10, 1, static_cast<std::uint8_t>(i / 128),
              static_cast<std::uint8_t>(i % 128 * 2 + 1));
}

// The host just below rule i's in the worst table, which no rule names.
std::uint32_t WorstGap(std::int64_t i) { return WorstAddress(i) - 1; }

// Frames in rotation for the varied rows.
constexpr std::int64_t kVaried = 8;

// Rule i of a table of n; group and term: its part of the equivalent BPF expression, which
// gathers the rules of one shape under their shared tests (the way one would write it by hand, and
// what keeps pcap_compile's optimiser from taking minutes over thousands of terms).
testing::Rule MakeRule(Case c, std::int64_t i, std::int64_t n, int* group, std::string* term) {
    testing::Rule r;
    r.id = static_cast<std::uint32_t>(i + 1);
    r.kind = VXD_KIND_BLOCK;
    *group = static_cast<int>(i % 4);
    if (c == kWorst) {
        r.proto_low = r.proto_high = 6;
        r.ports_b = {{80, 80}};
        r.dst_ranges = {{WorstAddress(i), 0}};
        *group = 0;
        *term = "dst host " + Dotted(WorstAddress(i));
        return r;
    }
    const auto third = static_cast<std::uint8_t>(i / 256);
    const auto fourth = static_cast<std::uint8_t>(i % 256);
    const auto port = static_cast<std::uint16_t>(1000 + i % 4000);
    if (i == n / 2) r.kind = VXD_KIND_ALLOW;
    switch (i % 4) {
        case 0:  // TCP to one port of a host
            r.proto_low = r.proto_high = 6;
            r.ports_b = {{port, port}};
            r.dst_ranges = {{Ip(10, 2, third, fourth), 0}};
            *term = "(dst port " + std::to_string(port) + " and dst host " +
                    Dotted(Ip(10, 2, third, fourth)) + ")";
            break;
        case 1:  // UDP to a port anywhere
            r.proto_low = r.proto_high = 17;
            r.ports_b = {{port, port}};
            *term = "dst port " + std::to_string(port);
            break;
        case 2:  // a subnet by mask
            r.dst_masks = {{Ip(10, 3, static_cast<std::uint8_t>(i % 251), 0), 0xFFFFFF00u}};
            *term = "dst net " + Dotted(Ip(10, 3, static_cast<std::uint8_t>(i % 251), 0)) + "/24";
            break;
        default:  // TCP to a range of remote ports of one network
            r.proto_low = r.proto_high = 6;
            r.ports_b = {{static_cast<std::uint16_t>(port + 20000),
                          static_cast<std::uint16_t>(port + 20009)}};
            r.dst_masks = {{Ip(10, 4, third, 0), 0xFFFFFF00u}};
            *term = "(dst portrange " + std::to_string(port + 20000) + "-" +
                    std::to_string(port + 20009) + " and dst net " + Dotted(Ip(10, 4, third, 0)) +
                    "/24)";
            break;
    }
    return r;
}

// The frame: to 10.0.0.2:80 for the worst case, else what the middle rule (a TCP host and port
// rule, i = n / 2 rounded to a multiple of 4) matches.
Frame DataFrame(Case c, std::int64_t n) {
    testing::Packet p;
    p.tcp_flags = 0x18;
    p.ack = 1;
    p.payload.assign(512, 'x');
    if (c == kTypical && n > 0) {
        int group;
        std::string term;
        const testing::Rule r = MakeRule(c, n / 2, n, &group, &term);
        p.remote = r.dst_ranges[0].first;
        p.remote_port = r.ports_b[0].first;
    }
    return testing::Build(p);
}

// The varied frames of a table of n rules. Worst: TCP to port 80 of the hosts between the rules'
// (before rule j n / 8 + n / 16), each in an interval of its own. Typical: frame j matches rule
// i = 4 floor(j n / 32) + j % 4, of shape j % 4 (frame 4 is the middle allow rule's); an address
// or port of each shape's own, so consecutive frames differ in remote address, remote port and
// mostly protocol.
std::vector<Frame> VariedFrames(Case c, std::int64_t n) {
    std::vector<Frame> frames;
    for (std::int64_t j = 0; j < kVaried; ++j) {
        testing::Packet p;
        p.tcp_flags = 0x18;
        p.ack = 1;
        p.payload.assign(512, 'x');
        if (c == kWorst || n == 0) {
            p.remote = WorstGap(n > 0 ? j * n / kVaried + n / (2 * kVaried) : j);
        } else {
            const std::int64_t i = j * n / (4 * kVaried) * 4 + j % 4;
            int group;
            std::string term;
            const testing::Rule r = MakeRule(c, i, n, &group, &term);
            switch (j % 4) {
                case 0:  // the host and port
                    p.remote = r.dst_ranges[0].first;
                    p.remote_port = r.ports_b[0].first;
                    break;
                case 1:  // UDP to the port, at a host no rule names
                    p.protocol = 17;
                    p.remote = Ip(10, 5, 0, static_cast<std::uint8_t>(j));
                    p.remote_port = r.ports_b[0].first;
                    break;
                case 2:  // a host of the subnet
                    p.remote = r.dst_masks[0].first | 7u;
                    p.remote_port = 443;
                    break;
                default:  // a port inside the range, a host of the network
                    p.remote = r.dst_masks[0].first | 9u;
                    p.remote_port = static_cast<std::uint16_t>(r.ports_b[0].first + 5);
                    break;
            }
        }
        frames.push_back(testing::Build(p));
    }
    return frames;
}

// The frames a run sends in turn: one, or the varied rotation.
std::vector<Frame> Frames(Case c, std::int64_t n, bool varied) {
    if (!varied) return {DataFrame(c, n)};
    return VariedFrames(c, n);
}

// Sizes of the typical table are multiples of 4 (0 and 16 ... 16384), so its middle rule is a TCP
// host and port rule.
std::vector<std::uint8_t> Table(Case c, std::int64_t n, std::string* expression) {
    static const char* const kGroupTests[2][4] = {
        {"tcp and dst port 80", "", "", ""},
        {"tcp", "udp", "ip", "tcp"},
    };
    std::vector<testing::Rule> rules;
    std::string groups[4];
    for (std::int64_t i = 0; i < n; ++i) {
        int group;
        std::string term;
        rules.push_back(MakeRule(c, i, n, &group, &term));
        groups[group] += (groups[group].empty() ? "" : " or ") + term;
    }
    expression->clear();
    for (int g = 0; g < 4; ++g) {
        if (groups[g].empty()) continue;
        *expression += (expression->empty() ? "(" : " or (") + std::string(kGroupTests[c][g]) +
                       " and (" + groups[g] + "))";
    }
    auto table = testing::TableRecord(rules);
    table[1] = 1;  // outbound
    return table;
}

class Engine {
public:
    Engine() {
        nfx::platform::SetClock(&clock_);
        HostOptions options;
        options.settings["MaxFilters"] = kMostRules;
        options.keep_frames = false;
        host_ = std::make_unique<Host>(options);
        host_->AddAdapter({});
        VxdRuleIndex_SetFilterLimit(kMostRules);
        ok_ = host_->Start();
        VxdRuleIndex_SetFilterLimit(4096);
    }
    ~Engine() {
        host_.reset();
        nfx::platform::SetClock(nullptr);
    }
    bool ok() const { return ok_; }
    Host& host() { return *host_; }

private:
    nfx::platform::ManualClock clock_;
    std::unique_ptr<Host> host_;
    bool ok_ = false;
};

// Whether the engine started and took the table of case c with n rules, its index on or off as
// asked; the bench is skipped with the reason otherwise.
bool StartWithTable(benchmark::State& state, const Engine& engine, Case c, std::int64_t n,
                    bool indexed) {
    if (!engine.ok()) {
        state.SkipWithError("engine did not start");
        return false;
    }
    std::string expression;
    const auto table = Table(c, n, &expression);
    if (VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 1, 1) != 0) {
        state.SkipWithError("rules refused");
        return false;
    }
    VxdRuleIndex_SetEnabled(indexed ? 1 : 0);
    return true;
}

void EngineRun(benchmark::State& state, bool varied) {
    const Case c = static_cast<Case>(state.range(0));
    const bool indexed = state.range(1) != 0;
    const std::int64_t n = state.range(2);
    Engine engine;
    if (!StartWithTable(state, engine, c, n, indexed)) return;
    const std::vector<Frame> frames = Frames(c, n, varied);
    std::uint64_t before[VXD_COUNTERS];
    (void)VxdStats_GetCounters(0, before);
    std::size_t next = 0;
    for (auto _ : state) {
        engine.host().FromStack(0, frames[next]);
        if (++next == frames.size()) next = 0;
    }
    std::uint64_t after[VXD_COUNTERS];
    (void)VxdStats_GetCounters(0, after);
    VxdRuleIndex_SetEnabled(1);
    // Counters 2..3 allowed, 4..5 blocked: the typical frame is allowed, each typical varied one
    // allowed (the middle rule's) or blocked; the worst ones pass without a decision.
    const std::uint64_t allowed = after[3] - before[3];
    const std::uint64_t blocked = after[5] - before[5];
    const auto sent = static_cast<std::uint64_t>(state.iterations());
    if (c == kTypical && n > 0 && !varied && allowed != sent)
        state.SkipWithError("the typical frame was not allowed");
    // Frame 4 of the rotation is the allowed one.
    if (c == kTypical && n > 0 && varied &&
        (allowed != (sent + 3) / kVaried || allowed + blocked != sent))
        state.SkipWithError("a typical frame was not decided as its rule says");
    if (c == kWorst && allowed + blocked != 0) state.SkipWithError("a rule matched");
    state.SetItemsProcessed(state.iterations());
}
void BM_Engine(benchmark::State& state) { EngineRun(state, false); }

// The matching part alone, the work the anchor does: the frame's headers read and the first rule
// whose criteria match found, without the frame path's copies, counters, connection state, logs,
// resets and delivery.
void MatchRun(benchmark::State& state, bool varied) {
    const Case c = static_cast<Case>(state.range(0));
    const bool indexed = state.range(1) != 0;
    const std::int64_t n = state.range(2);
    Engine engine;
    if (!StartWithTable(state, engine, c, n, indexed)) return;
    std::vector<Frame> frames = Frames(c, n, varied);
    std::int64_t matched = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        Frame& f = frames[next];
        matched +=
            VxdRuleIndex_FirstMatch(0, 1, f.data(), static_cast<std::uint32_t>(f.size())) != 0;
        benchmark::DoNotOptimize(matched);
        if (++next == frames.size()) next = 0;
    }
    VxdRuleIndex_SetEnabled(1);
    const bool expect = c == kTypical && n > 0;
    if (matched != (expect ? static_cast<std::int64_t>(state.iterations()) : 0))
        state.SkipWithError("a frame was not matched as its rule says");
    state.SetItemsProcessed(state.iterations());
}
void BM_Match(benchmark::State& state) { MatchRun(state, false); }
void BM_MatchVaried(benchmark::State& state) { MatchRun(state, true); }
void BM_EngineVaried(benchmark::State& state) { EngineRun(state, true); }

void PcapRun(benchmark::State& state, bool varied) {
    const Case c = static_cast<Case>(state.range(0));
    const std::int64_t n = state.range(2);
    if (c == kTypical && n > 1024 && std::getenv("VXD_BENCH_SLOW_ANCHOR") == nullptr) {
        // pcap_compile's optimiser needs many minutes for this expression.
        state.SkipWithError("set VXD_BENCH_SLOW_ANCHOR=1 to compile this anchor (minutes)");
        return;
    }
    std::string expression;
    (void)Table(c, n, &expression);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    bpf_program program{};
    if (pcap_compile(dead, &program, expression.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        state.SkipWithError(pcap_geterr(dead));
        pcap_close(dead);
        return;
    }
    const std::vector<Frame> frames = Frames(c, n, varied);
    std::vector<pcap_pkthdr> headers(frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k)
        headers[k].caplen = headers[k].len = static_cast<bpf_u_int32>(frames[k].size());
    std::int64_t matched = 0;
    std::size_t next = 0;
    for (auto _ : state) {
        matched += pcap_offline_filter(&program, &headers[next], frames[next].data()) != 0;
        benchmark::DoNotOptimize(matched);
        if (++next == frames.size()) next = 0;
    }
    // An empty expression accepts every frame; the typical frames match a rule each.
    const bool expect = n == 0 || c == kTypical;
    if (matched != (expect ? static_cast<std::int64_t>(state.iterations()) : 0))
        state.SkipWithError("the anchor decided otherwise");
    state.SetItemsProcessed(state.iterations());
    pcap_freecode(&program);
    pcap_close(dead);
}
void BM_Pcap(benchmark::State& state) { PcapRun(state, false); }
void BM_PcapVaried(benchmark::State& state) { PcapRun(state, true); }

void MatchArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"case", "index", "rules"});
    for (std::int64_t c : {kWorst, kTypical}) {
        for (std::int64_t indexed : {0, 1}) {
            for (std::int64_t n : kSizes) b->Args({c, indexed, n});
        }
    }
}
void PcapArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"case", "index", "rules"});
    for (std::int64_t c : {kWorst, kTypical}) {
        for (std::int64_t n : kSizes) b->Args({c, 0, n});
    }
}
BENCHMARK(BM_Engine)->Apply(MatchArgs);
BENCHMARK(BM_Pcap)->Apply(PcapArgs);
BENCHMARK(BM_EngineVaried)->Apply(MatchArgs);
BENCHMARK(BM_PcapVaried)->Apply(PcapArgs);
BENCHMARK(BM_Match)->Apply(MatchArgs);
BENCHMARK(BM_MatchVaried)->Apply(MatchArgs);

// Table maintenance at 4096 rules.
void BM_Import4096(benchmark::State& state) {
    Engine engine;
    std::string expression;
    const auto table = Table(kTypical, 4096, &expression);
    for (auto _ : state) {
        if (VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 1, 1) != 0) {
            state.SkipWithError("rules refused");
            return;
        }
    }
}
BENCHMARK(BM_Import4096)->Unit(benchmark::kMillisecond);

// The index build alone: a body edit leaves one rule to the index's patch, the settle rebuilds.
void BM_IndexRebuild4096(benchmark::State& state) {
    Engine engine;
    std::string expression;
    const auto table = Table(kTypical, 4096, &expression);
    (void)VxdRules_Import(table.data(), static_cast<std::uint32_t>(table.size()), 1, 1);
    int group;
    std::string term;
    testing::Rule r = MakeRule(kTypical, 7, 4096, &group, &term);
    r.table = 1;
    const auto record = testing::Record(r);
    for (auto _ : state) {
        state.PauseTiming();
        (void)VxdRules_Edit(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);
        state.ResumeTiming();
        VxdRuleIndex_SettleAll();
    }
}
BENCHMARK(BM_IndexRebuild4096)->Unit(benchmark::kMillisecond);

// 4096 rules added one by one (appended), then the deferred rebuild.
void BM_SingleAdds4096(benchmark::State& state) {
    Engine engine;
    std::vector<std::vector<std::uint8_t>> records;
    for (std::int64_t i = 0; i < 4096; ++i) {
        int group;
        std::string term;
        testing::Rule r = MakeRule(kTypical, i, 4096, &group, &term);
        r.table = 1;
        records.push_back(testing::Record(r));
    }
    for (auto _ : state) {
        state.PauseTiming();
        (void)VxdRules_Clear(0, 1);
        state.ResumeTiming();
        for (const auto& record : records) {
            if (VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1) != 0) {
                state.SkipWithError("rule refused");
                return;
            }
        }
        VxdRuleIndex_SettleAll();
    }
}
BENCHMARK(BM_SingleAdds4096)->Unit(benchmark::kMillisecond);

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

BENCHMARK(BM_EngineNewFlowsAgainstAFullTable)
    ->Args({1024, 1})
    ->Args({8192, 1})
    ->Args({65535, 1})
    ->Args({65535, 0});

// Keeps each run's rate (frames/s) or time (ms) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the best repetition counts: on a loaded machine the
        // others measure the load.
        for (const Run& run : runs) {
            if (run.error_occurred || run.run_type == Run::RT_Aggregate) continue;
            const auto it = run.counters.find("items_per_second");
            const double rate = it != run.counters.end() ? static_cast<double>(it->second) : 0.0;
            std::string name = run.benchmark_name();
            const auto repeats = name.find("/repeats:");
            if (repeats != std::string::npos) name.erase(repeats);
            const Result result{rate, run.GetAdjustedRealTime()};
            const auto known = results_.find(name);
            if (known == results_.end()) {
                results_[name] = result;
            } else {
                known->second.rate = std::max(known->second.rate, result.rate);
                known->second.time = std::min(known->second.time, result.time);
            }
        }
    }
    // Rates are frames per second; index/pcap compares rates (above 1: the index is faster),
    // time/pcap the time per frame (the index's over the anchor's: at most 2 is within twice).
    void Summary() const {
        static const char* const kFrameNames[2] = {"same frame in a row",
                                                   "varied frames (8 in rotation)"};
        static const char* const kPartNames[2] = {"whole frame path", "matching alone"};
        for (int part = 0; part < 2; ++part) {
            for (std::int64_t c : {kWorst, kTypical}) {
                for (int varied : {0, 1}) {
                    const char* engine = part == 0 ? (varied ? "BM_EngineVaried" : "BM_Engine")
                                                   : (varied ? "BM_MatchVaried" : "BM_Match");
                    const char* anchor = varied ? "BM_PcapVaried" : "BM_Pcap";
                    std::printf("\n%s, %s case, %s: frames/s (M)\n", kPartNames[part],
                                kCaseNames[c], kFrameNames[varied]);
                    std::printf("%6s %9s %9s %9s %11s %11s %10s %12s\n", "rules", "walk", "index",
                                "pcap", "index/walk", "index/pcap", "time/pcap", "index/empty");
                    const double empty = Rate(engine, c, 1, 0);
                    for (std::int64_t n : kSizes) {
                        const double walk = Rate(engine, c, 0, n);
                        const double index = Rate(engine, c, 1, n);
                        const double pcap = Rate(anchor, c, 0, n);
                        std::printf("%6lld %9.3f %9.3f %9.3f %11.2f %11.2f %10.2f %12.2f%s\n",
                                    static_cast<long long>(n), walk / 1e6, index / 1e6, pcap / 1e6,
                                    walk > 0 ? index / walk : 0.0, pcap > 0 ? index / pcap : 0.0,
                                    index > 0 ? pcap / index : 0.0, empty > 0 ? index / empty : 0.0,
                                    pcap > 0 ? "" : "  (no anchor)");
                    }
                }
            }
        }
        std::printf("\ntypical case, index time at most 2x the anchor's at 16 and 256 rules:\n");
        for (int part = 0; part < 2; ++part) {
            for (int varied : {0, 1}) {
                std::printf("  %-22s %-30s", kPartNames[part], kFrameNames[varied]);
                for (std::int64_t n : {16, 256}) {
                    const char* engine = part == 0 ? (varied ? "BM_EngineVaried" : "BM_Engine")
                                                   : (varied ? "BM_MatchVaried" : "BM_Match");
                    const double index = Rate(engine, kTypical, 1, n);
                    const double pcap = Rate(varied ? "BM_PcapVaried" : "BM_Pcap", kTypical, 0, n);
                    const bool known = index > 0 && pcap > 0;
                    std::printf("  %lld: %s", static_cast<long long>(n),
                                !known                ? "not measured"
                                : pcap / index <= 2.0 ? "yes"
                                                      : "no");
                }
                std::printf("\n");
            }
        }
        std::printf(
            "\n4096 rules: import %.2f ms, index rebuild %.2f ms, 4096 single adds %.2f ms\n",
            Time("BM_Import4096"), Time("BM_IndexRebuild4096"), Time("BM_SingleAdds4096"));
    }

private:
    struct Result {
        double rate;
        double time;
    };
    double Rate(const char* name, std::int64_t c, std::int64_t indexed, std::int64_t n) const {
        const std::string key = std::string(name) + "/case:" + std::to_string(c) +
                                "/index:" + std::to_string(indexed) + "/rules:" + std::to_string(n);
        const auto it = results_.find(key);
        return it != results_.end() ? it->second.rate : 0.0;
    }
    double Time(const char* name) const {
        const auto it = results_.find(name);
        return it != results_.end() ? it->second.time : 0.0;
    }
    std::map<std::string, Result> results_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.Summary();
    benchmark::Shutdown();
    return 0;
}
