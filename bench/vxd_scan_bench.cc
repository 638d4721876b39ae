// The engine's phrase scanning against `grep -F`: the same HTTP response (a 2 MB text/html page
// of words none of the phrases holds, so every byte is read to the end) cut into a server's
// 1,460-byte segments, for 10, 100, 1,000 and 10,000 word-mode phrases, fed to
// - the engine's word scanner alone ("scanner", one scanner of all the phrases), each segment
//   with the 84 bytes before it as the carried tail the engine puts in front of a segment, with
//   its filter and without it ("automaton": every byte through the automaton);
// - the engine whole ("engine"): a block rule of the phrases on a tracked connection, the
//   segments through the host's frame path (frames, connection tracking, the HTTP parser and the
//   rule walk on top of the scan), and the same with the word lists in place of the scanner
//   ("words": every frame cut into words and each looked up);
// - `LC_ALL=C grep -F -i -c -f phrases`: ASCII case folded as the engine's rules fold it, over
//   the page repeated to 256 MB in one process, less the time the same command takes over an
//   empty file (its start-up and the compiling of the phrases);
// - Hyperscan's block mode (the phrases as literals, folded) over the same segments, when the
//   build found it (libhyperscan-dev; 0 otherwise).
// Prints MB/s of each, the ratios (above 1: the engine is faster), the scanner's bytes and the
// heap the rules took (records, phrase indexes and scanners). A second table does the same (the
// engine whole left out) over a page of text-like words, a few of them common, with two-word
// phrases whose first word is one of the page's (drawn as the page draws them) and whose second
// the page never holds: there the scanner's filter passes many word starts to the automaton. A
// rule's keywords hold at most 64 KB, so 10,000 phrases are five rules of 2,000.
//
//   nfx_bench_vxd_scan [grep_MB]   (default 256)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/content_corpus.h"
#include "drivers/vxd/content_scan.h"
#include "drivers/vxd/host/host.h"
#include "drivers/vxd/host/testing/frames.h"
#include "drivers/vxd/vxd.h"
#include "drivers/vxd/vxd_content.h"
#include "platform/base/clock.h"

#if NFX_BENCH_HYPERSCAN
#include <hs/hs.h>
#endif

namespace {

using namespace nfx::vxd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSegment = 1460;
constexpr std::size_t kCarried = 84;
constexpr std::size_t kPageBytes = 2'000'000;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t HeapBytes() { return mallinfo2().uordblks; }

struct EngineRun {
    double mbps = 0;
    long rule_kb = 0;
};

// MB/s of the response through the engine with one block rule of the phrases.
EngineRun Engine(const std::string& response, const std::vector<std::string>& phrases,
                 bool scanner) {
    EngineRun run;
    VxdContent_SetWordScanner(scanner ? 1 : 0);
    HostOptions options;
    options.keep_frames = false;
    Host host(options);
    host.AddAdapter({});
    if (!host.Start()) return run;
    const std::uint32_t buffer =
        host.CreateClientBuffer(VXD_CONNBUF_HEADER_SIZE + 2 * 16 * VXD_VIEW_SIZE);
    host.ClientBuffer(buffer)[VXD_CONNBUF_CAPACITY] = 16;
    // A rule's keyword text holds at most 64 KB: larger lists are cut into rules of 2,000.
    const std::size_t before = HeapBytes();
    for (std::size_t at = 0; at < phrases.size(); at += 2000) {
        testing::Rule rule;
        rule.id = static_cast<std::uint32_t>(1 + at / 2000);
        rule.table = 0;
        rule.kind = VXD_KIND_BLOCK;
        rule.flags_a = 0x1000u | 0x100000u;  // the response side, words of any type
        rule.keywords = testing::Phrases(std::vector<std::string>(
            phrases.begin() + static_cast<long>(at),
            phrases.begin() + static_cast<long>(std::min(phrases.size(), at + 2000))));
        const auto record = testing::Record(rule);
        const std::uint32_t added =
            VxdRules_Add(record.data(), static_cast<std::uint32_t>(record.size()), 1, 1);
        if (added != 0) {
            std::fprintf(stderr, "rule of phrases %zu.. refused: %u\n", at, added);
            return run;
        }
    }
    run.rule_kb = static_cast<long>((HeapBytes() - before) / 1024);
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
    const Frame handshake[3] = {testing::Build(syn), testing::Build(synack), testing::Build(ack)};
    std::vector<Frame> segments;
    for (std::size_t at = 0; at < response.size(); at += kSegment) {
        testing::Packet p;
        p.outbound = false;
        p.tcp_flags = 0x18;
        p.seq = 5001 + static_cast<std::uint32_t>(at);
        p.ack = 1001;
        const std::size_t n = std::min(kSegment, response.size() - at);
        p.payload.assign(response.begin() + static_cast<long>(at),
                         response.begin() + static_cast<long>(at + n));
        segments.push_back(testing::Build(p));
    }
    double spent = 0;
    std::size_t bytes = 0;
    while (spent < 1.0) {
        (void)VxdConn_Detach(0, 1, 1);
        (void)VxdConn_Attach(0, buffer, 1, 1);
        (void)VxdConn_SetTracking(0, 1, 1, 1);
        host.FromStack(0, handshake[0]);
        host.FromWire(0, handshake[1]);
        host.FromStack(0, handshake[2]);
        const auto start = Clock::now();
        for (const auto& segment : segments) host.FromWire(0, segment);
        spent += Seconds(start);
        bytes += response.size();
    }
    run.mbps = static_cast<double>(bytes) / spent / 1e6;
    VxdContent_SetWordScanner(1);
    return run;
}

struct ScannerRun {
    double mbps = 0;
    long kb = 0;
};

// MB/s of the word scanner alone over the response's segments, each read with the bytes
// before it as its carried tail.
ScannerRun ScannerAlone(const std::string& response, const std::vector<std::string>& phrases,
                        bool filter) {
    ScannerRun run;
    HostOptions options;  // the engine's heap
    options.keep_frames = false;
    Host host(options);
    if (!host.Start()) return run;
    std::vector<const char*> texts;
    for (const auto& p : phrases) texts.push_back(p.c_str());
    VxdWordScanner* scanner =
        VxdContent_ScannerOf(texts.data(), static_cast<std::uint32_t>(texts.size()), 0);
    if (scanner == nullptr) return run;
    run.kb = static_cast<long>(VxdContent_ScannerBytes(scanner) / 1024);
    VxdContent_SetScanPrefilter(filter ? 1 : 0);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(response.data());
    std::size_t found = 0;
    double spent = 0;
    std::size_t total = 0;
    while (spent < 1.0) {
        const auto start = Clock::now();
        for (std::size_t at = 0; at < response.size(); at += kSegment) {
            const std::size_t carried = std::min(kCarried, at);
            const std::size_t n = std::min(kSegment, response.size() - at);
            found += static_cast<std::size_t>(VxdContent_ScanWords(
                scanner, bytes + at - carried, static_cast<std::uint32_t>(carried + n),
                static_cast<std::uint32_t>(carried), 0));
        }
        spent += Seconds(start);
        total += response.size();
    }
    VxdContent_SetScanPrefilter(1);
    VxdContent_FreeScanner(scanner);
    if (found != 0) std::fprintf(stderr, "the scanner found a phrase in the page\n");
    run.mbps = static_cast<double>(total) / spent / 1e6;
    return run;
}

// The best of three runs of the command, in seconds.
double Best(const std::string& command) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        if (std::system(command.c_str()) < 0) return 0;
        best = std::min(best, Seconds(start));
    }
    return best;
}

#if NFX_BENCH_HYPERSCAN
// MB/s of Hyperscan over the response in 1,460-byte blocks (block mode, the phrases as literals
// that each report once per block), or 0 when it cannot compile them.
double HyperscanMbps(const std::string& response, const std::vector<std::string>& phrases) {
    std::vector<const char*> texts;
    std::vector<std::size_t> lengths;
    std::vector<unsigned> flags, ids;
    for (std::size_t i = 0; i < phrases.size(); ++i) {
        texts.push_back(phrases[i].c_str());
        lengths.push_back(phrases[i].size());
        flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_CASELESS);
        ids.push_back(static_cast<unsigned>(i));
    }
    hs_database_t* database = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_lit_multi(texts.data(), flags.data(), ids.data(), lengths.data(),
                             static_cast<unsigned>(texts.size()), HS_MODE_BLOCK, nullptr, &database,
                             &error) != HS_SUCCESS) {
        hs_free_compile_error(error);
        return 0;
    }
    hs_scratch_t* scratch = nullptr;
    if (hs_alloc_scratch(database, &scratch) != HS_SUCCESS) {
        hs_free_database(database);
        return 0;
    }
    std::size_t matches = 0;
    const auto on_match = [](unsigned, unsigned long long, unsigned long long, unsigned,
                             void* context) -> int {
        ++*static_cast<std::size_t*>(context);
        return 0;
    };
    double spent = 0;
    std::size_t bytes = 0;
    while (spent < 1.0) {
        const auto start = Clock::now();
        for (std::size_t at = 0; at < response.size(); at += kSegment) {
            const std::size_t n = std::min(kSegment, response.size() - at);
            hs_scan(database, response.data() + at, static_cast<unsigned>(n), 0, scratch, on_match,
                    &matches);
        }
        spent += Seconds(start);
        bytes += response.size();
    }
    hs_free_scratch(scratch);
    hs_free_database(database);
    return static_cast<double>(bytes) / spent / 1e6;
}
#else
double HyperscanMbps(const std::string&, const std::vector<std::string>&) { return 0; }
#endif

// One table: the page (in an HTTP response) against each count of the phrases `phrases_of`
// makes; `engine` adds the engine's whole path and the word lists.
void Table(const std::string& page, std::size_t grep_mb,
           const std::function<std::vector<std::string>(std::size_t)>& phrases_of, bool engine) {
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n" + page;
    const auto dir =
        std::filesystem::temp_directory_path() / ("nfx_bench_vxd_scan." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::size_t big_bytes = 0;
    {
        std::ofstream big(dir / "responses", std::ios::binary);
        while (big_bytes < grep_mb * 1'000'000) {
            big << response;
            big_bytes += response.size();
        }
        std::ofstream(dir / "empty").flush();
    }
    std::printf("%7s %8s %10s %7s %6s %7s %7s %8s %10s %11s %9s %9s\n", "phrases", "scanner",
                "automaton", "engine", "words", "grep", "hs", "scanner", "scanner", "engine",
                "scanner", "rules");
    std::printf("%7s %8s %10s %7s %6s %7s %7s %8s %10s %11s %9s %9s\n", "", "MB/s", "MB/s", "MB/s",
                "MB/s", "MB/s", "MB/s", "/grep", "/hs", "/grep", "KB", "KB");
    for (const std::size_t count : {10u, 100u, 1000u, 10000u}) {
        const auto phrases = phrases_of(count);
        {
            std::ofstream list(dir / "phrases");
            for (const auto& p : phrases) list << p << "\n";
        }
        const ScannerRun alone = ScannerAlone(response, phrases, true);
        const ScannerRun automaton = ScannerAlone(response, phrases, false);
        const EngineRun scanner = engine ? Engine(response, phrases, true) : EngineRun{};
        const EngineRun words = engine ? Engine(response, phrases, false) : EngineRun{};
        const std::string grep = "LC_ALL=C grep -F -i -c -f " + (dir / "phrases").string() + " ";
        const double startup = Best(grep + (dir / "empty").string() + " >/dev/null");
        const double whole = Best(grep + (dir / "responses").string() + " >/dev/null");
        const double grep_mbps =
            static_cast<double>(big_bytes) / std::max(whole - startup, 1e-6) / 1e6;
        const double hs_mbps = HyperscanMbps(response, phrases);
        std::printf("%7zu %8.0f %10.0f %7.0f %6.0f %7.0f %7.0f %8.2f %10.2f %11.2f %9ld %9ld\n",
                    count, alone.mbps, automaton.mbps, scanner.mbps, words.mbps, grep_mbps, hs_mbps,
                    alone.mbps / grep_mbps, hs_mbps > 0 ? alone.mbps / hs_mbps : 0.0,
                    scanner.mbps / grep_mbps, alone.kb, scanner.rule_kb);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t grep_mb = argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 256;
    nfx::platform::ManualClock clock;
    nfx::platform::SetClock(&clock);
    std::printf("A page of words no phrase holds:\n");
    Table(nfx::bench::CorpusPage("", kPageBytes), grep_mb, nfx::bench::CorpusPhrases, true);
    // Text as pages hold it: its commonest words begin phrases, so many word starts pass the
    // scanner's filter to the automaton (and grep's to its matcher).
    const std::vector<std::string> vocabulary = nfx::bench::CorpusVocabulary(5000);
    std::printf("\nA page of text whose words begin phrases (none whole):\n");
    Table(
        nfx::bench::CorpusTextPage("", kPageBytes, vocabulary), grep_mb,
        [&](std::size_t count) { return nfx::bench::CorpusPhrasesOfTheText(count, vocabulary); },
        false);
    nfx::platform::SetClock(nullptr);
    return 0;
}
