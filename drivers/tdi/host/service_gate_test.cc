#include "drivers/tdi/host/service_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace {

using nfx::tdi_host::ServiceGate;
using namespace std::chrono_literals;

// An Await run in its own thread: whether it has returned within `ms`.
bool ReturnsWithin(std::future<ServiceGate::Ticket>& await, int ms) {
    return await.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

std::future<ServiceGate::Ticket> AwaitAsync(ServiceGate& gate) {
    return std::async(std::launch::async, [&gate] { return gate.Await(); });
}

TEST(ServiceGateTest, AFlowWaitsFromTheStartUntilAServiceOpensTheQueue) {
    ServiceGate gate(60s);
    EXPECT_TRUE(gate.Holding());
    auto await = AwaitAsync(gate);
    EXPECT_FALSE(ReturnsWithin(await, 200));
    gate.TakenUp(42, 1);
    ASSERT_TRUE(ReturnsWithin(await, 5000));
    EXPECT_FALSE(gate.LostSince(await.get()));
    EXPECT_FALSE(gate.Holding());
}

// After each way the service's hold can end: whether new flows wait again, and whether an answer
// given meanwhile is to be asked again.
TEST(ServiceGateTest, OnlyAServicesLossWithoutItsCleanStopHoldsFlowsAgain) {
    struct Case {
        const char* name;
        std::function<void(ServiceGate&)> end;
        bool holds;
    } const cases[] = {
        {"clean stop", [](ServiceGate& g) { g.Released(42); }, false},
        {"lost (crash)", [](ServiceGate& g) { g.Lost(42); }, true},
        {"clean stop, then its connection ends",
         [](ServiceGate& g) {
             g.Released(42);
             g.Lost(42);
         },
         false},
        {"lost (its connection ends)", [](ServiceGate& g) { g.Lost(42, 1); }, true},
        {"another process's connection ends", [](ServiceGate& g) { g.Lost(7); }, false},
        {"another connection of the process ends", [](ServiceGate& g) { g.Lost(42, 3); }, false},
        {"another process cannot release it", [](ServiceGate& g) { g.Released(7); }, false},
        {"lost, then taken up by a new service",
         [](ServiceGate& g) {
             g.Lost(42);
             g.TakenUp(43, 2);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceGate gate(60s);
        gate.TakenUp(42, 1);
        const ServiceGate::Ticket before = gate.Await();
        c.end(gate);
        EXPECT_EQ(gate.Holding(), c.holds);
        EXPECT_EQ(gate.LostSince(before), std::string(c.name).starts_with("lost"));
        if (c.holds) {
            auto await = AwaitAsync(gate);
            EXPECT_FALSE(ReturnsWithin(await, 200));
            gate.TakenUp(43, 2);
            ASSERT_TRUE(ReturnsWithin(await, 5000));
            EXPECT_FALSE(gate.LostSince(await.get()));
        }
    }
}

// With no service coming, flows go on once the grace has passed, since the start or since the
// loss; the host says so once per grace, however many flows waited.
TEST(ServiceGateTest, WaitingFlowsGoOnWhenTheGraceEndsAndItIsSaidOnce) {
    std::atomic<int> said{0};
    constexpr auto kGrace = 300ms;
    ServiceGate gate(kGrace, [&] { ++said; });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto from = std::chrono::steady_clock::now();
        auto first = AwaitAsync(gate);
        auto second = AwaitAsync(gate);
        ASSERT_TRUE(ReturnsWithin(first, 5000));
        ASSERT_TRUE(ReturnsWithin(second, 5000));
        EXPECT_GE(std::chrono::steady_clock::now() - from, kGrace - 50ms);
        EXPECT_EQ(said.load(), round + 1);
        EXPECT_FALSE(gate.Holding());
        (void)gate.Await();  // the grace is over: no wait, nothing said
        EXPECT_EQ(said.load(), round + 1);
        gate.TakenUp(42, 1);
        gate.Lost(42);  // a new grace
        EXPECT_TRUE(gate.Holding());
    }
}

TEST(ServiceGateTest, AStoppingHostLetsWaitingFlowsGo) {
    std::atomic<int> said{0};
    ServiceGate gate(60s, [&] { ++said; });
    auto await = AwaitAsync(gate);
    EXPECT_FALSE(ReturnsWithin(await, 100));
    gate.Stop();
    EXPECT_TRUE(ReturnsWithin(await, 5000));
    EXPECT_FALSE(gate.Holding());
    EXPECT_EQ(said.load(), 0);
}

}  // namespace

namespace {

// Whether the host asks about (or holds) users' new flows, as a waiter for its change sees it.
TEST(ServiceGateTest, AskingChangesOnlyWithACleanStopOrAGracesEndAndWakesItsWaiter) {
    ServiceGate gate(300ms);
    const auto far = [] { return ServiceGate::Clock::now() + 60s; };
    // From the start: asking (the gate holds).
    EXPECT_EQ(gate.AwaitAskingOtherThan(false, far()), true);
    // Taken up, then lost: asking throughout, so a waiter keeps waiting (until its own limit).
    gate.TakenUp(42, 1);
    EXPECT_TRUE(gate.Served());
    EXPECT_EQ(gate.AwaitAskingOtherThan(true, ServiceGate::Clock::now() + 50ms), true);
    // A clean stop wakes a waiter: no longer asking.
    auto released = std::async(std::launch::async, [&] {
        return gate.AwaitAskingOtherThan(true, ServiceGate::Clock::now() + 60s);
    });
    EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
    gate.Released(42);
    ASSERT_EQ(released.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(released.get(), false);
    EXPECT_FALSE(gate.Served());
    // A new service and its loss: asking again, and the grace's end (no call made) wakes a
    // waiter that began while the service served, with the answer that flows now go on unasked.
    gate.TakenUp(43, 2);
    EXPECT_EQ(gate.AwaitAskingOtherThan(false, far()), true);
    auto graced =
        std::async(std::launch::async, [&] { return gate.AwaitAskingOtherThan(true, far()); });
    EXPECT_EQ(graced.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(gate.Lost(43));
    const auto lost = ServiceGate::Clock::now();
    ASSERT_EQ(graced.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(graced.get(), false);
    EXPECT_GE(ServiceGate::Clock::now() - lost, 250ms);
    // Stopping wakes a waiter with nothing.
    auto stopped =
        std::async(std::launch::async, [&] { return gate.AwaitAskingOtherThan(false, far()); });
    EXPECT_EQ(stopped.wait_for(100ms), std::future_status::timeout);
    gate.Stop();
    ASSERT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(stopped.get(), std::nullopt);
}

}  // namespace
