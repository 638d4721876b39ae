// Wake-up latency between two processes: one side signals, the other wakes and signals back
// (a ping-pong). Each benchmark reports the median and the 99th percentile of the one-way time
// (half a round trip) in microseconds, for
//   - named auto-reset events of platform/kobj, waited on alone (FUTEX_WAIT), as one of two objects
//     (futex_waitv), and as one of two objects with the fallback forced (the wake-up bus);
//   - a pair of pipes, and a pair of process-shared POSIX semaphores, between the same two
//     processes, as anchors;
//   - a wait on 64 named events of which the last is set (futex_waitv, and the fallback forced),
//     beside epoll over 64 eventfds, the anchor; these also report the waiting process's CPU time
//     per round (waiter_cpu_us, user and system), which scheduling noise hardly moves.
// The objects live in a state root on tmpfs (/dev/shm) made for the run and removed after it.
#include <benchmark/benchmark.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/state_root.h"
#include "platform/kobj/objects.h"

namespace {

using Clock = std::chrono::steady_clock;
using nfx::kobj::Event;
using nfx::kobj::Waitable;
using nfx::kobj::WaitForMultiple;

struct Stop {
    std::atomic<int> flag{0};
};

void Report(benchmark::State& state, std::vector<double>& one_way_us) {
    if (one_way_us.empty()) return;
    std::sort(one_way_us.begin(), one_way_us.end());
    state.counters["median_us"] = one_way_us[one_way_us.size() / 2];
    state.counters["p99_us"] =
        one_way_us[std::min(one_way_us.size() - 1, one_way_us.size() * 99 / 100)];
}

// Runs the timed loop: ping() wakes the other process, which answers through what pong_wait()
// waits for.
template <typename Ping, typename PongWait>
void TimedLoop(benchmark::State& state, Ping ping, PongWait pong_wait) {
    std::vector<double> one_way_us;
    for (auto _ : state) {
        const auto start = Clock::now();
        ping();
        pong_wait();
        const auto end = Clock::now();
        const double round_trip = std::chrono::duration<double, std::micro>(end - start).count();
        state.SetIterationTime(round_trip / 1e6);
        one_way_us.push_back(round_trip / 2);
    }
    Report(state, one_way_us);
}

double ChildrenCpuMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// Reaps the child and reports its CPU time per round.
void ReapAndReportCpu(benchmark::State& state, pid_t child, double before_us) {
    ::waitpid(child, nullptr, 0);
    const double rounds = static_cast<double>(state.iterations());
    if (rounds > 0)
        state.counters["waiter_cpu_us"] = (ChildrenCpuMicroseconds() - before_us) / rounds;
}

Stop* SharedStop() {
    void* page =
        ::mmap(nullptr, sizeof(Stop), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return new (page) Stop;
}

// mode 0: wait on the ping event alone; 1: on {idle, ping} through futex_waitv; 2: the same with
// the fallback forced.
void BM_EventPingPong(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    nfx::kobj::ForceWaitFallback(mode == 2);
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(mode);
    Event ping, pong, idle;
    if (Event::Create("Global\\bench-ping-" + tag, false, false, nullptr, ping) != 0 ||
        Event::Create("Global\\bench-pong-" + tag, false, false, nullptr, pong) != 0 ||
        Event::Create("", true, false, nullptr, idle) != 0) {
        state.SkipWithError("cannot create the events");
        return;
    }
    Stop* stop = SharedStop();
    const pid_t child = ::fork();
    if (child == 0) {
        Event my_ping, my_pong, my_idle;
        (void)Event::Open("Global\\bench-ping-" + tag, nfx::kobj::kAllAccess, my_ping);
        (void)Event::Open("Global\\bench-pong-" + tag, nfx::kobj::kAllAccess, my_pong);
        (void)Event::Create("", true, false, nullptr, my_idle);
        for (;;) {
            if (mode == 0) {
                (void)my_ping.Wait(nfx::platform::kInfinite);
            } else {
                (void)WaitForMultiple({&my_idle, &my_ping}, false, nfx::platform::kInfinite);
            }
            if (stop->flag.load() != 0) ::_exit(0);
            (void)my_pong.Set();
        }
    }
    TimedLoop(
        state, [&] { (void)ping.Set(); },
        [&] {
            if (mode == 0) {
                (void)pong.Wait(nfx::platform::kInfinite);
            } else {
                (void)WaitForMultiple({&idle, &pong}, false, nfx::platform::kInfinite);
            }
        });
    stop->flag.store(1);
    (void)ping.Set();
    ::waitpid(child, nullptr, 0);
    nfx::kobj::ForceWaitFallback(false);
}
BENCHMARK(BM_EventPingPong)->Arg(0)->Arg(1)->Arg(2)->UseManualTime()->Iterations(20000);

void BM_PipePingPong(benchmark::State& state) {
    int to_child[2], to_parent[2];
    if (::pipe(to_child) != 0 || ::pipe(to_parent) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        char byte = 0;
        while (::read(to_child[0], &byte, 1) == 1 && byte != 'q') {
            if (::write(to_parent[1], &byte, 1) != 1) break;
        }
        ::_exit(0);
    }
    char byte = 'p';
    TimedLoop(
        state, [&] { (void)!::write(to_child[1], &byte, 1); },
        [&] { (void)!::read(to_parent[0], &byte, 1); });
    byte = 'q';
    (void)!::write(to_child[1], &byte, 1);
    ::waitpid(child, nullptr, 0);
    for (const int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}
BENCHMARK(BM_PipePingPong)->UseManualTime()->Iterations(20000);

void BM_PosixSemaphorePingPong(benchmark::State& state) {
    struct Pair {
        sem_t ping, pong;
    };
    void* page =
        ::mmap(nullptr, sizeof(Pair), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* pair = static_cast<Pair*>(page);
    ::sem_init(&pair->ping, 1, 0);
    ::sem_init(&pair->pong, 1, 0);
    Stop* stop = SharedStop();
    const pid_t child = ::fork();
    if (child == 0) {
        for (;;) {
            ::sem_wait(&pair->ping);
            if (stop->flag.load() != 0) ::_exit(0);
            ::sem_post(&pair->pong);
        }
    }
    TimedLoop(
        state, [&] { ::sem_post(&pair->ping); }, [&] { ::sem_wait(&pair->pong); });
    stop->flag.store(1);
    ::sem_post(&pair->ping);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_PosixSemaphorePingPong)->UseManualTime()->Iterations(20000);

constexpr int kManyObjects = 64;

// The child waits on 64 events and answers through pong; the parent sets the last one. mode 1:
// futex_waitv where the kernel has it; 2: the fallback forced.
void BM_WaitOn64(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    nfx::kobj::ForceWaitFallback(mode == 2);
    const std::string tag = std::to_string(::getpid()) + "-64-" + std::to_string(mode);
    std::vector<Event> events(kManyObjects);
    Event pong;
    for (int i = 0; i < kManyObjects; ++i) {
        if (Event::Create("Global\\bench-many-" + tag + "-" + std::to_string(i), false, false,
                          nullptr, events[static_cast<std::size_t>(i)]) != 0) {
            state.SkipWithError("cannot create the events");
            return;
        }
    }
    if (Event::Create("Global\\bench-many-pong-" + tag, false, false, nullptr, pong) != 0) {
        state.SkipWithError("cannot create the events");
        return;
    }
    Stop* stop = SharedStop();
    const double cpu_before = ChildrenCpuMicroseconds();
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<Event> mine(kManyObjects);
        std::vector<Waitable*> all;
        for (int i = 0; i < kManyObjects; ++i) {
            (void)Event::Open("Global\\bench-many-" + tag + "-" + std::to_string(i),
                              nfx::kobj::kAllAccess, mine[static_cast<std::size_t>(i)]);
            all.push_back(&mine[static_cast<std::size_t>(i)]);
        }
        Event my_pong;
        (void)Event::Open("Global\\bench-many-pong-" + tag, nfx::kobj::kAllAccess, my_pong);
        for (;;) {
            (void)WaitForMultiple(all, false, nfx::platform::kInfinite);
            if (stop->flag.load() != 0) ::_exit(0);
            (void)my_pong.Set();
        }
    }
    TimedLoop(
        state, [&] { (void)events.back().Set(); },
        [&] { (void)pong.Wait(nfx::platform::kInfinite); });
    stop->flag.store(1);
    (void)events.back().Set();
    ReapAndReportCpu(state, child, cpu_before);
    nfx::kobj::ForceWaitFallback(false);
}
BENCHMARK(BM_WaitOn64)->Arg(1)->Arg(2)->UseManualTime()->Iterations(20000);

void BM_Epoll64PingPong(benchmark::State& state) {
    std::vector<int> fds;
    for (int i = 0; i < kManyObjects; ++i) fds.push_back(::eventfd(0, EFD_CLOEXEC));
    const int pong = ::eventfd(0, EFD_CLOEXEC);
    const double cpu_before = ChildrenCpuMicroseconds();
    const pid_t child = ::fork();
    if (child == 0) {
        const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        for (int i = 0; i < kManyObjects; ++i) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fds[static_cast<std::size_t>(i)], &event);
        }
        for (;;) {
            epoll_event ready{};
            if (::epoll_wait(epoll_fd, &ready, 1, -1) != 1) continue;
            eventfd_t value = 0;
            ::eventfd_read(fds[ready.data.u32], &value);
            if (value > 1) ::_exit(0);
            ::eventfd_write(pong, 1);
        }
    }
    TimedLoop(
        state, [&] { ::eventfd_write(fds.back(), 1); },
        [&] {
            eventfd_t value = 0;
            ::eventfd_read(pong, &value);
        });
    ::eventfd_write(fds.back(), 2);
    ReapAndReportCpu(state, child, cpu_before);
    for (const int fd : fds) ::close(fd);
    ::close(pong);
}
BENCHMARK(BM_Epoll64PingPong)->UseManualTime()->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
    char root[] = "/dev/shm/nfx-bench-XXXXXX";
    char fallback_root[] = "/tmp/nfx-bench-XXXXXX";
    const char* made = ::mkdtemp(root);
    if (made == nullptr) made = ::mkdtemp(fallback_root);
    if (made == nullptr) return 1;
    nfx::platform::SetStateRoot(made);
    if (!nfx::platform::EnsureStateFolders()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
    return 0;
}
