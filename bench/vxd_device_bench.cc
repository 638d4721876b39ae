// The control round trip of a 4,096-rule filter list: the service's translated list handed to
// nfxsdk's device back end, through the daemon's socket (a memfd for a list this large) to the
// engine's table import, and back. The anchor, in the same run: the same import called on the
// engine's dispatcher thread directly, what any transport has to pay at least.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "drivers/vxd/host/daemon.h"
#include "drivers/vxd/vxd.h"
#include "platform/nfxsdk/device_backend.h"
#include "service/engine/filters/filter_translation.h"

namespace {

constexpr std::uint32_t kRules = 4096;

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

void BM_ImportOnTheEngineThread(benchmark::State& state) {
    Daemon d;
    const auto list = OutboundList();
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

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            const double ms = run.GetAdjustedRealTime();
            if (run.benchmark_name().find("Device") != std::string::npos) {
                g_device_ms = ms;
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf(
        "\nsetFilterList of %u rules: %.2f ms through the device, %.2f ms on the engine "
        "thread; device/direct %.2f\n",
        kRules, g_device_ms, g_direct_ms, g_direct_ms > 0 ? g_device_ms / g_direct_ms : 0);
    benchmark::Shutdown();
    return 0;
}
