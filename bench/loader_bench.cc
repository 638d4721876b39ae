// The system reload of a LAN adapter whose group holds 3 / 30 / 300 computer groups, each
// blocking 10 / 300 / 3,000 sites: time, stream reads and peak memory of
// Loader::LoadSystemConfiguration over the stored configuration. The anchor, in the same run:
// `nft -f` loading the same number of rules, each with a set of as many addresses, into the
// nftables of a fresh network namespace (skipped, and said so, without nft or the right to make
// a namespace). Then one user's change among 100 computer groups, as the console posts it: the
// user configuration command through the dispatcher into the driver library's recording back end
// (time and driver calls), beside the anchor a service without incremental changes would run,
// the whole system configuration command.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"
#include "platform/nfxsdk/recording_backend.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/dispatcher/dispatcher.h"
#include "service/engine/dispatcher/testing/fake_adapters.h"
#include "service/engine/executor.h"
#include "service/engine/loader/loader_support.h"
#include "service/engine/named_objects.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"

namespace {

using nfx::engine::Loader;
using nfx::engine::ObjectRegistry;

// Counts the stream reads of the store below it.
class CountingStore final : public nfx::storage::StreamStore {
public:
    nfx::storage::Status ReadVerified(std::string_view file, std::string_view stream,
                                      std::vector<std::uint8_t>& out) override {
        ++reads;
        return inner.ReadVerified(file, stream, out);
    }
    nfx::storage::Status ReadUnverified(std::string_view file, std::string_view stream,
                                        std::vector<std::uint8_t>& out, bool& verified) override {
        ++reads;
        return inner.ReadUnverified(file, stream, out, verified);
    }
    nfx::storage::Status WriteWhole(std::string_view file, std::string_view stream,
                                    std::span<const std::uint8_t> bytes, bool reopen,
                                    nfx::storage::WriteTrace trace) override {
        return inner.WriteWhole(file, stream, bytes, reopen, trace);
    }
    nfx::storage::Status ListStreams(std::string_view file,
                                     std::vector<std::string>& names) override {
        return inner.ListStreams(file, names);
    }
    nfx::storage::Status DestroyStream(std::string_view file, std::string_view stream) override {
        return inner.DestroyStream(file, stream);
    }
    nfx::storage::testing::MemoryStreamStore inner;
    std::size_t reads = 0;
};

std::string Site(std::size_t group, std::size_t site) {
    return "www.site" + std::to_string(site) + "-group" + std::to_string(group) + ".example";
}

// Stores the LAN group with `groups` computer groups blocking `sites` sites each; returns the
// user ids.
std::vector<std::uint32_t> StoreConfiguration(std::size_t groups, std::size_t sites) {
    auto config = nfx::storage::testconfig::BuildTestConfiguration();
    std::vector<std::uint32_t> ids;
    config.users.clear();
    for (std::size_t g = 0; g < groups; ++g) {
        nfx::storage::UserRecord user;
        user.id = 6000 + static_cast<std::uint32_t>(g);
        user.name = "Computers " + std::to_string(g);
        user.kind = 2;
        const std::uint32_t base = 0x0A000000u | static_cast<std::uint32_t>(g) << 8;
        user.address_entries = {{base + 1, base + 200, 0, 0}};
        for (std::size_t s = 0; s < sites; ++s) user.blocked_sites.push_back(Site(g, s));
        config.users.push_back(std::move(user));
        ids.push_back(6000 + static_cast<std::uint32_t>(g));
    }
    config.adapter_groups[1].group_users = ids;
    if (nfx::storage::testconfig::WriteTestConfiguration(config) != 0) std::abort();
    return ids;
}

long PeakKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::map<std::string, double> g_seconds;

void BM_LoadSystemConfiguration(benchmark::State& state) {
    const auto groups = static_cast<std::size_t>(state.range(0));
    const auto sites = static_cast<std::size_t>(state.range(1));
    CountingStore store;
    nfx::storage::SetStreamStore(&store);
    const auto ids = StoreConfiguration(groups, sites);
    nfx::engine::LoadFilterPriorities();
    std::size_t rules = 0;
    for (auto _ : state) {
        ObjectRegistry registry;
        registry.SetInstanceGroups({{2, 2}});
        registry.SetGroupMembers(2, ids);
        store.reads = 0;
        Loader loader(registry, 2);
        // An adapter holds the policies of 255 groups: a larger load files every group it has a
        // slot for and answers that the rest had none.
        const std::uint32_t answer = loader.LoadSystemConfiguration();
        if (answer != 0 && (groups <= 255 || answer != nfx::engine::kResultNoUserSlot)) {
            state.SkipWithError("load failed");
        }
        rules = registry.GetSystemPolicy(2)->rule_set.rules.size();
        for (const std::uint32_t id : ids) {
            const auto policy = registry.GetUserPolicy(2, id);
            if (policy != nullptr) rules += policy->rule_set.rules.size();
        }
        nfx::engine::ProcessUserSlots().FreeInstance(2);
    }
    state.counters["rules"] = static_cast<double>(rules);
    state.counters["reads"] = static_cast<double>(store.reads);
    state.counters["peak_MB"] = static_cast<double>(PeakKilobytes()) / 1024.0;
    nfx::storage::SetStreamStore(nullptr);
}

// nft -f of `rules` rules, each matching a set of `sites` addresses, in a new network namespace.
void BM_NftAnchor(benchmark::State& state) {
    const auto groups = static_cast<std::size_t>(state.range(0));
    const auto sites = static_cast<std::size_t>(state.range(1));
    if (std::system("command -v nft > /dev/null 2>&1") != 0 ||
        std::system("unshare -n true > /dev/null 2>&1") != 0) {
        state.SkipWithError("nft or unshare -n not available");
        return;
    }
    const std::string path = "/tmp/nfx_loader_bench_" + std::to_string(getpid()) + ".nft";
    {
        std::ofstream out(path);
        out << "table inet nfx {\n chain forward {\n  type filter hook forward priority 0;\n";
        for (std::size_t g = 0; g < groups; ++g) {
            out << "  ip saddr 10.0." << g % 256 << ".1-10.0." << g % 256
                << ".200 tcp dport { 80-81, 8080-8081 } ip daddr { ";
            for (std::size_t s = 0; s < sites; ++s) {
                out << (s ? ", " : "") << "172." << 16 + (s >> 16) % 16 << '.' << (s >> 8) % 256
                    << '.' << s % 256;
            }
            out << " } drop\n";
        }
        out << " }\n}\n";
    }
    const std::string command = "unshare -n nft -f " + path;
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) state.SkipWithError("nft -f failed");
    }
    std::remove(path.c_str());
}

// The service's command path over 100 stored computer groups of 100 sites each, the system
// configuration loaded; the driver is the recording back end with its filter-table model.
class ServiceFixture {
public:
    ServiceFixture() {
        nfx::storage::SetStreamStore(&store_);
        ids_ = StoreConfiguration(100, 100);
        nfx::engine::LoadFilterPriorities();
        backend_.SetFilterTableModel(true);
        if (sessions_.Open({1, 2, 3}, adapters_) != 0) std::abort();
        nfx::engine::SetEngineHost({[](auto&) { return true; }, {}, {}});
        if (Run(nfx::engine::kCmdSystemConfiguration, 0, 0) != 0) std::abort();
    }
    ~ServiceFixture() {
        sessions_.Close();
        nfx::engine::SetEngineHost({});
        (void)nfx::engine::Factory::Instance().Cleanup(true);
        for (const std::uint32_t instance : {1u, 2u}) {
            nfx::engine::ProcessUserSlots().FreeInstance(instance);
        }
        nfx::storage::SetStreamStore(nullptr);
    }
    ServiceFixture(const ServiceFixture&) = delete;
    ServiceFixture& operator=(const ServiceFixture&) = delete;

    nfx::engine::ResultCode Run(std::uint32_t code, std::uint32_t parameter, std::uint32_t group) {
        nfx::engine::CommandRequest request{
            group, nfx::engine::kAllInstances, parameter, kCheck, code, 0};
        return nfx::engine::Execute(dispatcher_, kCheck)(request);
    }
    // Blocks one more site for the user, as the console stores the change.
    void StoreChange(std::uint32_t user) {
        nfx::storage::UserRecord record;
        if (nfx::storage::GetUserRecord(user, record) != 0) std::abort();
        record.blocked_sites.push_back("www.changed" + std::to_string(++changes_) + ".example");
        if (record.Save() != 0) std::abort();
    }

    static constexpr std::uint32_t kCheck = 0x5EED0001;
    nfx::platform::ScopedStateRoot root_;
    CountingStore store_;
    nfx::nfxsdk::RecordingBackend backend_;
    nfx::nfxsdk::ScopedBackend installed_{backend_};
    nfx::engine::testing::FakeAdapters adapters_;
    nfx::engine::testing::DriverSessions sessions_;
    nfx::engine::ConfigDispatcher dispatcher_{
        nfx::engine::DispatchServices{&adapters_, nullptr, nullptr, nullptr,
                                      [] { return std::string(); }},
        nullptr};
    std::vector<std::uint32_t> ids_;
    int changes_ = 0;
};

// One computer group's record changed and applied: incrementally, by its user configuration
// command (code 5), or, as the anchor, by reloading the whole system configuration (code 0).
void BM_OneUserChange(benchmark::State& state, bool incremental) {
    ServiceFixture service;
    const std::uint32_t user = service.ids_[50];
    std::size_t calls = 0, reads = 0;
    for (auto _ : state) {
        state.PauseTiming();
        service.StoreChange(user);
        service.backend_.ClearCalls();
        service.store_.reads = 0;
        state.ResumeTiming();
        const auto result = incremental ? service.Run(nfx::engine::kCmdUserConfiguration, user, 2)
                                        : service.Run(nfx::engine::kCmdSystemConfiguration, 0, 0);
        if (result != 0) state.SkipWithError("the command failed");
        calls = service.backend_.Calls().size();
        reads = service.store_.reads;
    }
    state.counters["driver_calls"] = static_cast<double>(calls);
    state.counters["reads"] = static_cast<double>(reads);
}

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred)
                g_seconds[run.benchmark_name()] = run.GetAdjustedRealTime() / 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

const std::vector<std::vector<std::int64_t>> kSizes = {{3, 10}, {30, 300}, {300, 3000}};

}  // namespace

BENCHMARK(BM_LoadSystemConfiguration)
    ->Args(kSizes[0])
    ->Args(kSizes[1])
    ->Args(kSizes[2])
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_NftAnchor)
    ->Args(kSizes[0])
    ->Args(kSizes[1])
    ->Args(kSizes[2])
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_OneUserChange, incremental, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneUserChange, full_reload, false)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nsystem reload / nft -f (same rule and element count):\n");
    for (const auto& size : kSizes) {
        const std::string suffix =
            "/" + std::to_string(size[0]) + "/" + std::to_string(size[1]) + "/iterations:1";
        const double load = g_seconds["BM_LoadSystemConfiguration" + suffix];
        const double nft = g_seconds["BM_NftAnchor" + suffix];
        // Linear growth keeps the time per site flat from row to row.
        const double per_site_us = load * 1e6 / static_cast<double>(size[0] * size[1]);
        std::printf(
            "  %4lld groups x %4lld sites: %8.3f s vs %8.3f s, ratio %s; %.3f us per site\n",
            static_cast<long long>(size[0]), static_cast<long long>(size[1]), load, nft,
            nft > 0 ? std::to_string(load / nft).c_str() : "(no anchor)", per_site_us);
    }
    const double one = g_seconds["BM_OneUserChange/incremental"];
    const double full = g_seconds["BM_OneUserChange/full_reload"];
    std::printf("one user's change among 100: %.3f ms vs %.3f ms by a full reload, ratio %s\n",
                one * 1e3, full * 1e3, full > 0 ? std::to_string(one / full).c_str() : "(none)");
    benchmark::Shutdown();
    return 0;
}
