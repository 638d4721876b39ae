// The dispatcher's clock: the engine's timers fire on the dispatcher thread when they are due,
// also when one is set again from its own callback, moved later, or cancelled and set anew. And
// its look for more work after a round: it gives way to a thread waiting for its processor.
#include "drivers/vxd/host/dispatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "drivers/vxd/vxd_shim.h"
#include "platform/base/clock.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::vxd {
namespace {

struct Ticks {
    std::atomic<int> count{0};
    int again = 0;  // times the callback sets the timer again
    VxdTimer* timer = nullptr;
};

void OnTimer(void* context) {
    auto* ticks = static_cast<Ticks*>(context);
    if (ticks->count.fetch_add(1) < ticks->again) VxdTimer_Set(ticks->timer, 2);
}

bool WaitFor(const std::atomic<int>& count, int value) {
    return kobj::testing::WaitUntil([&] { return count.load() >= value; },
                                    static_cast<int>(platform::ScaleTimeout(5000)));
}

TEST(VxdDispatcher, TimersFireWhenDueAsTheirDeadlinesMove) {
    Host host;
    Dispatcher dispatcher(host);
    ASSERT_TRUE(dispatcher.Start());
    Ticks periodic;
    periodic.again = 9;
    Ticks moved;
    dispatcher.Call([&] {
        periodic.timer = VxdTimer_Create(OnTimer, &periodic);
        moved.timer = VxdTimer_Create(OnTimer, &moved);
        VxdTimer_Set(periodic.timer, 1);
    });
    EXPECT_TRUE(WaitFor(periodic.count, 10)) << periodic.count.load() << " of 10 rounds";

    // Moved later before it fires, then cancelled and set again: it fires once, at the end.
    const auto start = std::chrono::steady_clock::now();
    dispatcher.Call([&] { VxdTimer_Set(moved.timer, 40); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatcher.Call([&] {
        VxdTimer_Set(moved.timer, 60);
        VxdTimer_Cancel(moved.timer);
        VxdTimer_Set(moved.timer, 80);
    });
    ASSERT_TRUE(WaitFor(moved.count, 1)) << "never fired";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(79));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(moved.count.load(), 1);
    EXPECT_EQ(periodic.count.load(), 10);
    dispatcher.Call([&] {
        VxdTimer_Destroy(periodic.timer);
        VxdTimer_Destroy(moved.timer);
    });
}

// The scheduler state of a thread of this process ('R' runnable, 'S' asleep); '?' when unknown.
char ThreadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

// A client and the dispatcher thread share one processor, as when the scheduler wakes the
// dispatcher on the processor of the client whose frame woke it. The client sends a request and
// keeps running until it sees the answer; the dispatcher, answered, looks for more work for a
// while before it sleeps. After a pause the client gets the processor during that look, not after
// it: it finds the dispatcher thread still runnable, not asleep.
TEST(VxdDispatcher, ItsLookForMoreWorkAfterAPauseGivesWayToAThreadWaitingForItsProcessor) {
    const int cpu = sched_getcpu();
    ASSERT_GE(cpu, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    struct Restore {
        cpu_set_t before;
        ~Restore() { (void)sched_setaffinity(0, sizeof before, &before); }
    } restore{};
    ASSERT_EQ(sched_getaffinity(0, sizeof restore.before, &restore.before), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    int request[2];
    ASSERT_EQ(pipe2(request, O_NONBLOCK | O_CLOEXEC), 0);
    Host host;
    std::atomic<pid_t> dispatcher_tid{0};
    std::atomic<int> answered{0};
    {
        Dispatcher dispatcher(host);
        dispatcher.AddSource(request[0], [&] {
            char byte;
            while (read(request[0], &byte, 1) == 1) {
            }
            if (dispatcher_tid.load() == 0) {
                (void)sched_setaffinity(0, sizeof one, &one);
                dispatcher_tid.store(static_cast<pid_t>(syscall(SYS_gettid)));
            }
            answered.fetch_add(1);
        });
        ASSERT_TRUE(dispatcher.Start());
        constexpr int kRounds = 20;
        int gave_way = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Apart, so that each request finds the dispatcher asleep after a pause.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            const int before_request = answered.load();
            ASSERT_EQ(write(request[1], "x", 1), 1);
            while (answered.load() == before_request) {
            }
            if (ThreadState(dispatcher_tid.load()) == 'R') ++gave_way;
        }
        // Another process may take the processor now and then (on a busy machine 9 of 20 rounds
        // were seen); without giving way the client finds the dispatcher asleep in nearly every
        // round (0 of 20).
        EXPECT_GE(gave_way, kRounds / 4) << gave_way << " of " << kRounds << " rounds";
    }
    close(request[0]);
    close(request[1]);
}
}  // namespace
}  // namespace nfx::vxd
