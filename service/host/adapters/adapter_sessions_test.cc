/*
 * Drives AdapterSessions against a recording driver backend and compares driver calls, hook events
 * and log lines with exact expected lists. The fixture begins with adapter 3 known to the table
 * and provisioned but not bound, and ends by stopping the sessions and checking that the backend
 * saw no violations. Failures are scripted in the backend before the call that is to meet them.
 * Injected alerts and monitor records reach the hooks on the session's callback thread, so the
 * event and log lists are locked, and the race tests hold threads at chosen points through
 * callbacks.
 */
#include "service/host/adapters/adapter_sessions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"

namespace nfx::host {
namespace {

using std::chrono::milliseconds;

// Keeps what the sessions report as short texts in order of arrival, such as "bind 3". An alert
// without text keeps its trailing space ("alert 178 "), and expected lists must too. Calls may
// come from the test's thread, an unbind thread or a callback thread, hence the lock and the
// atomic frame count.
struct Hooks : SessionHooks {
    std::mutex lock;
    std::vector<std::string> events;
    std::atomic<int> frames{0};
    bool lsp_installed = false;
    std::function<void()> on_lsp_check;  // runs as the layered provider's presence is asked
    bool LspInstalled9x() override {
        if (on_lsp_check) on_lsp_check();
        return lsp_installed;
    }
    void Note(std::string text) {
        std::lock_guard guard(lock);
        events.push_back(std::move(text));
    }
    void NotifyBind(std::uint8_t n) override { Note("bind " + std::to_string(n)); }
    std::function<void(std::uint8_t)> on_unbind;  // runs after an unbind is noted
    // The callback runs after Note has released the lock: one test blocks in it, and another
    // thread's unbind must still be able to note its event meanwhile.
    void NotifyUnbind(std::uint8_t n) override {
        Note("unbind " + std::to_string(n));
        if (on_unbind) on_unbind(n);
    }
    void RaiseAdapterAlert(AdapterRecord&, std::uint8_t code, std::string_view text) override {
        Note("alert " + std::to_string(code) + " " + std::string(text));
    }
    // Fails the test when a callback is handed the record of another adapter than the alert names,
    // so injected alerts must carry the right number.
    void OnAlert(AdapterRecord& record, const NfxDriverAlert& alert) override {
        EXPECT_EQ(record.adapter_number, alert.adapter_number);
    }
    void OnMonitorFrame(AdapterRecord&, std::uint32_t, std::uint32_t,
                        std::span<const std::uint8_t>) override {
        ++frames;
    }
    std::vector<std::string> Events() {
        std::lock_guard guard(lock);
        return events;
    }
};

struct SessionsTest : ::testing::Test {
    platform::ScopedStateRoot root;
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
    std::mutex log_lock;
    std::vector<std::string> lines;
    std::function<void(const std::string&)>
        on_log;  // set under log_lock; runs after a line is kept
    // Declared after the lock, lines and hook that its log callback uses, so the table is
    // destroyed before them. The sessions object comes last because it holds references to the
    // table and the hooks.
    AdapterTable table{[this](std::string_view source, std::string_view function,
                              std::string_view level, const std::string& text) {
        const std::string line = std::string(source) + " " + std::string(function) + " " +
                                 std::string(level) + " " + text;
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard guard(log_lock);
            lines.push_back(line);
            // The hook is copied under the lock but called after its release. A hook may wait for
            // another thread's unbind, and that thread would block on log_lock at its next log
            // line if the lock were still held.
            hook = on_log;
        }
        if (hook) hook(line);
    }};
    Hooks hooks;
    std::unique_ptr<AdapterSessions> sessions;

    void SetOnLog(std::function<void(const std::string&)> hook) {
        std::lock_guard guard(log_lock);
        on_log = std::move(hook);
    }

    // The backend needs its adapter list before InitApplication, where the table learns it; tests
    // that change the list later call QueryDriverAdapterIds themselves. Calls are cleared last so
    // that a transcript begins with the test's own first call.
    void SetUp() override {
        ASSERT_TRUE(platform::SetPlatformProfile("xp"));
        backend.SetAdapterIds({3});
        ASSERT_EQ(table.InitApplication(false), 0u);
        sessions = std::make_unique<AdapterSessions>(table, hooks);
        Provision(3);
        backend.ClearCalls();
    }
    // Destroying the sessions joins their unbind threads before the violations are read, so a late
    // thread's calls count too. A test that resets the pointer must put a new object in its place,
    // since it is used here without a check.
    void TearDown() override {
        sessions->TerminateAllSessions();
        sessions.reset();
        EXPECT_TRUE(backend.Violations().empty()) << ::testing::PrintToString(backend.Violations());
        platform::ResetPlatformProfile();
    }
    // The parameters key is what makes an adapter provisioned. A status of 0 writes nothing, so a
    // Status value already stored stays rather than being cleared.
    static void Provision(std::uint8_t n, std::uint32_t status = 0) {
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, GetAdapterParametersKey(n),
                                   reg::Access::kReadWrite, key),
                  0u);
        if (status) {
            ASSERT_EQ(key.SetDword("Status", status), 0u);
        }
    }
    // Leaves the two address queries out of the transcript, so expected lists need not mention
    // them.
    std::vector<std::string> Calls() {
        return backend.Transcript({"getHardwareAddress", "QuerySnmpIPAddress"});
    }
};

// The one scripted failure is used up by the first start, so the second succeeds. In between,
// packet goes from 16 to 8 and meter from 61 to 31, while alert is already at its minimum of 16.
// From 0x8440 to 0xc040 the status loses bit 0x0400 and gains 0x4000. The alert is raised before
// the bind is notified.
TEST_F(SessionsTest, AFailedStartRetriesWithTheSmallestBuffers) {
    backend.ScriptResult("startSession", 0x5AA);
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    const std::vector<std::string> expected = {
        "setSessionLimit 1",
        "syncAdapterStatus #3 0x0400",
        "startSession #3 packet=16 alert=16 meter=61 -> 0x5aa",
        "startSession #3 packet=8 alert=16 meter=31",
        "getNFXServiceThreadId #3",
        "setAdapterDataSet #3 addresses=0 status=0x8440",
        "subscribeNFXEvents #3",
        "setAdapterDataSet #3 addresses=0 status=0xc040",
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(hooks.Events(),
              (std::vector<std::string>{"alert 211 Automatic resource reduction", "bind 3"}));
    const AdapterPtr record = table.GetAdapterById(3);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->session_active);
    EXPECT_TRUE(record->status & kStatusReducedBuffers);
}

// Both tries fail and there is no third. stopSession still runs and answers 0x208 without being
// scripted to. The bind is notified although NfxBindAdapter returns an error, and the record stays
// in the table with its stopped bit set.
TEST_F(SessionsTest, TwoFailedStartsEndTheSessionInModeOne) {
    backend.ScriptResult("startSession", 0x5AA);
    backend.ScriptResult("startSession", 0x5AA);
    EXPECT_EQ(sessions->NfxBindAdapter(3), kResultSessionStartFailed);
    const std::vector<std::string> expected = {
        "setSessionLimit 1",
        "syncAdapterStatus #3 0x0400",
        "startSession #3 packet=16 alert=16 meter=61 -> 0x5aa",
        "startSession #3 packet=8 alert=16 meter=31 -> 0x5aa",
        "syncAdapterStatus #3 0x2440",
        "stopSession #3 -> 0x208",
        "syncAdapterStatus #3 0x2840",
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(hooks.Events(),
              (std::vector<std::string>{"alert 210 Insufficient system resources", "bind 3"}));
    const AdapterPtr record = table.GetAdapterById(3);
    EXPECT_TRUE(record->status & kStatusStopped);
    EXPECT_FALSE(record->session_active);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("Failed to stop session"), std::string::npos) << "0x208 is silent";
    }
}

// The order matters: filters are purged and the status is synced while the session is open, events
// are unsubscribed before stopSession, and the adapter is released last. The adapter also leaves
// the driver's list, so the racing test below queries that list again before each bind.
TEST_F(SessionsTest, AnUnbindEndsTheSessionAndReleasesTheAdapter) {
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    backend.ClearCalls();
    sessions->UnbindAdapter(table.GetAdapterById(3));
    const std::vector<std::string> expected = {
        "purgeFilters #3",         "syncAdapterStatus #3 0xe000",
        "unsubscribeNFXEvents #3", "sendNFXServiceShutdown #3",
        "stopSession #3",          "releaseAdapter #3",
    };
    EXPECT_EQ(Calls(), expected);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_FALSE(table.IsDriverAdapter(3));
}

// A stored running bit is what a service leaves behind when it never ended its session. The first
// start reports it; the second, after an orderly stop, must not. That second start goes through
// BeginSessionThreads, which notifies no bind, so "bind 3" appears once too.
TEST_F(SessionsTest, AStatusLeftRunningByACrashRaisesAlert178Once) {
    Provision(3, kStatusRunning | kStatusCreated);
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    sessions->TerminateSessionThreads(*table.GetAdapterById(3), EndMode::kServiceStop);
    ASSERT_EQ(sessions->BeginSessionThreads(*table.GetAdapterById(3)), 0u);
    EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"alert 178 ", "bind 3"}));
}

// A restarted service makes its records from the driver's list; the first session of each must
// still start with the adapter's stored buffer sizes and see a session the last run left running.
TEST_F(SessionsTest, TheServiceStartReadsTheStoredStatusAndBuffersOfEachAdapter) {
    Provision(3, kStatusRunning | kStatusCreated);
    {
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, GetAdapterParametersKey(3),
                                 reg::Access::kReadWrite, key),
                  0u);
        // The three values pass the read rules unchanged: 48 lies in 8 to 128, 64 in 16 to 128,
        // and 541 is 30 * 18 + 1. They differ from the defaults 16, 16 and 61, so a start that
        // ignored the registry would show.
        ASSERT_EQ(key.SetDword("MaxPacketBufferSize", 48), 0u);
        ASSERT_EQ(key.SetDword("MaxAlertBufferSize", 64), 0u);
        ASSERT_EQ(key.SetDword("MaxMeterBufferSize", 541), 0u);
    }
    // The driver's adapter as discovery finds it on Windows XP: virtual adapter 3 over a real
    // Ethernet adapter.
    const std::string kClass =
        "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
    const auto set = [](const std::string& path, const char* name, const std::string& text) {
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString(name, text), 0u);
    };
    const std::string entry =
        "SYSTEM\\CurrentControlSet\\Services\\nfximxps\\Parameters\\Adapters\\3";
    set(entry, "ZTName", "velmora");
    set(entry, "TrappedAdapterInstance", "0001");
    {
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, entry, reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("InstanceNumber", 3), 0u);
    }
    set(kClass + "\\0003", "MatchingDeviceId", "ZT_Velmora_BrambleMP");
    set(kClass + "\\0001", "DriverDesc", "Gigabit Ethernet");
    // The records made anew, as at the service's start.
    table.DeinitApplication();
    // Discovery runs here, so the registry entries above must exist by now. The start that follows
    // involves no bind, which is why the alert is the only event expected.
    ASSERT_EQ(table.InitApplication(false), 0u);
    backend.ClearCalls();
    sessions->StartSessionThreads();
    const std::vector<std::string> calls = Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "startSession #3 packet=48 alert=64 meter=541"),
              calls.end())
        << ::testing::PrintToString(calls);
    EXPECT_EQ(hooks.Events(), (std::vector<std::string>{"alert 178 "}));
    const AdapterPtr record = table.GetAdapterById(3);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->session_active);
}

// Lengths 60 and 2,046 are delivered, the latter being the largest allowed. Dropped are -1, 2,047,
// 61 with only 60 bytes behind the header, and a record of 10 bytes in all, which makes the count
// 4.
TEST_F(SessionsTest, MonitorRecordsWithBadLengthsAreDroppedAndCounted) {
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    const auto record = [](std::int32_t length, std::size_t delivered) {
        std::vector<std::uint8_t> bytes(NFX_MONITOR_HEADER_SIZE + delivered, 0);
        bytes[0] = 3;
        std::memcpy(&bytes[NFX_MONITOR_LENGTH_OFFSET], &length, 4);
        return bytes;
    };
    ASSERT_TRUE(backend.InjectMonitorRecord(3, record(60, 60)));
    ASSERT_TRUE(backend.InjectMonitorRecord(3, record(2046, 2046)));
    ASSERT_TRUE(backend.InjectMonitorRecord(3, record(-1, 60)));
    ASSERT_TRUE(backend.InjectMonitorRecord(3, record(2047, 2047)));
    ASSERT_TRUE(backend.InjectMonitorRecord(3, record(61, 60)));
    ASSERT_TRUE(backend.InjectMonitorRecord(3, std::vector<std::uint8_t>(10, 3)));
    // Frames arrive on the callback thread, so the counts are compared only after the backend has
    // delivered what was injected.
    ASSERT_TRUE(backend.WaitDelivered(3, milliseconds(platform::ScaleTimeout(10000))));
    EXPECT_EQ(hooks.frames, 2);
    EXPECT_EQ(sessions->dropped_frames(), 4u);
}

TEST_F(SessionsTest, AnUnbindRacingAlert209AndCallbacksFreesNothingInUse) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        // The unbind of the round before released the adapter, so the backend must offer it and
        // the table learn it again before the bind.
        backend.SetAdapterIds({3});
        ASSERT_TRUE(table.QueryDriverAdapterIds());
        ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
        NfxDriverAlert alert{};
        alert.adapter_number = 3;
        alert.code = 17;
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(backend.InjectAlert(3, alert));
        alert.code = 209;
        ASSERT_TRUE(backend.InjectAlert(3, alert));
        alert.code = 17;
        // The unbind that 209 starts may already have ended the session, so these injections may
        // be refused and their result is ignored.
        for (int i = 0; i < 50; ++i) (void)backend.InjectAlert(3, alert);
        std::thread configuration([&] { (void)sessions->NfxUnbindAdapter(3); });
        configuration.join();
        sessions.reset();  // joins the unbind thread of alert 209
        sessions = std::make_unique<AdapterSessions>(table, hooks);
        EXPECT_EQ(table.count(), 0u);
        EXPECT_FALSE(backend.SessionOpen(3));
    }
}

// The driver's unbind has looked up the record when alert 209's unbind claims it, and that one
// looks at the session only after the driver's unbind returned: the adapter is unbound once, by
// the unbind that claimed it, and nothing waits for a session the other released.
TEST_F(SessionsTest, TheDriversUnbindAndAlert209sRunOnceWhicheverClaimsTheRecord) {
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    sessions->set_unbind_wait(milliseconds(platform::ScaleTimeout(2000)));
    const auto test_thread = std::this_thread::get_id();
    std::atomic<bool> claimed{false};
    std::atomic<bool> resume{false};
    const auto wait_for = [](const std::atomic<bool>& flag) {
        return kobj::testing::WaitUntil([&] { return flag.load(); },
                                        static_cast<int>(platform::ScaleTimeout(10000)));
    };
    hooks.on_unbind = [&](std::uint8_t) {
        // Only alert 209's unbind is held. Holding the test's own thread would stall it until the
        // timeout, since it is the one that sets resume.
        if (std::this_thread::get_id() == test_thread) return;
        claimed = true;  // alert 209's unbind has the record
        (void)wait_for(resume);
    };
    // The log line marks the moment when the driver's unbind is under way but has not yet claimed
    // the record. Returning only once the other unbind has claimed it makes the order certain
    // instead of a matter of timing.
    SetOnLog([&](const std::string& line) {
        if (line != "Iface NfxUnbindAdapter I Unbind adapter #3") return;
        NfxDriverAlert alert{};
        alert.adapter_number = 3;
        alert.code = 209;
        EXPECT_TRUE(backend.InjectAlert(3, alert));
        EXPECT_TRUE(wait_for(claimed)) << "alert 209 started no unbind";
    });
    EXPECT_EQ(sessions->NfxUnbindAdapter(3), 0u);
    // Both callbacks capture locals of this test by reference and must be gone before those are.
    // on_unbind can be cleared only after the reset below has joined the thread that may still be
    // inside it.
    SetOnLog(nullptr);
    resume = true;
    sessions.reset();  // joins the unbind thread of alert 209
    hooks.on_unbind = nullptr;
    sessions = std::make_unique<AdapterSessions>(table, hooks);
    EXPECT_EQ(table.count(), 0u);
    EXPECT_FALSE(backend.SessionOpen(3));
    std::lock_guard guard(log_lock);
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("no session to end"), std::string::npos) << line;
    }
}

// A start that fails with 1 is tried twice, as with 0x5AA, before the bind reports
// kResultSessionStartFailed. The local pointer keeps the record alive while the unbind takes it
// out of the table.
TEST_F(SessionsTest, AnUnbindOfASessionThatNeverStartsWaitsOnlyItsBound) {
    backend.ScriptResult("startSession", 1);
    backend.ScriptResult("startSession", 1);
    ASSERT_EQ(sessions->NfxBindAdapter(3), kResultSessionStartFailed);
    const AdapterPtr record = table.GetAdapterById(3);
    sessions->set_unbind_wait(milliseconds(50));
    sessions->UnbindAdapter(record);  // status shows the session stopped: no wait at all
    EXPECT_EQ(table.count(), 0u);
}

// Ending all sessions keeps the records, unlike an unbind, so the handle can still be read and
// must be 0. TearDown ends them a second time, so the call has to bear repetition.
TEST_F(SessionsTest, NoCallbackAfterTheServiceStops) {
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    sessions->TerminateAllSessions();
    NfxDriverAlert alert{};
    EXPECT_FALSE(backend.InjectAlert(3, alert));
    EXPECT_EQ(table.GetAdapterById(3)->session.driver_handle, 0u);
}

// Application filters resume only once application control is ready, and only where they can
// run: on the NT family, or on Windows 9x with the layered provider installed. Only adapters
// with an open session are switched (adapter 4 is not provisioned, 5 failed to start).
TEST_F(SessionsTest, ApplicationFiltersResumeWhenReadyOnTheRightPlatforms) {
    struct Case {
        const char* profile;
        bool lsp_installed;
        bool ready;  // NfxLSPReady, else a bare NfxResumeApplicationFilters
        bool resumed;
    } const cases[] = {
        {"xp", false, true, true},     {"w2k", false, true, true},  {"nt4", false, true, true},
        {"win98", false, true, false}, {"win98", true, true, true}, {"win95", true, true, true},
        {"winme", false, true, false}, {"xp", false, false, false}, {"win98", true, false, false},
    };
    backend.SetAdapterIds({3, 4, 5});
    ASSERT_TRUE(table.QueryDriverAdapterIds());
    Provision(5);
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    ASSERT_EQ(sessions->NfxBindAdapter(4), 0u);
    backend.ScriptResult("startSession", 1, 5);
    backend.ScriptResult("startSession", 1, 5);
    ASSERT_EQ(sessions->NfxBindAdapter(5), kResultSessionStartFailed);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + (c.lsp_installed ? " provider" : "") +
                     (c.ready ? " ready" : " resume"));
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        hooks.lsp_installed = c.lsp_installed;
        // Clears the ready flag an earlier case may have set, so that a bare resume starts
        // unready. The halt's own driver call and log line are discarded right after.
        sessions->NfxLSPHalt();
        backend.ClearCalls();
        lines.clear();
        if (c.ready) {
            sessions->NfxLSPReady();
        } else {
            sessions->NfxResumeApplicationFilters();
        }
        EXPECT_EQ(Calls(), c.resumed ? std::vector<std::string>{"resumeApplicationFilters #3"}
                                     : std::vector<std::string>{});
        EXPECT_EQ(lines, c.ready ? std::vector<std::string>{"apfilter NfxLSPReady I LSP ready"}
                                 : std::vector<std::string>{});
        EXPECT_EQ(sessions->lsp_ready(), c.ready);
    }
}

// Each result is scripted for one call: the failed resume is followed by a disable that works and
// one that fails. A driver error stops neither switch, as the flag still changes and the LSP line
// follows the error line. The second halt calls the driver again although the flag was already
// clear.
TEST_F(SessionsTest, HaltDisablesApplicationFiltersAndFailuresAreLogged) {
    backend.SetAdapterIds({3, 4});
    ASSERT_TRUE(table.QueryDriverAdapterIds());
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    ASSERT_EQ(sessions->NfxBindAdapter(4), 0u);  // not provisioned: no session
    backend.ClearCalls();
    lines.clear();
    backend.ScriptResult("resumeApplicationFilters", 0x1F);
    sessions->NfxLSPReady();
    sessions->NfxLSPHalt();
    backend.ScriptResult("disableApplicationFilters", 0x1F);
    sessions->NfxLSPHalt();
    sessions->NfxResumeApplicationFilters();  // halted: nothing to resume
    EXPECT_FALSE(sessions->lsp_ready());
    EXPECT_EQ(Calls(), (std::vector<std::string>{"resumeApplicationFilters #3 -> 0x1f",
                                                 "disableApplicationFilters #3",
                                                 "disableApplicationFilters #3 -> 0x1f"}));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "apfilter NfxResumeApplicationFilters E Failed to resume application "
                         "filters for adapter #3",
                         "apfilter NfxLSPReady I LSP ready",
                         "apfilter NfxLSPHalt I LSP halted",
                         "apfilter NfxDisableApplicationFilters E Failed to disable application "
                         "filters for adapter #3",
                         "apfilter NfxLSPHalt I LSP halted",
                     }));
}

// Shut-down's halt may land while application control reports ready, after the ready flag was
// set and looked at: the resume that follows must not undo the halt.
TEST_F(SessionsTest, AHaltAfterTheReadyCheckIsNotUndoneByTheResume) {
    ASSERT_EQ(sessions->NfxBindAdapter(3), 0u);
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    hooks.lsp_installed = true;
    bool halted = false;
    // Windows 98 makes the resume ask for the provider, which gives the test its place to step in.
    // The halt runs on another thread and is joined here, so the question must be asked without
    // filters_lock_ held; otherwise the halt would wait for that lock and the join would never
    // return.
    hooks.on_lsp_check = [&] {
        if (std::exchange(halted, true)) return;
        std::thread([&] { sessions->NfxLSPHalt(); }).join();  // the work thread's shut-down
    };
    backend.ClearCalls();
    sessions->NfxLSPReady();
    EXPECT_FALSE(sessions->lsp_ready());
    EXPECT_EQ(Calls(), std::vector<std::string>{"disableApplicationFilters #3"});
}

}  // namespace
}  // namespace nfx::host
