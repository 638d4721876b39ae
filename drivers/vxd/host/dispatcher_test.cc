// The dispatcher's clock: the engine's timers fire on the dispatcher thread when they are due,
// also when one is set again from its own callback, moved later, or cancelled and set anew.
#include "drivers/vxd/host/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace nfx::vxd
