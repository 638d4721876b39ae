// The control round trip of a 4,096-rule filter list: the service's translated list handed to
// nfxsdk's device back end, through the daemon's socket (a memfd for a list this large) to the
// engine's table import, and back. The anchor, in the same run: the same import called on the
// engine's dispatcher thread directly, what any transport has to pay at least.
// Then a policy's host names at scale: 255 rules of 3,000 names each drawn from a shared list of
// 30,000, imported over and over on the engine thread (each import after the first a reload that
// drops every name and takes it again); the anchor, in the same run, a hash set of the same
// 765,000 names built afresh, what a plain table of them pays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/vxd.h"
#include "platform/nfxsdk/device_backend.h"
#include "service/engine/filters/filter_translation.h"

namespace {

constexpr std::uint32_t kRules = 4096;
constexpr std::uint32_t kGroups = 255;
constexpr std::uint32_t kNamesPerGroup = 3000;
constexpr std::uint32_t kSharedNames = 30000;

// Group g's names: a window of the shared list that starts g x (list / groups) in.
std::string PooledName(std::uint32_t group, std::uint32_t index) {
    return "www.pool" + std::to_string((group * (kSharedNames / kGroups) + index) % kSharedNames) +
           ".example";
}

std::vector<std::uint8_t> InboundHostList() {
    nfx::engine::FilterRuleSet set;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
        nfx::engine::FilterRule rule;
        rule.id = 0x00060000u + (g << 8);
        rule.direction = 0;
        rule.action = 2;
        for (std::uint32_t i = 0; i < kNamesPerGroup; ++i) {
            rule.host_names.push_back(PooledName(g, i));
        }
        set.inbound.push_back(rule.id);
        set.rules[rule.id] = std::move(rule);
    }
    auto lists = nfx::engine::TranslateFilterLists(set);
    lists.inbound[0] = 0;
    lists.inbound[1] = 0;
    return lists.inbound;
}

std::vector<std::uint8_t> OutboundList() {
    nfx::engine::FilterRuleSet set;
    for (std::uint32_t i = 0; i < kRules; ++i) {
        nfx::engine::FilterRule rule;
        rule.id = 0x00050000u + i;
        rule.direction = 1;
        rule.action = 2;
        rule.protocol_low = rule.protocol_high = 6;
        rule.destination_addresses.push_back({0x0A000000u + i, 0, 0});
        rule.remote_ports = {80u | 80u << 16};
        set.outbound.push_back(rule.id);
        set.rules[rule.id] = std::move(rule);
    }
    auto lists = nfx::engine::TranslateFilterLists(set);
    lists.outbound[0] = 0;
    lists.outbound[1] = 1;
    return lists.outbound;
}

struct Daemon {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("nfxdrvs-bench." + std::to_string(getpid()));
    std::unique_ptr<nfx::vxd::EngineDaemon> daemon;
    Daemon() {
        std::filesystem::create_directories(folder);
        nfx::vxd::DaemonOptions options;
        options.socket_path = (folder / "nfxdrvs.sock").string();
        options.settings["MaxFilters"] = kRules;
        options.settings["MaxURLs"] = 65521;  // 65,551 slots: the names fill under half
        daemon = std::make_unique<nfx::vxd::EngineDaemon>(options);
        std::string error;
        if (!daemon->Start(&error)) std::fprintf(stderr, "daemon: %s\n", error.c_str());
    }
    ~Daemon() {
        daemon.reset();
        std::filesystem::remove_all(folder);
    }
};

double g_device_ms = 0;
double g_direct_ms = 0;
double g_reload_ms = 0;
double g_hash_set_ms = 0;

void BM_SetFilterListThroughTheDevice(benchmark::State& state) {
    Daemon d;
    nfx::nfxsdk::DeviceBackend backend((d.folder / "nfxdrvs.sock").string());
    nfx::nfxsdk::ScopedBackend installed(backend);
    NfxAgentBlock agent{};
    NfxSessionBlock session{};
    if (registerUserAgent(&agent, NFX_DEVICE_NAME) != 0 || startSession(&session) != 0) {
        state.SkipWithError("no session");
        return;
    }
    const auto list = OutboundList();
    for (auto _ : state) {
        if (setFilterList(&session, list.data(), static_cast<std::uint32_t>(list.size())) != 0) {
            state.SkipWithError("setFilterList failed");
            break;
        }
    }
    (void)stopSession(&session);
}

// Times the import of `list` on the engine's thread, once per iteration.
template <typename List>
void TimeImports(benchmark::State& state, Daemon& d, const List& list) {
    for (auto _ : state) {
        std::uint32_t result = 1;
        d.daemon->dispatcher().Call([&] {
            result = VxdRules_Import(list.data(), static_cast<std::uint32_t>(list.size()), 1, 1);
        });
        if (result != 0) {
            state.SkipWithError("import failed");
            break;
        }
    }
}

void BM_ImportOnTheEngineThread(benchmark::State& state) {
    Daemon d;
    TimeImports(state, d, OutboundList());
}

void BM_HostListReloadOnTheEngineThread(benchmark::State& state) {
    Daemon d;
    const auto list = InboundHostList();
    // The first load, untimed: every timed import replaces a table that holds the names.
    d.daemon->dispatcher().Call(
        [&] { (void)VxdRules_Import(list.data(), static_cast<std::uint32_t>(list.size()), 1, 1); });
    TimeImports(state, d, list);
}

void BM_HashSetOfTheSameNames(benchmark::State& state) {
    std::vector<std::string> names;
    for (std::uint32_t g = 0; g < kGroups; ++g) {
        for (std::uint32_t i = 0; i < kNamesPerGroup; ++i) names.push_back(PooledName(g, i));
    }
    for (auto _ : state) {
        std::unordered_set<std::string> set;
        for (const std::string& name : names) set.insert(name);
        benchmark::DoNotOptimize(set.size());
    }
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double ms = run.GetAdjustedRealTime();
            const std::string& name = run.benchmark_name();
            if (name.find("Device") != std::string::npos) {
                g_device_ms = ms;
            } else if (name.find("Reload") != std::string::npos) {
                g_reload_ms = ms;
            } else if (name.find("HashSet") != std::string::npos) {
                g_hash_set_ms = ms;
            } else {
                g_direct_ms = ms;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

BENCHMARK(BM_SetFilterListThroughTheDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ImportOnTheEngineThread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostListReloadOnTheEngineThread)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_HashSetOfTheSameNames)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nsetFilterList of %u rules: %.2f ms through the device, %.2f ms on the engine "
        "thread; device/direct %.2f\n",
        kRules, g_device_ms, g_direct_ms, g_direct_ms > 0 ? g_device_ms / g_direct_ms : 0);
    std::printf(
        "%u rules of %u host names from %u shared: %.2f ms a reload on the engine thread, "
        "%.2f ms a hash set of the same names; reload/hash set %.2f\n",
        kGroups, kNamesPerGroup, kSharedNames, g_reload_ms, g_hash_set_ms,
        g_hash_set_ms > 0 ? g_reload_ms / g_hash_set_ms : 0);
    benchmark::Shutdown();
    return 0;
}
