// Where a woken thread of another process runs, and what the waker's next steps cost it. Two
// processes take turns over a pair of Unix stream sockets (as the TDI host and its feeders and
// the service do): each sleeps a while (so that its partner's processor may fall idle), notes the
// time, writes one byte to wake the other, then either sleeps at once in its next read (the
// anchor: a hand-off whose waker blocks right away, as a traced program and its tracer do), or
// first spins for platform::kBriefSpin for nothing, keeping the processor or offering it at each
// turn (platform/base/brief_spin.h). The one-way time is from the waker's note to the wakee's
// read returning. Each is run with both processes free to run anywhere, both pinned to one
// processor, and pinned to two different processors; each row gives the median and the 90th
// percentile, the share of wake-ups that found the wakee on the waker's processor, and the
// median's ratio to the anchor's in the same placement.
//
//   nfx_bench_wake_placement [rounds]    (default 2000 per row)
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <vector>

#include "platform/base/brief_spin.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long each side sleeps before it wakes the other.
constexpr auto kGap = std::chrono::microseconds(200);
constexpr int kWarmUp = 100;
constexpr int kMaxRounds = 20000;

enum class After { kSleep, kSpinKeeping, kSpinOffering };

const char* Name(After after) {
    switch (after) {
        case After::kSleep:
            return "sleeps at once (anchor)";
        case After::kSpinKeeping:
            return "spins keeping the processor";
        case After::kSpinOffering:
            return "spins offering the processor";
    }
    return "";
}

// Shared by the two processes (an anonymous shared mapping made before the fork).
struct Shared {
    std::atomic<std::int64_t> sent_ns[2];  // by side: when it last woke the other
    std::atomic<int> sent_cpu[2];          // by side: the processor it woke the other from
    std::int64_t took_ns[2][kMaxRounds];   // by wakee's side: one-way times
    bool same_cpu[2][kMaxRounds];
};

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void Pin(std::optional<int> cpu) {
    if (!cpu) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(*cpu), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) std::_Exit(2);
}

// One side's part: `first` starts the exchange. Reads from `in`, writes to `out`.
void Play(Shared& shared, int side, bool first, int in, int out, After after, int rounds) {
    const auto wake = [&] {
        timespec gap{0, std::chrono::duration_cast<std::chrono::nanoseconds>(kGap).count()};
        (void)::nanosleep(&gap, nullptr);
        shared.sent_cpu[side].store(::sched_getcpu());
        shared.sent_ns[side].store(Now());
        const char byte = 1;
        if (::write(out, &byte, 1) != 1) std::_Exit(3);
        if (after == After::kSleep) return;
        (void)nfx::platform::SpinBriefly(nfx::platform::kBriefSpin,
                                         after == After::kSpinKeeping
                                             ? nfx::platform::SpinTurn::kKeepProcessor
                                             : nfx::platform::SpinTurn::kOfferProcessor,
                                         [] { return false; });
    };
    const auto woken = [&](int round) {
        char byte;
        if (::read(in, &byte, 1) != 1) std::_Exit(4);
        const std::int64_t at = Now();
        const int other = 1 - side;
        if (round >= 0) {
            shared.took_ns[side][round] = at - shared.sent_ns[other].load();
            shared.same_cpu[side][round] = ::sched_getcpu() == shared.sent_cpu[other].load();
        }
    };
    for (int i = -kWarmUp; i < rounds; ++i) {
        if (first) {
            wake();
            woken(i);
        } else {
            woken(i);
            wake();
        }
    }
}

struct Row {
    double median_us = 0, p90_us = 0, same_share = 0;
};

std::optional<Row> RunCase(Shared& shared, std::optional<int> cpu_a, std::optional<int> cpu_b,
                           After after, int rounds) {
    int there[2], back[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, there) != 0) return std::nullopt;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, back) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(there[0]);
        ::close(back[1]);
        Pin(cpu_b);
        Play(shared, 1, false, there[1], back[0], after, rounds);
        std::_Exit(0);
    }
    // Each side keeps only its own ends: should the other end, a read sees the socket's end.
    ::close(there[1]);
    ::close(back[0]);
    const cpu_set_t* restore = nullptr;
    cpu_set_t before;
    if (::sched_getaffinity(0, sizeof before, &before) == 0) restore = &before;
    Pin(cpu_a);
    Play(shared, 0, true, back[1], there[0], after, rounds);
    if (restore != nullptr) (void)::sched_setaffinity(0, sizeof *restore, restore);
    int status = 0;
    (void)::waitpid(child, &status, 0);
    for (const int fd : {there[0], back[1]}) ::close(fd);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    std::vector<std::int64_t> times;
    int same = 0;
    for (int side = 0; side < 2; ++side) {
        for (int i = 0; i < rounds; ++i) {
            times.push_back(shared.took_ns[side][i]);
            same += shared.same_cpu[side][i] ? 1 : 0;
        }
    }
    std::sort(times.begin(), times.end());
    return Row{static_cast<double>(times[times.size() / 2]) / 1e3,
               static_cast<double>(times[times.size() * 9 / 10]) / 1e3,
               static_cast<double>(same) / static_cast<double>(times.size())};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = std::clamp(argc > 1 ? std::atoi(argv[1]) : 2000, 10, kMaxRounds);
    void* memory =
        ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return 1;
    auto* shared = new (memory) Shared{};
    // The first two processors this process may run on.
    cpu_set_t allowed;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &allowed)) cpus.push_back(cpu);
    }
    struct Placement {
        const char* name;
        std::optional<int> a, b;
    };
    std::vector<Placement> placements{{"free", std::nullopt, std::nullopt}};
    if (!cpus.empty()) placements.push_back({"one processor", cpus[0], cpus[0]});
    if (cpus.size() > 1) placements.push_back({"two processors", cpus[0], cpus[1]});
    std::printf(
        "one-way wake-up over a Unix socket, %d rounds each way, %lld us apart; the waker "
        "after its wake:\n%-16s %-30s %9s %9s %9s %8s\n",
        rounds, static_cast<long long>(kGap.count()), "placement", "waker then", "median us",
        "p90 us", "on waker", "/ anchor");
    for (const Placement& placement : placements) {
        double anchor = 0;
        for (const After after : {After::kSleep, After::kSpinKeeping, After::kSpinOffering}) {
            const auto row = RunCase(*shared, placement.a, placement.b, after, rounds);
            if (!row) return 1;
            if (after == After::kSleep) anchor = row->median_us;
            std::printf("%-16s %-30s %9.1f %9.1f %8.0f%% %8.2f\n", placement.name, Name(after),
                        row->median_us, row->p90_us, row->same_share * 100,
                        anchor > 0 ? row->median_us / anchor : 0.0);
        }
    }
    return 0;
}
