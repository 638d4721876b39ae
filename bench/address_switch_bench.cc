// What a hop to another process costs on this machine, on the same processor and on another
// one, back to back and after pauses of 0.2 and 2 ms: a byte passed over pipes to an echoing
// process and back, each round trip timed alone. On the same processor every round trip switches
// the processor into the other process's address space and back; on two processors, after a
// pause, the echo's processor may have gone idle, and on a virtual machine with no idle driver
// waking it costs a hypervisor exit and an interrupt. The anchor, in the same run: the echo as a
// thread of this process on the same processor (no switch of address space), back to back; the
// thread after a pause too. The echo first writes to `MB` megabytes of its own, before the timing
// starts. Reports the median round trip in microseconds and its ratio to the anchor's.
//
// A thread woken for another process's frame can run where that process runs (a switch) or on a
// processor of its own (a wake-up of that processor when it has gone idle): these say which costs
// more here, and what a pause does to either.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void KeepTo(int processor) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(processor), &one);
    (void)sched_setaffinity(0, sizeof one, &one);
}

// The processor the echo keeps to: this one, or another of this process's.
int EchoProcessor(int here, bool other) {
    if (!other) return here;
    cpu_set_t own;
    if (sched_getaffinity(0, sizeof own, &own) != 0) return here;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu != here && CPU_ISSET(static_cast<std::size_t>(cpu), &own)) return cpu;
    }
    return here;
}

// Writes one byte to `out` when ready, then echoes every byte from `in` to `out` until `in` ends.
void Echo(int processor, std::size_t megabytes, int in, int out) {
    KeepTo(processor);
    if (megabytes > 0) {
        const std::size_t bytes = megabytes << 20;
        auto* area = static_cast<std::uint8_t*>(
            mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (area == MAP_FAILED) return;
        for (std::size_t i = 0; i < bytes; i += 4096) area[i] = 1;
    }
    char byte = 'r';
    if (write(out, &byte, 1) != 1) return;
    while (read(in, &byte, 1) == 1) {
        if (write(out, &byte, 1) != 1) break;
    }
}

double g_anchor = 0;  // the threads' median

// Times the round trips once the echo is ready; the median in the state's counters.
void RoundTrips(benchmark::State& state, int to, int from, std::chrono::microseconds pause) {
    char byte;
    if (read(from, &byte, 1) != 1) {
        state.SkipWithError("the echo did not start");
        return;
    }
    std::vector<double> trips;
    for (auto _ : state) {
        if (pause.count() > 0) {
            state.PauseTiming();
            std::this_thread::sleep_for(pause);
            state.ResumeTiming();
        }
        const auto start = Clock::now();
        if (write(to, &byte, 1) != 1 || read(from, &byte, 1) != 1) {
            state.SkipWithError("the echo ended");
            return;
        }
        trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const auto middle = trips.begin() + static_cast<long>(trips.size() / 2);
    std::nth_element(trips.begin(), middle, trips.end());
    state.counters["round_trip_us"] = *middle;
    if (g_anchor > 0) state.counters["to_threads"] = *middle / g_anchor;
}

// range(0): the echo's megabytes; range(1): 1 for a process, 0 for a thread; range(2): 1 for
// another processor; range(3): the pause before each round trip in microseconds (0: none).
void BM_Echo(benchmark::State& state) {
    int to[2];
    int from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    const int here = sched_getcpu();
    KeepTo(here);
    const int there = EchoProcessor(here, state.range(2) != 0);
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const bool process = state.range(1) != 0;
    pid_t child = -1;
    std::thread thread;
    if (process) {
        child = fork();
        if (child == 0) {
            close(to[1]);
            close(from[0]);
            Echo(there, megabytes, to[0], from[1]);
            _exit(0);
        }
        // The echo's ends are its own: should it end, the reads here see the pipe's end.
        close(to[0]);
        close(from[1]);
    } else {
        thread = std::thread([&] { Echo(there, megabytes, to[0], from[1]); });
    }
    RoundTrips(state, to[1], from[0], std::chrono::microseconds(state.range(3)));
    if (!process && there == here && state.range(3) == 0) {
        g_anchor = state.counters["round_trip_us"];
    }
    close(to[1]);
    if (process) {
        (void)waitpid(child, nullptr, 0);
    } else {
        thread.join();
    }
    close(from[0]);
    if (!process) {
        close(to[0]);
        close(from[1]);
    }
}

// The anchor first: a thread on this processor.
BENCHMARK(BM_Echo)
    ->ArgNames({"MB", "process", "other_cpu", "pause_us"})
    ->Args({0, 0, 0, 0})
    ->Args({0, 1, 0, 0})
    ->Args({32, 1, 0, 0})
    ->Args({0, 1, 0, 200})
    ->Args({0, 1, 0, 1000})
    ->Args({0, 1, 0, 2000})
    ->Args({32, 1, 0, 2000})
    ->Args({0, 1, 1, 0})
    ->Args({0, 1, 1, 200})
    ->Args({0, 1, 1, 2000})
    ->Args({0, 0, 1, 2000})
    ->Args({0, 0, 0, 2000})
    ->Args({0, 0, 0, 0})
    ->Iterations(400)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
