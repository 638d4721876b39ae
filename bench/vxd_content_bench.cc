// Content scanning through the packet filter engine: megabytes per second of page payload, fed
// as a server's 1,460-byte segments on one tracked connection to an inbound rule with 1 to 1,000
// keyword phrases (word, substring and erase modes, and the words of the page's HTML body; no
// phrase occurs, so every word is tested; substring mode once more with every phrase tried at
// every word instead of the automaton),
// for pages of 10 KB, 200 KB and 2 MB; and the 99th percentile of the time one segment takes.
// The anchor, run on the same bytes in the same run: `grep -F -c -f phrases page`, its speed
// and the ratio printed as counters (ratio above 1: the engine is faster).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/content_corpus.h"
#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_content.h"
#include "platform/base/clock.h"

namespace {

using namespace nfx::vxd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSegment = 1460;
constexpr std::uint32_t kWordMode = 0, kSubstring = 0x2000000, kErase = 0x8000, kHtmlBody = 0x400;

// grep -F -c -f over the same page and phrases: the best of three runs, in seconds.
double GrepSeconds(const std::string& page, const std::vector<std::string>& phrases) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("vxd_content_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "page", std::ios::binary) << page;
    {
        std::ofstream list(dir / "phrases");
        for (const auto& p : phrases) list << p << "\n";
    }
    const std::string command = "grep -F -c -f " + (dir / "phrases").string() + " " +
                                (dir / "page").string() + " >/dev/null";
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) < 0) return 0;
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::filesystem::remove_all(dir);
    return best;
}

void BM_ContentScan(benchmark::State& state) {
    const std::size_t page_bytes = static_cast<std::size_t>(state.range(0));
    const std::size_t phrase_count = static_cast<std::size_t>(state.range(1));
    const std::uint32_t mode = static_cast<std::uint32_t>(state.range(2));
    VxdContent_SetSubstringAutomaton(static_cast<int>(state.range(3)));
    const std::string page =
        nfx::bench::CorpusPage("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n", page_bytes);
    const auto phrases = nfx::bench::CorpusPhrases(phrase_count);
    nfx::platform::ManualClock clock;
    nfx::platform::SetClock(&clock);
    {
        HostOptions options;
        options.keep_frames = false;
        Host host(options);
        host.AddAdapter({});
        if (!host.Start()) {
            state.SkipWithError("engine did not start");
            return;
        }
        const std::uint32_t buffer =
            host.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 16 * VXD_VIEW_SIZE);
        host.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 16;
        testing::Rule rule;
        rule.table = 0;
        rule.kind = mode == kErase ? VXD_KIND_CONTENT : VXD_KIND_BLOCK;
        rule.flags_a = 0x1000u | 0x100000u | mode;
        rule.keywords = testing::Phrases(phrases);
        const auto record = testing::Record(rule);
        if (VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1) != 0) {
            state.SkipWithError("rule refused");
            return;
        }
        // The connection's frames, built once: each iteration opens it again with the same
        // numbers.
        testing::Packet syn;
        syn.seq = 1000;
        testing::Packet synack;
        synack.outbound = false;
        synack.tcp_flags = 0x12;
        synack.seq = 5000;
        synack.ack = 1001;
        testing::Packet ack;
        ack.tcp_flags = 0x10;
        ack.seq = 1001;
        ack.ack = 5001;
        const Frame handshake[3] = {testing::Build(syn), testing::Build(synack),
                                    testing::Build(ack)};
        std::vector<Frame> segments;
        for (std::size_t at = 0; at < page.size(); at += kSegment) {
            testing::Packet p;
            p.outbound = false;
            p.tcp_flags = 0x18;
            p.seq = 5001 + static_cast<std::uint32_t>(at);
            p.ack = 1001;
            const std::size_t n = std::min(kSegment, page.size() - at);
            p.payload.assign(page.begin() + static_cast<long>(at),
                             page.begin() + static_cast<long>(at + n));
            segments.push_back(testing::Build(p));
        }
        std::vector<double> latencies;
        for (auto _ : state) {
            (void)VxdConn_Detach(0, 1, 1);
            (void)VxdConn_Attach(0, buffer, 1, 1);
            (void)VxdConn_SetTracking(0, 1, 1, 1);
            host.FromStack(0, handshake[0]);
            host.FromWire(0, handshake[1]);
            host.FromStack(0, handshake[2]);
            const auto start = Clock::now();
            for (const auto& segment : segments) {
                const auto before = Clock::now();
                host.FromWire(0, segment);
                latencies.push_back(std::chrono::duration<double>(Clock::now() - before).count());
            }
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        }
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(page.size()));
        std::sort(latencies.begin(), latencies.end());
        const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
        state.counters["p99_us"] = p99 * 1e6;
        const double grep = GrepSeconds(page, phrases);
        const double grep_mbps = grep > 0 ? static_cast<double>(page.size()) / grep / 1e6 : 0;
        state.counters["grep_MBps"] = grep_mbps;
        state.counters["engine_MBps"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * static_cast<double>(page.size()) / 1e6,
            benchmark::Counter::kIsRate);
        state.counters["ratio_vs_grep"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * static_cast<double>(page.size()) / 1e6 /
                (grep_mbps > 0 ? grep_mbps : 1),
            benchmark::Counter::kIsRate);
    }
    nfx::platform::SetClock(nullptr);
    VxdContent_SetSubstringAutomaton(1);
}

void Arguments(benchmark::internal::Benchmark* b) {
    for (std::int64_t mode : {kWordMode, kSubstring, kErase, kHtmlBody}) {
        for (std::int64_t size : {10'000, 200'000, 2'000'000}) {
            for (std::int64_t phrases : {1, 10, 100, 1000}) {
                b->Args({size, phrases, mode, 1});
            }
        }
    }
    // Substring mode with every phrase tried at every word, as before the automaton.
    b->Args({200'000, 1000, kSubstring, 0});
    b->ArgNames({"bytes", "phrases", "mode", "automaton"});
}

BENCHMARK(BM_ContentScan)->Apply(Arguments)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
