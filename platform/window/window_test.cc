#include "platform/window/window.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/base/clock.h"

namespace nfx::window {
namespace {

struct Seen {
    std::vector<Message> messages;
};

TEST(Window, ClassesWindowsAndMessagesInOrder) {
    Seen seen;
    ASSERT_EQ(RegisterClass("nfxtest",
                            [&](Window&, const Message& m) -> std::intptr_t {
                                seen.messages.push_back(m);
                                return m.message == kWmNcCreate ? 1 : 0;
                            }),
              0u);
    EXPECT_EQ(RegisterClass("nfxtest", {}), kErrorClassAlreadyExists);
    std::shared_ptr<Window> w;
    EXPECT_EQ(Window::Create("other", "t", w), kErrorClassDoesNotExist);
    ASSERT_EQ(Window::Create("nfxtest", "Test window", w), 0u);
    ASSERT_EQ(seen.messages.size(), 1u);
    EXPECT_EQ(seen.messages[0].message, kWmNcCreate);
    EXPECT_EQ(FindWindow("Test window"), w);
    EXPECT_EQ(UnregisterClass("nfxtest"), 1412u);  // a window of it exists

    // Posted from another thread, taken in order, system messages reach every window.
    std::thread([&] { EXPECT_TRUE(w->Post({kWmPowerBroadcast, kPbtSuspend, 0})); }).join();
    EXPECT_EQ(BroadcastSystemMessage({kWmEndSession, 1, 0}), 1u);
    EXPECT_EQ(MsgWaitForMultipleObjects({}, *w, 5000), 0u);
    Message m;
    ASSERT_TRUE(w->PeekMessage(m));
    EXPECT_EQ(m.wparam, kPbtSuspend);
    ASSERT_TRUE(w->PeekMessage(m));
    EXPECT_EQ(m.message, kWmEndSession);
    EXPECT_FALSE(w->PeekMessage(m));
    EXPECT_EQ(w->Dispatch(m), 0);

    // An object wins over an empty queue; nothing gives a time-out.
    kobj::Event e;
    ASSERT_EQ(kobj::Event::Create("", true, true, nullptr, e), 0u);
    kobj::Waitable* objects[] = {&e};
    EXPECT_EQ(MsgWaitForMultipleObjects(objects, *w, 0), 0u);
    ASSERT_EQ(e.Reset(), 0u);
    EXPECT_EQ(MsgWaitForMultipleObjects(objects, *w, 0), 2u);

    w->Destroy();
    EXPECT_FALSE(w->Post({kWmClose, 0, 0}));
    EXPECT_EQ(FindWindow("Test window"), nullptr);  // still held here, but gone
    EXPECT_EQ(UnregisterClass("nfxtest"), 0u);
    EXPECT_EQ(RegisterClass("nfxtest", {}), 0u);
    w.reset();
    EXPECT_EQ(FindWindow("Test window"), nullptr);
    EXPECT_EQ(UnregisterClass("nfxtest"), 0u);
    EXPECT_EQ(UnregisterClass("nfxtest"), kErrorClassDoesNotExist);
}

TEST(Window, TimersWakeTheWaiterAndRepeat) {
    ASSERT_EQ(RegisterClass("nfxtimer", [](Window&, const Message&) -> std::intptr_t { return 1; }),
              0u);
    std::shared_ptr<Window> w;
    ASSERT_EQ(Window::Create("nfxtimer", "Timer window", w), 0u);
    EXPECT_FALSE(w->KillTimer(7));
    ASSERT_TRUE(w->SetTimer(0xBEEF, 30));
    int fired = 0;
    const std::uint64_t deadline = platform::TickCount64() + 10000;
    while (fired < 2 && platform::TickCount64() < deadline) {
        (void)MsgWaitForMultipleObjects({}, *w, 10000);
        Message m;
        while (w->PeekMessage(m)) {
            EXPECT_EQ(m.message, kWmTimer);
            EXPECT_EQ(m.wparam, 0xBEEFu);
            ++fired;
        }
    }
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(w->TimerRunning(0xBEEF));
    EXPECT_TRUE(w->KillTimer(0xBEEF));
    EXPECT_FALSE(w->TimerRunning(0xBEEF));
    w.reset();
    EXPECT_EQ(UnregisterClass("nfxtimer"), 0u);
}

}  // namespace
}  // namespace nfx::window
