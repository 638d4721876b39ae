// Configuration command round trip between two processes: a poster with the console's limits in
// this process, the engine's configuration task in an "nfxcmd serve" child. Reported: median and
// 99th percentile of the round trip in microseconds and posts per second. The anchor, in the same
// run: a request/response round trip of 16 bytes over a Unix stream socket to a child process.
// After the runs, the CPU time the idle service used over 5 seconds is printed.
// The objects live in a state root on tmpfs (/dev/shm) made for the run and removed after it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "platform/base/state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "service/engine/command_channel.h"

namespace {

using Clock = std::chrono::steady_clock;
using nfx::kobj::testing::ChildProcess;

struct Figures {
    double median_us = 0;
    double p99_us = 0;
    double per_second = 0;
};
Figures g_channel;
Figures g_socket;

Figures Report(benchmark::State& state, std::vector<double>& round_trips_us) {
    Figures figures;
    if (round_trips_us.empty()) return figures;
    std::sort(round_trips_us.begin(), round_trips_us.end());
    figures.median_us = round_trips_us[round_trips_us.size() / 2];
    figures.p99_us =
        round_trips_us[std::min(round_trips_us.size() - 1, round_trips_us.size() * 99 / 100)];
    double total = 0;
    for (const double t : round_trips_us) total += t;
    figures.per_second = 1e6 * static_cast<double>(round_trips_us.size()) / total;
    state.counters["median_us"] = figures.median_us;
    state.counters["p99_us"] = figures.p99_us;
    state.counters["per_s"] = figures.per_second;
    return figures;
}

std::unique_ptr<ChildProcess> g_service;

void BM_CommandRoundTrip(benchmark::State& state) {
    nfx::engine::CommandPoster poster(nfx::engine::ConsolePosterLimits());
    std::vector<double> round_trips;
    std::uint32_t parameter = 1;
    for (auto _ : state) {
        const auto start = Clock::now();
        const auto outcome = poster.Post({1, 7, parameter, nfx::engine::kCmdApplySchedules});
        const auto end = Clock::now();
        if (outcome.status != 0 || outcome.result != parameter) {
            state.SkipWithError("command failed");
            break;
        }
        ++parameter;
        round_trips.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    g_channel = Report(state, round_trips);
}

void BM_UnixSocketRoundTrip(benchmark::State& state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        char buffer[16];
        while (::read(fds[1], buffer, sizeof buffer) == sizeof buffer) {
            if (::write(fds[1], buffer, sizeof buffer) != sizeof buffer) break;
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::vector<double> round_trips;
    char request[16] = "command";
    char answer[16];
    for (auto _ : state) {
        const auto start = Clock::now();
        if (::write(fds[0], request, sizeof request) != sizeof request ||
            ::read(fds[0], answer, sizeof answer) != sizeof answer) {
            state.SkipWithError("socket");
            break;
        }
        const auto end = Clock::now();
        round_trips.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    g_socket = Report(state, round_trips);
}

BENCHMARK(BM_CommandRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_UnixSocketRoundTrip)->MinTime(2.0)->UseRealTime();

// User plus system CPU time of a process, in clock ticks.
long long CpuTicks(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14 || index == 15) ticks += std::stoll(field);
    }
    return ticks;
}

}  // namespace

int main(int argc, char** argv) {
    char root_template[] = "/dev/shm/nfx-channel-bench.XXXXXX";
    const char* root = ::mkdtemp(root_template);
    if (root == nullptr) return 1;
    nfx::platform::SetStateRoot(root);
    (void)nfx::platform::EnsureStateFolders();
    g_service = std::make_unique<ChildProcess>(NFXCMD, std::vector<std::string>{"serve"});
    const auto ready = g_service->ReadLine(30000);
    if (!ready || !ready->starts_with("ready")) {
        std::fprintf(stderr, "channel_bench: the service did not start\n");
        return 1;
    }
    // The service's own start-up commands go first.
    {
        nfx::common::SharedMemoryView view;
        view.Open(nfx::common::GlobalObjectName(nfx::engine::kServiceSharedBlockName),
                  nfx::engine::kServiceSharedBlockSize);
        if (view.view() == nullptr) return 1;
        const nfx::engine::SharedBlockView block(
            std::span<std::byte>(static_cast<std::byte*>(view.view()), view.size()));
        while (block.CompletedSequence().load() < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("command round trip: median %.1f us, p99 %.1f us, %.0f posts/s\n",
                g_channel.median_us, g_channel.p99_us, g_channel.per_second);
    std::printf("unix socket round trip: median %.1f us, p99 %.1f us, %.0f round trips/s\n",
                g_socket.median_us, g_socket.p99_us, g_socket.per_second);
    if (g_socket.median_us > 0) {
        std::printf("ratio command/socket (median): %.2f\n",
                    g_channel.median_us / g_socket.median_us);
    }
    const long long before = CpuTicks(g_service->pid());
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long long after = CpuTicks(g_service->pid());
    std::printf("idle service over 5 s: %lld clock ticks of CPU (%ld per second)\n", after - before,
                ::sysconf(_SC_CLK_TCK));
    g_service->CloseInput();
    (void)g_service->Wait(30000);
    g_service.reset();
    std::filesystem::remove_all(root);
    return 0;
}
