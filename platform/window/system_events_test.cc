// logind's signals on a private message bus (a dbus-daemon of the test's own, a connection that
// owns logind's name, one that does not) reach the listener as system events; the signals of
// anyone else do not.
#include "platform/window/system_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/window/testing/private_bus.h"

namespace nfx::window {
namespace {

using testing::BusClient;
using testing::PrivateBus;

using Kind = SystemEvent::Kind;

// Messages and wparams are compared as parallel vectors, so order and pairing both count: a
// suspend must give two power broadcasts, the query first. The wparam 1 of the end-session message
// says that the session really ends.
TEST(SystemEvents, PowerAndShutdownBecomeTheSystemsMessages) {
    struct Case {
        Kind kind;
        std::vector<std::uint32_t> messages;
        std::vector<std::uintptr_t> wparams;
    } const cases[] = {
        {Kind::kSuspend, {kWmPowerBroadcast, kWmPowerBroadcast}, {kPbtQuerySuspend, kPbtSuspend}},
        {Kind::kResume, {kWmPowerBroadcast}, {kPbtResumeAutomatic}},
        {Kind::kShutdown, {kWmQueryEndSession, kWmEndSession}, {0, 1}},
        {Kind::kShutdownCancelled, {}, {}},
        {Kind::kSessionNew, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        std::vector<std::uint32_t> messages;
        std::vector<std::uintptr_t> wparams;
        for (const Message& m : SystemEventMessages({c.kind, ""})) {
            messages.push_back(m.message);
            wparams.push_back(m.wparam);
            EXPECT_EQ(m.lparam, 0) << "a shutdown, not a log-off";
        }
        EXPECT_EQ(messages, c.messages);
        EXPECT_EQ(wparams, c.wparams);
    }
}

// The socket does not exist, so Start fails at opening the connection; no daemon is needed for
// this case.
TEST(SystemEvents, NoBusIsReportedAndNothingRuns) {
    LogindEvents events;
    std::string error;
    EXPECT_FALSE(events.Start(
        "unix:path=/nonexistent/nfx_bus", [](const SystemEvent&) {}, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(events.running());
}

TEST(SystemEvents, OnlyLogindsSignalsOnAPrivateBus) {
    if (std::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "no dbus-daemon";
    PrivateBus bus;
    ASSERT_TRUE(bus.up());

    std::mutex lock;  // guards seen
    std::condition_variable changed;
    std::vector<SystemEvent> seen;
    // Declared after lock, changed and seen, so on an early return from a failed assertion it is
    // destroyed first and its listener stops while they still exist.
    LogindEvents events;
    std::string error;
    ASSERT_TRUE(events.Start(
        bus.address(),
        [&](const SystemEvent& e) {
            std::lock_guard guard(lock);
            seen.push_back(e);
            changed.notify_all();
        },
        error))
        << error;

    // Before logind runs, and from a client that does not own its name (broadcast, and sent to
    // each connection directly): nothing counts.
    BusClient impostor(bus.address());
    ASSERT_TRUE(impostor.ok());
    const dbus_bool_t yes = TRUE;
    const dbus_bool_t no = FALSE;
    impostor.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &yes);
    BusClient logind(bus.address());
    ASSERT_TRUE(logind.ok());
    // The name is taken after Start found it unowned, so the events expected below also depend on
    // the listener following the change of owner.
    ASSERT_TRUE(logind.Own("org.freedesktop.login1"));
    // Now the name has an owner, so comparing the sender is what must reject this signal, not the
    // empty owner.
    impostor.Signal("PrepareForShutdown", DBUS_TYPE_BOOLEAN, &yes);
    // Direct messages bypass the match rules, which leaves the listener's own sender check to drop
    // them.
    for (const std::string& name : impostor.OtherConnections()) {
        impostor.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &yes, name.c_str());
    }
    impostor.RoundTrip();

    const char* id = "c7";
    const char* wrong = "yes";
    // A string where a boolean is expected makes reading the arguments fail. Were it counted, an
    // extra kind would show in the comparison below.
    logind.Signal("PrepareForSleep", DBUS_TYPE_STRING, &wrong);  // wrong argument: ignored
    logind.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &yes);
    logind.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &no);
    logind.Signal("PrepareForShutdown", DBUS_TYPE_BOOLEAN, &yes);
    logind.Signal("PrepareForShutdown", DBUS_TYPE_BOOLEAN, &no);
    logind.Signal("SessionNew", DBUS_TYPE_STRING, &id, nullptr,
                  "/org/freedesktop/login1/session/c7");
    logind.Signal("SessionRemoved", DBUS_TYPE_STRING, &id, nullptr,
                  "/org/freedesktop/login1/session/c7");
    logind.RoundTrip();
    {
        std::unique_lock guard(lock);
        // The predicate also covers events that arrived before the wait. On a time-out the test
        // goes on and fails at the comparisons instead of hanging.
        changed.wait_for(guard, std::chrono::milliseconds(platform::ScaleTimeout(10000)),
                         [&] { return seen.size() >= 6; });
    }
    // Once Stop has joined the listener, the handler cannot run, so seen is read below without the
    // lock.
    events.Stop();
    std::vector<Kind> kinds;
    for (const SystemEvent& e : seen) kinds.push_back(e.kind);
    // The whole list is compared, so a signal wrongly taken from the impostor would fail it as an
    // extra entry.
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::kSuspend, Kind::kResume, Kind::kShutdown,
                                        Kind::kShutdownCancelled, Kind::kSessionNew,
                                        Kind::kSessionRemoved}));
    // Ends the test before the indexing below could run past a shorter list.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[4].session_id, "c7");
    EXPECT_EQ(seen[5].session_id, "c7");
}

}  // namespace
}  // namespace nfx::window
