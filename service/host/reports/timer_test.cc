// The timer task on an injected clock: time windows switch a user's filters in the packet filter
// engine at their boundaries, a new user and a full recording post their commands, the daily
// archive moves earlier days' report streams (listed by olefile), and the reports program starts
// at its local time in winter and in summer, as the logged-on user.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/trace_log.h"
#include "drivers/vxd/host/testing/engine_fixture.h"
#include "drivers/vxd/vxd.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/registry/registry.h"
#include "service/engine/adapter_table.h"
#include "service/engine/command_channel.h"
#include "service/engine/dispatcher/dispatcher.h"
#include "service/engine/dispatcher/testing/fake_adapters.h"
#include "service/engine/engine.h"
#include "service/engine/loader/schedule_table.h"
#include "service/engine/named_objects.h"
#include "service/engine/timer_srv/timer_srv.h"
#include "service/host/reports/report_archive.h"
#include "service/host/reports/reports_test_fixture.h"
#include "service/host/reports/timer_host.h"
#include "storage/records/adapter_group.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/records/testing/memory_stream_store.h"
#include "storage/records/user_record.h"
#include "storage/storage_manager.h"
#include "storage/testing/home_folder.h"

namespace nfx {
namespace {

using engine::TimerServices;
using engine::TimerSrv;

constexpr std::int64_t kDay = 86'400;
// 2026-03-09 00:00:00 UTC, a Monday.
constexpr std::int64_t kMonday = 1'773'014'400;

// TZ for the life of the object.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

bool WaitFor(const std::function<bool()>& condition) {
    return kobj::testing::WaitUntil(condition,
                                    static_cast<int>(platform::ScaleTimeout(20000) + 5000));
}

// The time-out scale of the tests that run an engine: the timer ticks every 120 ms.
constexpr double kEngineTimeoutScale = 0.002;

// What an engine needs before it starts: a timer tick every 120 ms, a trace file in the state
// root, and the stored test configuration.
void PrepareEngine(const std::string& root, storage::testing::MemoryStreamStore& store) {
    platform::SetTimeoutScale(kEngineTimeoutScale);
    common::ResetTraceLogForTesting();
    common::InitTraceLog(root + "/engine.log", 0xF, 10'000'000);
    storage::SetStreamStore(&store);
    ASSERT_EQ(
        storage::testconfig::WriteTestConfiguration(storage::testconfig::BuildTestConfiguration()),
        0u);
}

// Stops the engine within its own stop wait, not the tests' scaled one (a few ms, which a task
// still shutting down on a loaded machine outlasts: it would go on using what the test then
// destroys); every task ended.
void StopEngine(engine::EngineThread& engine) {
    platform::SetTimeoutScale(0);
    (void)engine.Stop();
    platform::SetTimeoutScale(kEngineTimeoutScale);
    EXPECT_TRUE(engine.tasks_stopped()) << "every engine task ended";
}

// ---- time windows, through the engine's command channel into the packet filter engine

// The engine thread with its real dispatcher over the stored test configuration, the driver
// library's recording back end as the driver, and the timer task; what the driver was sent is
// played into the packet filter engine of adapter 0, whose rule states the test reads.
class TimeWindowTest : public vxd::testing::EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        PrepareEngine(root_.path(), store_);
        backend_.SetFilterTableModel(true);
        ASSERT_EQ(sessions_.Open({1, 2, 3}, adapters_), 0u);
    }
    void TearDown() override {
        if (engine_.running()) StopEngine(engine_);
        if (HasFailure()) std::cout << ReadFile(root_.path() + "/engine.log");
        sessions_.Close();
        storage::SetStreamStore(nullptr);
        (void)engine::Factory::Instance().Cleanup(true);
        common::ResetTraceLogForTesting();
        platform::SetTimeoutScale(0);
    }
    void StartEngine() {
        engine::EngineOptions options;
        options.handlers = &dispatcher_;
        options.logged_on_user = [] { return std::string("alice"); };
        options.tasks = engine::DefaultEngineTasks(dispatcher_);
        for (engine::TaskDefinition& task : options.tasks) {
            if (task.name != "TimerSrv") continue;
            TimerServices services;
            services.logged_on_user = [] { return std::string("alice"); };
            task = engine::TimerSrvTask(std::move(services));
        }
        ASSERT_EQ(engine_.Start(std::move(options)), 0u);
        engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
        ASSERT_TRUE(WaitFor([&block] { return block.CompletedSequence().load() >= 2; }));
    }
    // Plays the calls for adapter 1 that the driver has not seen yet into the engine's adapter 0.
    void Replay() {
        const std::vector<nfxsdk::RecordedCall> calls = backend_.Calls();
        for (; replayed_ < calls.size(); ++replayed_) {
            const nfxsdk::RecordedCall& call = calls[replayed_];
            if (call.adapter != 1 || call.result != 0) continue;
            std::vector<std::uint8_t> bytes = call.bytes;
            const auto length = static_cast<std::uint32_t>(bytes.size());
            if (call.name == "setFilterList") {
                bytes[0] = 0;
                ASSERT_EQ(VxdRules_Import(bytes.data(), length, 7, 8), VXD_OK);
            } else if (call.name == "setFilter") {
                ASSERT_EQ(VxdRules_Add(bytes.data(), length, 7, 8), VXD_OK);
            } else if (call.name == "editFilter") {
                ASSERT_EQ(VxdRules_Edit(bytes.data(), length, 7, 8), VXD_OK);
            } else if (call.name == "deleteFilter") {
                const auto id = static_cast<std::uint32_t>(std::stoul(call.arguments, nullptr, 16));
                ASSERT_EQ(VxdRules_ByIdOp(0, id, VXD_OP_DELETE, 7, 8), VXD_OK);
            }
        }
    }
    // The engine's states of the time-window filters (255: not in the engine).
    std::vector<std::uint8_t> WindowStates(const std::vector<std::uint32_t>& ids) {
        Replay();
        std::vector<std::uint8_t> states;
        for (const std::uint32_t id : ids) {
            std::uint8_t state = VxdRules_GetState(0, 0, id);
            if (state == 255) state = VxdRules_GetState(0, 1, id);
            states.push_back(state);
        }
        return states;
    }
    // Three of the timer's ticks (best effort: a loaded machine may run fewer).
    static void ThreeTicks() {
        (void)kobj::testing::WaitUntil([] { return false; },
                                       static_cast<int>(platform::ScaleTimeout(180000)));
    }

    ScopedTimeZone zone_{"UTC0"};
    platform::ScopedStateRoot root_;
    storage::testing::MemoryStreamStore store_;
    nfxsdk::RecordingBackend backend_;
    nfxsdk::ScopedBackend installed_{backend_};
    engine::testing::FakeAdapters adapters_;
    engine::testing::DriverSessions sessions_;
    engine::ConfigDispatcher dispatcher_{
        engine::DispatchServices{&adapters_, nullptr, nullptr, nullptr,
                                 [] { return std::string("alice"); },
                                 std::string(storage::kTrustFile)},
        nullptr};
    engine::EngineThread engine_;
    std::size_t replayed_ = 0;
};

TEST_F(TimeWindowTest, WindowsSwitchTheUsersFiltersInTheEngineAtTheirBoundaries) {
    // alice may use the Internet on weekdays from 08:00 through 17:30.
    clock_.SetUnixTimeMs((kMonday + 7 * 3600 + 59 * 60) * 1000);
    StartEngine();
    const std::vector<std::uint32_t> ids = engine::ProcessScheduleTable().RuleIds(1, 1001);
    ASSERT_FALSE(ids.empty());
    const auto all = [&ids](std::uint8_t state) {
        return std::vector<std::uint8_t>(ids.size(), state);
    };
    // Outside the window the filters block (1); inside they are suspended (2).
    EXPECT_EQ(WindowStates(ids), all(1));

    struct Step {
        const char* name;
        std::int64_t seconds_into_monday;
        std::uint8_t state;
    } steps[] = {
        {"the window opens at 08:00", 8 * 3600, 2},
        {"17:30 is still inside", 17 * 3600 + 30 * 60 + 59, 2},
        {"17:31 is outside", 17 * 3600 + 31 * 60, 1},
        {"Tuesday 08:00 opens it again", kDay + 8 * 3600, 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const bool change = WindowStates(ids) != all(step.state);
        clock_.SetUnixTimeMs((kMonday + step.seconds_into_monday) * 1000);
        if (change) {
            EXPECT_TRUE(WaitFor([&] { return WindowStates(ids) == all(step.state); }));
        } else {
            ThreeTicks();
        }
        EXPECT_EQ(WindowStates(ids), all(step.state));
    }
}

// ---- new user and full recording, through the command channel to a recording handler set

class RecordingHandlers final : public engine::CommandHandlers {
public:
    engine::ResultCode Dispatch(std::uint32_t code, std::uint32_t parameter) override {
        if (code == engine::kCmdLoggedOnUserChanged || code == engine::kCmdSystemConfiguration) {
            engine::SetActiveUser(1, parameter == 0 ? engine::kDefaultUser : parameter);
        }
        // The posted record stays in the block until the command is answered.
        const std::uint32_t group =
            engine::Factory::Instance().GetSharedBlock().ReadCommand().adapter_group;
        std::lock_guard guard(lock);
        dispatched.emplace_back(code, parameter);
        groups.push_back(group);
        return 0;
    }
    // The adapter groups of the dispatched commands with that code and parameter, in order.
    std::vector<std::uint32_t> GroupsOf(std::uint32_t code, std::uint32_t parameter) {
        std::lock_guard guard(lock);
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < dispatched.size(); ++i) {
            if (dispatched[i] == std::pair{code, parameter}) out.push_back(groups[i]);
        }
        return out;
    }
    std::size_t Count(std::uint32_t code, std::optional<std::uint32_t> parameter = {}) {
        std::lock_guard guard(lock);
        return static_cast<std::size_t>(
            std::count_if(dispatched.begin(), dispatched.end(), [&](const auto& d) {
                return d.first == code && (!parameter || d.second == *parameter);
            }));
    }
    std::mutex lock;  // guards dispatched and groups
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dispatched;
    std::vector<std::uint32_t> groups;
};

class TimerEventsTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrepareEngine(root_.path(), store_);
        ASSERT_EQ(kobj::Event::Create("", true, false, nullptr, *user_changed_), 0u);
        ASSERT_EQ(kobj::Event::Create("", true, false, nullptr, *monitor_suspend_), 0u);
    }
    void TearDown() override {
        if (engine_.running()) StopEngine(engine_);
        storage::SetStreamStore(nullptr);
        (void)engine::Factory::Instance().Cleanup(true);
        if (HasFailure()) std::cout << ReadFile(root_.path() + "/engine.log");
        common::ResetTraceLogForTesting();
        platform::SetTimeoutScale(0);
    }
    std::string LoggedOn() {
        std::lock_guard guard(lock_);
        return logged_on_;
    }
    // The engine's options, its timer task on this fixture's logon event and user; `adjust`
    // changes the timer's services before its task is made.
    engine::EngineOptions TimerOptions(const std::function<void(TimerServices&)>& adjust = {}) {
        engine::EngineOptions options;
        options.handlers = &handlers_;
        options.logged_on_user = [this] { return LoggedOn(); };
        options.tasks = engine::DefaultEngineTasks(handlers_);
        for (engine::TaskDefinition& task : options.tasks) {
            if (task.name != "TimerSrv") continue;
            TimerServices services;
            services.user_changed = user_changed_;
            services.logged_on_user = [this] { return LoggedOn(); };
            if (adjust) adjust(services);
            task = engine::TimerSrvTask(std::move(services));
        }
        return options;
    }

    platform::ScopedStateRoot root_;
    storage::testing::MemoryStreamStore store_;
    RecordingHandlers handlers_;
    std::shared_ptr<kobj::Event> user_changed_ = std::make_shared<kobj::Event>();
    std::shared_ptr<kobj::Event> monitor_suspend_ = std::make_shared<kobj::Event>();
    std::mutex lock_;  // guards logged_on_
    std::string logged_on_;
    std::atomic<bool> recording_full_{false};
    engine::EngineThread engine_;
};

TEST_F(TimerEventsTest, NewUserAndFullRecordingPostTheirCommands) {
    engine::EngineOptions options = TimerOptions([this](TimerServices& services) {
        services.monitor_suspend = monitor_suspend_;
        services.recording_full = [this] { return recording_full_.load(); };
    });
    ASSERT_EQ(engine_.Start(std::move(options)), 0u);
    engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(WaitFor([&block] { return block.CompletedSequence().load() >= 2; }));
    EXPECT_EQ(engine::GetActiveUserWord(), engine::kDefaultUser);

    // alice logs on: her policy is posted for adapter group 1.
    {
        std::lock_guard guard(lock_);
        logged_on_ = "WORKGROUP\\alice";
    }
    ASSERT_EQ(user_changed_->Set(), 0u);
    ASSERT_TRUE(
        WaitFor([&] { return handlers_.Count(engine::kCmdLoggedOnUserChanged, 1001) == 1; }));
    EXPECT_EQ(engine::GetActiveUserWord(), 1001u);
    // The timer's own check at its start may have raced the start-up command: counted from here.
    const std::size_t default_posts = handlers_.Count(engine::kCmdLoggedOnUserChanged, 1000);
    // Read as the command was dispatched: the timer's own start-up check may post after it.
    EXPECT_EQ(handlers_.GroupsOf(engine::kCmdLoggedOnUserChanged, 1001),
              std::vector<std::uint32_t>{1u});
    ASSERT_TRUE(WaitFor([&] { return !user_changed_->WaitFor(0); })) << "the timer clears it";

    // The same user again, and a change while the engine is suspended, post nothing.
    ASSERT_EQ(user_changed_->Set(), 0u);
    ASSERT_TRUE(WaitFor([&] { return !user_changed_->WaitFor(0); }));
    ASSERT_EQ(engine::PostConfig(0, engine::kAllInstances, 0, engine::kCmdDisableAdapter), 0u);
    ASSERT_TRUE(engine::EngineSuspended());
    {
        std::lock_guard guard(lock_);
        logged_on_ = "nobody-known";
    }
    ASSERT_EQ(user_changed_->Set(), 0u);
    ASSERT_TRUE(WaitFor([&] { return !user_changed_->WaitFor(0); }));
    EXPECT_EQ(handlers_.Count(engine::kCmdLoggedOnUserChanged, 1001), 1u);
    EXPECT_EQ(handlers_.Count(engine::kCmdLoggedOnUserChanged, 1000), default_posts);
    ASSERT_EQ(engine::PostConfig(0, engine::kAllInstances, 0, engine::kCmdEnableAdapter), 0u);

    // A full recording: recording stops, the block says so and the console is told.
    kobj::Event changed;
    ASSERT_EQ(kobj::Event::Open(common::GlobalObjectName(engine::kConfigChangedEventName),
                                kobj::kSynchronize | kobj::kModifyState, changed),
              0u);
    (void)changed.Reset();
    ASSERT_EQ(monitor_suspend_->Set(), 0u);
    ASSERT_TRUE(WaitFor([&] { return !monitor_suspend_->WaitFor(0); }));
    EXPECT_EQ(handlers_.Count(engine::kCmdStopRecording), 0u) << "no adapter is full";
    recording_full_ = true;
    ASSERT_EQ(monitor_suspend_->Set(), 0u);
    ASSERT_TRUE(WaitFor([&] { return block.U32(engine::block::kRecordingFull) == 1; }));
    // Posted once, for every adapter of both groups. (Read as the command was dispatched: the
    // timer's next tick may post its schedule check after it.)
    const std::vector<std::uint32_t> stopped = handlers_.GroupsOf(engine::kCmdStopRecording, 0);
    ASSERT_FALSE(stopped.empty());
    EXPECT_TRUE(std::all_of(stopped.begin(), stopped.end(), [](auto g) { return g == 0u; }));
    EXPECT_TRUE(WaitFor([&] { return changed.WaitFor(0); }));
}

// The user's logon is handled (the host sets the event again) while the timer checks the one
// before: the timer clears the event before it looks, so the second change is seen too.
TEST_F(TimerEventsTest, AChangeWhileTheTimerChecksIsNotLost) {
    std::atomic<int> checks{0};
    std::atomic<bool> log_off_during_check{false};
    engine::EngineOptions options = TimerOptions([&, this](TimerServices& services) {
        services.logged_on_user = [&, this] {
            const std::string name = LoggedOn();
            ++checks;
            if (log_off_during_check.exchange(false)) {
                // The user logs off while this check runs: the host's logoff handling.
                std::lock_guard guard(lock_);
                logged_on_.clear();
                (void)user_changed_->Set();
            }
            return name;
        };
    });
    ASSERT_EQ(engine_.Start(std::move(options)), 0u);
    ASSERT_TRUE(WaitFor([&] { return checks.load() >= 1; })) << "the timer's check at its start";
    ASSERT_TRUE(WaitFor([] { return engine::GetActiveUserWord() == engine::kDefaultUser; }));

    {
        std::lock_guard guard(lock_);
        logged_on_ = "alice";
    }
    log_off_during_check = true;
    ASSERT_EQ(user_changed_->Set(), 0u);
    ASSERT_TRUE(
        WaitFor([&] { return handlers_.Count(engine::kCmdLoggedOnUserChanged, 1001) == 1; }));
    EXPECT_TRUE(WaitFor([] { return engine::GetActiveUserWord() == engine::kDefaultUser; }))
        << "the logoff during the check is followed";
}

// The engine stops (its shutdown disables the adapters, which suspends it) and starts again in the
// same process, as at the service's resume: the new engine follows a logon.
TEST_F(TimerEventsTest, ALogonAfterTheEngineStartsAgainIsFollowed) {
    const auto start = [this] {
        const std::size_t started = handlers_.Count(engine::kCmdReadLogLimits);
        ASSERT_EQ(engine_.Start(TimerOptions()), 0u);
        // The last of the engine's start-up commands.
        ASSERT_TRUE(WaitFor([&] { return handlers_.Count(engine::kCmdReadLogLimits) > started; }));
    };
    start();
    ASSERT_FALSE(HasFatalFailure());
    StopEngine(engine_);
    ASSERT_TRUE(engine::EngineSuspended()) << "the shutdown disabled the adapters";
    start();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(engine::EngineSuspended());

    {
        std::lock_guard guard(lock_);
        logged_on_ = "alice";
    }
    ASSERT_EQ(user_changed_->Set(), 0u);
    EXPECT_TRUE(
        WaitFor([&] { return handlers_.Count(engine::kCmdLoggedOnUserChanged, 1001) == 1; }));
    EXPECT_EQ(engine::GetActiveUserWord(), 1001u);
}

// The timer reads the user records on its own thread, from the stores as they are at the logon: a
// user the console made (on another thread) after an earlier check is found when they log on.
class TimerStoredUsersTest : public TimerEventsTest {
protected:
    void SetUp() override {
        TimerEventsTest::SetUp();
        // The compound files, whose readers keep each thread's instance of a file open.
        storage::SetStreamStore(nullptr);
        storage::testing::UseHomeFolder(root_.path() + "/home");
        common::InitTraceLog(root_.path() + "/engine.log", 0xF, 10'000'000);
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(
                      storage::testconfig::BuildTestConfiguration()),
                  0u);
        storage::StorageManager::Instance().CloseAll();
    }
    void TearDown() override {
        TimerEventsTest::TearDown();
        storage::StorageManager::Instance().CloseAll();
        storage::testing::ForgetHomeFolder();
    }
};

TEST_F(TimerStoredUsersTest, AUserMadeAfterAnEarlierCheckIsFoundAtTheirLogon) {
    engine::EngineOptions options;
    options.handlers = &handlers_;
    options.logged_on_user = [this] { return LoggedOn(); };
    options.tasks = engine::DefaultEngineTasks(handlers_);  // the timer is driven from here
    ASSERT_EQ(engine_.Start(std::move(options)), 0u);
    engine::SharedBlockView block = engine::Factory::Instance().GetSharedBlock();
    ASSERT_TRUE(WaitFor([&block] { return block.CompletedSequence().load() >= 2; }));
    TimerServices services;
    services.logged_on_user = [this] { return LoggedOn(); };
    TimerSrv timer(nullptr, std::move(services));

    // alice logs on; her name is read from the store on this thread.
    {
        std::lock_guard guard(lock_);
        logged_on_ = "alice";
    }
    engine::Factory::Instance().GetObjectRegistry().ClearUserNames();
    timer.NewUserCheck();
    ASSERT_EQ(handlers_.Count(engine::kCmdLoggedOnUserChanged, 1001), 1u);

    // The console makes bob in the Internet group and tells the engine, as its new-user Apply.
    std::thread console([] {
        storage::UserRecord bob;
        bob.id = 1002;
        bob.name = "bob";
        bob.kind = 1;
        EXPECT_EQ(bob.Save(), 0u);
        storage::AdapterGroup internet;
        EXPECT_EQ(storage::GetAdapterGroup(1, internet), 0u);
        internet.group_users.push_back(bob.id);
        EXPECT_TRUE(internet.Save());
        EXPECT_EQ(
            engine::PostConfig(1, engine::kAllInstances, bob.id, engine::kCmdUserConfiguration),
            0u);
    });
    console.join();

    // bob logs on.
    {
        std::lock_guard guard(lock_);
        logged_on_ = "WORKGROUP\\bob";
    }
    timer.NewUserCheck();
    EXPECT_EQ(handlers_.Count(engine::kCmdLoggedOnUserChanged, 1002), 1u);
    EXPECT_EQ(engine::GetActiveUserWord(), 1002u);
}

// ---- the daily archive

class TimerArchiveTest : public host::testing::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        storage::SetStreamStore(&store_);
        config_ = storage::testconfig::BuildTestConfiguration();
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config_), 0u);
    }
    void TearDown() override {
        storage::SetStreamStore(nullptr);
        ReportsTest::TearDown();
    }
    std::string Listing() { return host::testing::OlefileListing(home + "/archive.dfl"); }

    ScopedTimeZone zone_{"UTC0"};
    storage::testing::MemoryStreamStore store_;
    storage::testconfig::TestConfiguration config_;
};

TEST_F(TimerArchiveTest, EarlierDaysMoveOnceADayAndTheHistoryIsKept) {
    TimerServices timer_services;
    timer_services.archive_reports = [this](const std::string& move, const std::string& purge) {
        host::ArchiveReportStreams(home, move, purge);
    };
    TimerSrv timer(nullptr, std::move(timer_services));
    Deliver(DriverAlert(5, "first day"));
    const std::string first = host::AlertLogStreamName(1000, host::testing::kAdapter, "03052026");
    clock.Advance(kDay * 1000);
    Deliver(DriverAlert(5, "second day"));
    const std::string second = host::AlertLogStreamName(1000, host::testing::kAdapter, "03062026");

    // The first tick of the service runs the move: yesterday's stream goes, today's stays.
    timer.DailyArchive();
    EXPECT_EQ(Listing(), first + "\n");
    EXPECT_EQ(StreamBytes(host::kReportsStoreName, first), "");
    EXPECT_FALSE(StreamBytes(host::kReportsStoreName, second).empty());

    // Later the same day nothing moves; after midnight the second day follows.
    clock.Advance(9 * 3600 * 1000);
    timer.DailyArchive();
    EXPECT_FALSE(StreamBytes(host::kReportsStoreName, second).empty());
    clock.Advance(1 * 3600 * 1000);  // 2026-03-07 00:07
    timer.DailyArchive();
    EXPECT_EQ(Listing(), first + " " + second + "\n");

    // Ten days of history (the Internet group's setting): the first day leaves on the 15th.
    clock.Advance(7 * kDay * 1000);
    timer.DailyArchive();
    EXPECT_EQ(Listing(), first + " " + second + "\n");
    clock.Advance(kDay * 1000);
    timer.DailyArchive();
    EXPECT_EQ(Listing(), second + "\n");
}

TEST_F(TimerArchiveTest, NoAdapterGroupMeansNoMoveAndATryNextTick) {
    storage::testing::MemoryStreamStore empty;
    storage::SetStreamStore(&empty);
    int runs = 0;
    TimerServices timer_services;
    timer_services.archive_reports = [&runs](const std::string&, const std::string&) { ++runs; };
    TimerSrv timer(nullptr, std::move(timer_services));
    timer.DailyArchive();
    EXPECT_EQ(runs, 0);
    storage::SetStreamStore(&store_);
    timer.DailyArchive();
    EXPECT_EQ(runs, 1);
    timer.DailyArchive();
    EXPECT_EQ(runs, 1);
}

TEST_F(TimerArchiveTest, AHistoryBelowTwoDaysKeepsTwo) {
    // 2026-03-05: streams of the 4th move; the purge keeps the days the history asks for.
    const struct {
        std::uint32_t history;
        const char* purge_cutoff;
    } cases[] = {{0, "20260303"}, {1, "20260303"}, {2, "20260303"}, {3, "20260302"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.history);
        storage::testing::MemoryStreamStore store;
        storage::SetStreamStore(&store);
        config_.adapter_groups[0].report_history = c.history;
        ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config_), 0u);
        std::string move, purge;
        TimerServices timer_services;
        timer_services.archive_reports = [&](const std::string& m, const std::string& p) {
            move = m;
            purge = p;
        };
        TimerSrv timer(nullptr, std::move(timer_services));
        timer.DailyArchive();
        EXPECT_EQ(move, "20260304");
        EXPECT_EQ(purge, c.purge_cutoff);
        storage::SetStreamStore(&store_);
    }
}

// ---- the reports program

// The reports key, as the administrator's console writes it.
void SetReportsKey(const std::string& time, const std::string& command,
                   std::optional<std::uint32_t> last_run = {}) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                               std::string(common::kProductKey) + "\\Reports",
                               reg::Access::kReadWrite, key),
              0u);
    ASSERT_EQ(key.SetString("SchdTime", time), 0u);
    ASSERT_EQ(key.SetString("Command", command), 0u);
    if (last_run) {
        ASSERT_EQ(key.SetDword("LastRun", *last_run), 0u);
    }
}

class ReportsScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetClock(&clock_);
        common::ResetTraceLogForTesting();
        trace_ = root_.path() + "/engine.log";
        common::InitTraceLog(trace_, 0xF, 10'000'000);
    }
    void TearDown() override {
        platform::SetClock(nullptr);
        common::ResetTraceLogForTesting();
    }
    // Ticks once a minute, at 30 s past, from `from` to `to` (Unix times); the times of the
    // starts.
    std::vector<std::int64_t> Ticks(TimerSrv& timer, std::int64_t from, std::int64_t to) {
        starts_.clear();
        for (std::int64_t t = from; t <= to; t += 60) {
            clock_.SetUnixTimeMs(t * 1000);
            timer.ReportsCheck();
        }
        return starts_;
    }
    TimerServices Services() {
        TimerServices services;
        services.start_reports = [this](const std::string& command) {
            EXPECT_EQ(command, "/opt/reports/daily report --all");
            starts_.push_back(platform::UnixTime());
            return true;
        };
        return services;
    }

    platform::ScopedStateRoot root_;
    platform::ManualClock clock_;
    std::string trace_;
    std::vector<std::int64_t> starts_;
};

TEST_F(ReportsScheduleTest, StartsOnceADayAtTheLocalTimeInWinterAndInSummer) {
    const ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SetReportsKey("07:30", "/opt/reports/daily report --all");
    struct Case {
        const char* name;
        std::int64_t midnight_utc;  // of the day before the local day tested
        std::int64_t expected_utc;  // 07:31:30 local
    } cases[] = {
        {"winter (UTC+1), 2026-01-15", 1'768'348'800,
         1'768'348'800 + kDay + 6 * 3600 + 31 * 60 + 30},
        {"summer (UTC+2), 2026-07-15", 1'783'987'200,
         1'783'987'200 + kDay + 5 * 3600 + 31 * 60 + 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimerSrv timer(nullptr, Services());
        // The evening before runs that day's (late) start; then ticks from 04:00:30 to 08:00
        // UTC give exactly one start, on the first tick more than a minute after 07:30 local.
        clock_.SetUnixTimeMs((c.midnight_utc + 20 * 3600) * 1000);
        timer.ReportsCheck();
        const std::vector<std::int64_t> starts =
            Ticks(timer, c.midnight_utc + kDay + 4 * 3600 + 30, c.midnight_utc + kDay + 8 * 3600);
        EXPECT_EQ(starts, std::vector<std::int64_t>{c.expected_utc});
    }
}

TEST_F(ReportsScheduleTest, LastRunAndMalformedTimes) {
    const ScopedTimeZone zone("UTC0");
    const std::int64_t noon = kMonday + 12 * 3600;  // 07:30 is long past
    struct Case {
        const char* name;
        const char* time;
        std::uint32_t last_run;
        bool starts;
        bool logged;
    } cases[] = {
        {"a restart after a run before today's time runs again", "07:30",
         static_cast<std::uint32_t>(kMonday + 7 * 3600), true, false},
        {"a restart after today's run does not", "07:30",
         static_cast<std::uint32_t>(kMonday + 8 * 3600), false, false},
        {"one hour digit is refused", "7:30", 0, false, true},
        {"an hour out of range is refused", "24:00", 0, false, true},
        {"seconds are ignored without a message", "07:30:00", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetReportsKey(c.time, "/opt/reports/daily report --all", c.last_run);
        TimerSrv timer(nullptr, Services());
        timer.ReadLastRun();
        EXPECT_EQ(Ticks(timer, noon, noon).size(), c.starts ? 1u : 0u);
        const bool logged = ReadFile(trace_).find("Auto Reports: Invalid scheduled time [" +
                                                  std::string(c.time) + "]") != std::string::npos;
        EXPECT_EQ(logged, c.logged);
    }
}

// As root: the program runs as the logged-on user, with its arguments as the command line gives
// them and no shell between.
TEST_F(ReportsScheduleTest, ProgramRunsAsTheLoggedOnUserWithItsArguments) {
    if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user \"nobody\" on this machine";
    const ScopedTimeZone zone("UTC0");
    const std::string folder = root_.path() + "/reports dir";
    std::filesystem::create_directories(folder);
    ::chmod(root_.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0777);
    const std::string program = folder + "/report tool";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nout=\"$1\"; shift\nid -u > \"$out.tmp\"\n"
                  "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$out.tmp\"; done\n"
                  "mv \"$out.tmp\" \"$out\"\n";
    }
    ::chmod(program.c_str(), 0755);
    const std::string output = folder + "/out";
    SetReportsKey(
        "07:30", "\"" + program + "\" \"" + output + "\" \"a b;touch " + folder + "/owned\" --all");
    TimerServices services;
    services.start_reports = [](const std::string& command) {
        return host::StartReportsProgram(command, "WORKGROUP\\nobody");
    };
    TimerSrv timer(nullptr, std::move(services));
    (void)Ticks(timer, kMonday + 12 * 3600, kMonday + 12 * 3600);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(output); }));
    EXPECT_EQ(ReadFile(output),
              std::to_string(nobody->pw_uid) + "\na b;touch " + folder + "/owned\n--all\n");
    EXPECT_FALSE(std::filesystem::exists(folder + "/owned"));

    // A program named without its folder is not searched for.
    EXPECT_FALSE(host::StartReportsProgram("sh -c true", "nobody"));
    EXPECT_NE(ReadFile(trace_).find("Timer: Reports program is not an absolute path [sh -c true]"),
              std::string::npos);
    EXPECT_FALSE(host::StartReportsProgram("\"" + program + "\" x", "no-such-account"));
}

}  // namespace
}  // namespace nfx
