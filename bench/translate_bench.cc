// TranslateFilterLists of 4,096 rules, each with 40 host names of 60 characters (about 2.5 KB of
// tail per rule, 15 MB of list buffer). Reported: MB/s of list buffer written and heap
// allocations per call. The anchor, in the same run: copying the finished buffer's bytes into a
// fresh buffer of the same size, the floor any serialiser of these records pays.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/alloc_counter.h"
#include "service/engine/filters/filter_translation.h"

namespace {

// Measures how fast a rule set is serialised, against a plain copy of the same output. MakeSet
// builds the one input that both benchmarks translate, the anchor doing so once before its timed
// loop. Each benchmark publishes an "MB/s" counter, which Reporter picks out of the finished runs
// and stores in file-level variables; the allocation figure is stored by the benchmark itself.
// main prints the summary from those variables, so it has to come after the runs.
nfx::engine::FilterRuleSet MakeSet() {
    nfx::engine::FilterRuleSet set;
    for (std::uint32_t i = 0; i < 4096; ++i) {
        nfx::engine::FilterRule rule;
        rule.id = 0x00050000u + i;
        rule.direction = 1;
        rule.action = 2;
        rule.flags = 0x2000;
        for (int h = 0; h < 40; ++h) {
            // 48 letters plus the 12 of the suffix make 60. The letter wraps after 26, so names 26
            // to 39 repeat names 0 to 13 of the same rule.
            rule.host_names.push_back(std::string(48, static_cast<char>('a' + h % 26)) +
                                      ".example.com");
        }
        rule.phrases = {"buy now", "free offer today"};
        set.outbound.push_back(rule.id);
        // std::move is only a cast here: the key is read from the rule before the assignment
        // empties it.
        set.rules[rule.id] = std::move(rule);
    }
    return set;
}

double g_translate_mbs = 0;
double g_copy_mbs = 0;
double g_allocations_per_call = 0;

void BM_TranslateFilterLists(benchmark::State& state) {
    const auto set = MakeSet();
    std::size_t bytes = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        // The two readings enclose the call alone, so nothing else in the loop body is counted.
        const std::size_t before = nfx::bench::AllocationCount();
        auto lists = nfx::engine::TranslateFilterLists(set);
        allocations += nfx::bench::AllocationCount() - before;
        bytes += lists.inbound.size() + lists.outbound.size();
        benchmark::DoNotOptimize(lists.outbound.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    g_allocations_per_call =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["allocations"] = g_allocations_per_call;
    // kIsRate divides by the run's elapsed time: 100 calls of 15 MB in 0.5 s show as 3,000.
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

void BM_CopyAnchor(benchmark::State& state) {
    const auto lists = nfx::engine::TranslateFilterLists(MakeSet());
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Sizing the vector zero-fills it, so an iteration pays for an allocation, a fill and the
        // copy.
        std::vector<std::uint8_t> copy(lists.outbound.size());
        std::memcpy(copy.data(), lists.outbound.data(), copy.size());
        bytes += copy.size();
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const auto mbs = run.counters.find("MB/s");
            if (mbs == run.counters.end()) continue;
            // Any other benchmark with this counter lands in the copy figure, so names matter
            // here.
            if (run.benchmark_name().find("Translate") != std::string::npos) {
                g_translate_mbs = mbs->second.value;
            } else {
                g_copy_mbs = mbs->second.value;
            }
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_TranslateFilterLists)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAnchor)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Figures stay 0 for a benchmark that a command-line filter left out; the ratio then prints
    // 0.000 instead of dividing by zero.
    std::printf(
        "\nTranslateFilterLists, 4096 rules: %.0f MB/s, %.0f allocations per call; copy "
        "floor %.0f MB/s; translate/copy %.3f\n",
        g_translate_mbs, g_allocations_per_call, g_copy_mbs,
        g_copy_mbs > 0 ? g_translate_mbs / g_copy_mbs : 0.0);
    benchmark::Shutdown();
    return 0;
}
