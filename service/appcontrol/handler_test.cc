// The event handler over the stand-in driver queue: its decision table, and the whole road of a
// held connection through a prompt answered by a notifier in another process, with the console's
// rows read by a third process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "common/md5.h"
#include "common/object_names.h"
#include "common/platform_tests.h"
#include "platform/base/admin_group.h"
#include "platform/base/library.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/thread_priority.h"
#include "platform/kobj/testing/child_process.h"
#include "service/appcontrol/app_control.h"
#include "service/appcontrol/app_handler.h"
#include "service/appcontrol/app_hooks.h"
#include "service/appcontrol/app_wait_srv.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/process_table.h"
#include "service/appcontrol/standin_driver.h"
#include "service/appcontrol/trust_store.h"
#include "service/engine/named_objects.h"
#include "storage/records/app_trust.h"
#include "storage/records/stream_store.h"
#include "storage/storage_manager.h"
#include "storage/testing/home_folder.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NFX_HANDLER_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NFX_HANDLER_TEST_SANITIZED 1
#endif
#if defined(NFX_HANDLER_TEST_SANITIZED)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

namespace nfx::appcontrol {
namespace {

using kobj::testing::ChildProcess;
using kobj::testing::WaitUntil;

constexpr std::uint32_t kRemote = 0x5DB8D822;  // 93.184.216.34

storage::TrustRecord Trusted(const std::string& key, std::uint8_t state) {
    storage::TrustRecord record;
    storage::InitTrustRecord(record);
    std::memcpy(record.key, key.data(), std::min<std::size_t>(key.size(), 32));
    record.state = state;
    return record;
}

std::string KeyOfPid(std::uint32_t pid) {
    auto path = GetProcessImagePath(pid);
    if (!path) return {};
    return MakeAppKey(BaseName(*path), ProcessImageDigest(pid, *path));
}

// Trusts the programs of pid and of every ancestor, so that only the program under test decides.
void TrustChain(ApplicationData& data, std::uint32_t pid) {
    for (int depth = 0; depth < 64 && pid != 0 && pid != 0xFFFFFFFF; ++depth) {
        const std::string key = KeyOfPid(pid);
        if (!key.empty()) data.AddTrustedApp(Trusted(key, kTrustAllowed));
        pid = GetParentPid(pid);
    }
}

std::unique_ptr<kobj::Event> NewStopEvent() {
    auto event = std::make_unique<kobj::Event>();
    EXPECT_EQ(kobj::Event::Create("", true, false, nullptr, *event), 0u);
    return event;
}

class HandlerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // No answers remembered by an earlier test (or an earlier round of --gtest_repeat): the
        // stores of each test go to a home folder of its own.
        static int tests = 0;
        storage::testing::UseHomeFolder(platform::CurrentStatePaths().root + "/home-" +
                                        std::to_string(++tests) + "/");
        ResetTrustStoreForTesting();
        ApplicationData::Destroy();
        ProcessTable::Instance().Clear();
        SetAppKeyModeValue(0);
        AppControlHooks hooks;
        hooks.raise_alert = [this](const ApplicationAlert& alert) {
            std::lock_guard lock(alerts_lock_);
            alerts_.push_back(alert);
        };
        hooks.is_own_adapter_address = [this](std::uint32_t address) {
            handler_nice_ = platform::CurrentThreadNiceValue();  // asked on the task's thread
            return address == 0x0A0000FE;
        };
        SetHooks(hooks);
        ASSERT_EQ(StandInTdiDriver::Load(driver_), 0u);
    }
    void TearDown() override {
        StopTask(handler_stop_, handler_thread_);
        StopTask(trust_stop_, trust_thread_);
        StopTask(wait_stop_, wait_thread_);
        if (driver_) driver_->Unload();
        CloseTdiDevice();
        SetHooks({});
        SetProviderPath(false);  // the handler leaves the path it ran on
        ResetTrustStoreForTesting();
        ApplicationData::Destroy();
        storage::StorageManager::Instance().CloseAll();
    }
    static void StopTask(engine::StopEvent& stop, std::thread& thread) {
        if (stop) (void)stop->Set();
        if (thread.joinable()) thread.join();
    }
    void StartHandler() {
        handler_stop_ = NewStopEvent();
        AppHandlerOptions options;
        options.wait_for_configurator = false;
        options.apply_app_filters = [] {};
        options.open_attempts = 1;
        handler_thread_ = std::thread([this, options] {
            AppHandler handler(handler_stop_, options);
            handler_result_ = handler.Run();
        });
        ASSERT_TRUE(WaitUntil([&] { return driver_->options() == kOptionsRunning; }, 20000));
    }
    // The trust prompts' task, which asks only notifier programs of these names.
    void StartTrustSrv(std::set<std::string> notifier_programs) {
        trust_stop_ = NewStopEvent();
        TrustSrvOptions trust_options;
        trust_options.notifier_programs = std::move(notifier_programs);
        trust_thread_ = std::thread([this, trust_options] {
            TrustSrv task(trust_stop_, trust_options);
            (void)task.Run();
        });
    }
    bool Connect(std::uint32_t pid, std::uint32_t remote = kRemote, std::uint32_t id = 0) {
        EventRecord record;
        std::memset(&record, 0, sizeof record);
        record.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
        record.protocol = 6;
        record.pid = pid;
        record.localAddress = 0x0A000005;
        record.localPort = static_cast<std::uint16_t>(40000 + (++next_port_ % 20000));
        record.remoteAddress = remote;
        record.remotePort = 443;
        record.contextIds[0] = id != 0 ? id : next_port_;
        return driver_->Report(record);
    }
    // This program and its ancestors are trusted; an unknown program, with no notifier, is let
    // go on the prompt's time-out.
    static void TrustOnlyThisProgram() {
        auto data = ApplicationData::Instance();
        TrustChain(*data, static_cast<std::uint32_t>(getpid()));
        AppTrustSettings settings;
        settings.timeout_action = kAllowOnce;
        data->SetTrustSettings(settings);
    }
    // A child running the program `image` (its canonical path) with `args`, once its process
    // shows that program; null when it did not.
    static std::unique_ptr<ChildProcess> StartProgram(const char* image,
                                                      const std::vector<std::string>& args) {
        const std::string path = std::filesystem::canonical(image);
        auto child = std::make_unique<ChildProcess>(path, args);
        const auto pid = static_cast<std::uint32_t>(child->pid());
        if (!WaitUntil([&] { return GetProcessImagePath(pid) == path; }, 10000)) return nullptr;
        return child;
    }
    // The state of each program in the trust store file, by name, read on a thread of its own
    // (a thread keeps the store instance it opened); empty when it cannot be read.
    static std::map<std::string, int> StoredTrustStates() {
        std::map<std::string, int> states;
        std::thread([&] {
            storage::TrustList list;
            if (storage::LoadTrustList(storage::kTrustFile, storage::kDefaultTrustList, list) ==
                0) {
                for (const auto& r : list.records) states[r.name] = r.state;
            }
            storage::StorageManager::Instance().Close(storage::StoragePath(storage::kTrustFile));
        }).join();
        return states;
    }
    // `sleep 60` from a copy of sleep at `path` with a 1 GB hole at its end, whose digest takes
    // long to read; null when it did not start running it.
    static std::unique_ptr<ChildProcess> StartPaddedSleep(const std::string& path) {
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), path,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::resize_file(path, std::filesystem::file_size(path) + (1u << 30));
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        auto child = std::make_unique<ChildProcess>(path, std::vector<std::string>{"60"});
        const auto pid = static_cast<std::uint32_t>(child->pid());
        if (!WaitUntil([&] { return GetProcessImagePath(pid) == path; }, 10000)) return nullptr;
        return child;
    }
    // Whether a thread of this process has `path` open.
    static bool OpenHere(const std::string& path) {
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
            std::error_code ignored;
            if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
        }
        return false;
    }
    // The alerts raised since the last call, once at least `expected` came (the handler raises
    // an alert after it released the program, so it may come a moment after the verdict).
    std::vector<ApplicationAlert> TakeAlerts(std::size_t expected) {
        (void)WaitUntil(
            [&] {
                std::lock_guard lock(alerts_lock_);
                return alerts_.size() >= expected;
            },
            10000);
        std::lock_guard lock(alerts_lock_);
        return std::exchange(alerts_, {});
    }

    std::shared_ptr<StandInTdiDriver> driver_;
    engine::StopEvent handler_stop_, trust_stop_, wait_stop_;
    std::thread handler_thread_, trust_thread_, wait_thread_;
    std::uint32_t handler_result_ = 0;
    std::uint32_t next_port_ = 0;
    std::atomic<int> handler_nice_{100};
    std::mutex alerts_lock_;  // guards alerts_
    std::vector<ApplicationAlert> alerts_;
};

TEST_F(HandlerFixture, DecisionTable) {
    StartHandler();
    const auto self = static_cast<std::uint32_t>(getpid());
    const std::string self_name = BaseName(*GetProcessImagePath(self));
    struct Case {
        const char* name;
        std::function<void(ApplicationData&, AppTrustSettings&)> setup;
        std::uint32_t remote;
        bool allowed;
        std::size_t alerts;
        bool recorded;  // the program is put in the trust store as one to ask about later
    };
    const std::string key = KeyOfPid(self);
    const Case cases[] = {
        {"trusted program",
         [&](ApplicationData& d, AppTrustSettings&) {
             d.AddTrustedApp(Trusted(key, kTrustAllowed));
         },
         kRemote, true, 0, false},
        {"denied program",
         [&](ApplicationData& d, AppTrustSettings&) {
             d.AddTrustedApp(Trusted(key, kTrustDenied));
         },
         kRemote, false, 1, false},
        {"denied program while untrusted programs may connect",
         [&](ApplicationData& d, AppTrustSettings& s) {
             d.AddTrustedApp(Trusted(key, kTrustDenied));
             s.trusted_only = 0;
         },
         kRemote, true, 0, false},
        {"unknown program, no notifier, time-out action blocks",
         [&](ApplicationData&, AppTrustSettings&) {}, kRemote, false, 1, true},
        {"unknown program, no notifier, time-out action allows",
         [&](ApplicationData&, AppTrustSettings& s) { s.timeout_action = kAllowOnce; }, kRemote,
         true, 0, false},
        {"unknown program, prompts off",
         [&](ApplicationData&, AppTrustSettings& s) {
             s.warn_untrusted = 0;
             s.timeout_action = kAllowOnce;
         },
         kRemote, false, 1, true},
        {"trusted program on the policy's blocked list",
         [&](ApplicationData& d, AppTrustSettings&) {
             d.AddTrustedApp(Trusted(key, kTrustAllowed));
             AppInfo item;
             item.name = self_name;
             item.digest = ProcessImageDigest(self, *GetProcessImagePath(self));
             d.SetPolicyAppGroup(1, "blocked", {item});
         },
         kRemote, false, 1, false},
        {"name key mode",
         [&](ApplicationData& d, AppTrustSettings&) {
             SetAppKeyModeValue(1);
             TrustChain(d, self);
         },
         kRemote, true, 0, false},
        {"remembered block-once answer blocks without an alert",
         [&](ApplicationData& d, AppTrustSettings&) {
             d.SetAddressAnswer(self, kRemote, kBlockOnce);
         },
         kRemote, false, 0, false},
        {"remembered allow-this-run answer",
         [&](ApplicationData& d, AppTrustSettings&) { d.SetPidAnswer(self, kAllowThisRun); },
         kRemote, true, 0, false},
        {"loopback is never prompted", [&](ApplicationData&, AppTrustSettings&) {}, 0x7F000001,
         true, 0, false},
        {"own adapter address is never prompted", [&](ApplicationData&, AppTrustSettings&) {},
         0x0A0000FE, true, 0, false},
        {"component trust: unknown components of a trusted program",
         [&](ApplicationData& d, AppTrustSettings& s) {
             d.AddTrustedApp(Trusted(key, kTrustAllowed));
             s.component_trust = 1;
         },
         kRemote, false, 1, false},
        {"component trust: components learned",
         [&](ApplicationData& d, AppTrustSettings& s) {
             d.AddTrustedApp(Trusted(key, kTrustAllowed));
             s.component_trust = 1;
             s.component_learning = 1;
         },
         kRemote, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationData::Destroy();
        SetAppKeyModeValue(0);
        auto data = ApplicationData::Instance();
        AppTrustSettings settings;
        TrustChain(*data, static_cast<std::uint32_t>(getppid()));
        c.setup(*data, settings);
        data->SetTrustSettings(settings);
        EXPECT_EQ(Connect(self, c.remote), c.allowed);
        EXPECT_EQ(TakeAlerts(c.alerts).size(), c.alerts);
        // Recorded before the verdict and its alert. Whether the record still waits for its
        // write is not asked: a batch of 40 (the component scan's records) writes it at once.
        EXPECT_EQ(data->IsTrustedKnown(key) && data->GetTrustState(key) == kTrustAsk, c.recorded);
    }
    // The task answers at the highest priority it may take (root may take any).
    if (::geteuid() == 0) {
        EXPECT_EQ(handler_nice_.load(), -20);
    }
    EXPECT_LE(handler_nice_.load(), platform::CurrentThreadNiceValue());
}

// A connect whose program's image takes long to digest waits alone: a known program's connect
// made after it is decided while that digest is still being read; the first is decided after.
TEST_F(HandlerFixture, AConnectAwaitingItsProgramsDigestHoldsNoOtherProgramsConnect) {
    StartHandler();
    const auto self = static_cast<std::uint32_t>(getpid());
    TrustOnlyThisProgram();
    ASSERT_TRUE(Connect(self));  // the test's program is known from now on

    const std::string padded = platform::CurrentStatePaths().root + "/padded-sleep";
    const std::unique_ptr<ChildProcess> slow = StartPaddedSleep(padded);
    ASSERT_NE(slow, nullptr);
    const auto slow_pid = static_cast<std::uint32_t>(slow->pid());

    std::atomic<int> slow_allowed{-1};
    std::thread slow_connect([&] { slow_allowed = Connect(slow_pid) ? 1 : 0; });
    const auto digesting = [&] {
        const auto record = ProcessTable::Instance().GetProcessRecord(slow_pid);
        return record && record->digest_pending;
    };
    EXPECT_TRUE(WaitUntil(digesting, 20000));
    EXPECT_TRUE(Connect(self));
    EXPECT_TRUE(digesting());
    EXPECT_EQ(slow_allowed.load(), -1);
    slow_connect.join();
    EXPECT_EQ(slow_allowed.load(), 1);
    EXPECT_FALSE(digesting());
    std::filesystem::remove(padded);
}

// Stopping the handler ends the digest reads it started: none reads on after the task (at exit it
// would outlive what it uses). The next run reads the cancelled digest again and decides.
TEST_F(HandlerFixture, AStopEndsTheDigestReadsAndTheNextRunReadsThemAgain) {
    StartHandler();
    TrustOnlyThisProgram();

    const std::string padded = platform::CurrentStatePaths().root + "/padded-sleep";
    const std::unique_ptr<ChildProcess> slow = StartPaddedSleep(padded);
    ASSERT_NE(slow, nullptr);
    const auto slow_pid = static_cast<std::uint32_t>(slow->pid());
    // Whether a thread of this process has the image open (the digest read's descriptor).
    const auto reading = [&] { return OpenHere(padded); };

    std::thread held([&] { (void)Connect(slow_pid); });
    ASSERT_TRUE(WaitUntil(reading, 20000));
    StopTask(handler_stop_, handler_thread_);
    EXPECT_FALSE(reading());
    held.join();

    StartHandler();
    EXPECT_TRUE(Connect(slow_pid));
    const auto record = ProcessTable::Instance().GetProcessRecord(slow_pid);
    ASSERT_TRUE(record.has_value());
    EXPECT_FALSE(record->digest_pending);
    std::filesystem::remove(padded);
}

// With component trust on, a connect of a program that maps a large file waits alone while that
// file's digest is read: a known program's connect made after it is decided meanwhile; the first
// is decided once the digest is there.
TEST_F(HandlerFixture, AConnectAwaitingAComponentsDigestHoldsNoOtherProgramsConnect) {
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/python3";
    StartHandler();
    const auto self = static_cast<std::uint32_t>(getpid());
    auto data = ApplicationData::Instance();
    TrustChain(*data, self);
    AppTrustSettings settings;
    settings.component_trust = 1;
    settings.component_learning = 1;  // components are trusted once their digests are read
    data->SetTrustSettings(settings);
    ASSERT_TRUE(Connect(self));  // the test's program and its components are known from now on

    const std::string large = platform::CurrentStatePaths().root + "/large-component";
    { std::ofstream(large, std::ios::trunc); }
    std::filesystem::resize_file(large, std::uintmax_t{1} << 30);
    // Maps the file and keeps it mapped until its input ends.
    static const char kMapper[] =
        "import mmap, sys\n"
        "f = open(sys.argv[1], 'rb')\n"
        "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
        "print('mapped', flush=True)\n"
        "sys.stdin.read()\n";
    ChildProcess mapper("/usr/bin/python3", {"-c", kMapper, large});
    ASSERT_EQ(mapper.ReadLine(20000), "mapped");
    const auto mapper_pid = static_cast<std::uint32_t>(mapper.pid());
    TrustChain(*data, mapper_pid);

    // True while this process (the handler's) has the file open: its digest is being read.
    const auto reading = [&] { return OpenHere(large); };
    std::atomic<int> mapper_allowed{-1};
    std::thread mapper_connect([&] { mapper_allowed = Connect(mapper_pid) ? 1 : 0; });
    EXPECT_TRUE(WaitUntil(reading, 20000));
    EXPECT_TRUE(Connect(self));
    EXPECT_TRUE(reading());
    EXPECT_EQ(mapper_allowed.load(), -1);
    mapper_connect.join();
    EXPECT_EQ(mapper_allowed.load(), 1);
    EXPECT_FALSE(reading());
    const auto module = ProcessTable::Instance().Module(large);
    ASSERT_TRUE(module.has_value());
    common::Md5Digest digest{};
    ASSERT_TRUE(common::Md5File(large, digest));
    EXPECT_EQ(module->digest, digest);
    mapper.CloseInput();
    EXPECT_EQ(mapper.Wait(20000), 0);
    std::filesystem::remove(large);
}

// A handler that follows the driver's endpoint waits for a driver when there is none at start,
// drops a driver whose endpoint went (as a killed host's does) and sets up each one registered
// while it runs as at start: the queue opened with the event mask, the options set, and its
// connects decided. It ends only when stopped.
TEST_F(HandlerFixture, AFollowingHandlerSetsUpEachDriverRegisteredWhileItRuns) {
    driver_->Unload();
    driver_.reset();
    handler_stop_ = NewStopEvent();
    AppHandlerOptions options;
    options.wait_for_configurator = false;
    options.apply_app_filters = [] {};
    options.open_attempts = 1;
    options.follow_device = true;
    std::atomic<bool> ended{false};
    handler_thread_ = std::thread([this, options, &ended] {
        AppHandler handler(handler_stop_, options);
        handler_result_ = handler.Run();
        ended = true;
    });
    // Time for the handler to find no driver (not a measure: with a driver there at once, the
    // rounds below still hold).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto notification_gone = [] {
        kobj::Event event;
        return kobj::Event::Open(NFX_TDI_NOTIFICATION_EVENT, kobj::kSynchronize, event) != 0;
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("driver " + std::to_string(round));
        EXPECT_FALSE(ended.load());
        ASSERT_EQ(StandInTdiDriver::Load(driver_), 0u);
        ASSERT_TRUE(WaitUntil([&] { return driver_->options() == kOptionsRunning; }, 20000));
        EXPECT_TRUE(driver_->connected());
        EXPECT_EQ(driver_->event_mask(), kMaskWithoutImages);
        // Unknown, with no notifier to ask: decided by the handler, blocked.
        EXPECT_FALSE(Connect(static_cast<std::uint32_t>(getpid())));
        if (round == 2) break;
        // Gone without a word: the handler lets go of the driver's notification event, so that
        // the next driver can make it.
        driver_->Unload();
        EXPECT_TRUE(WaitUntil(notification_gone, 20000));
        EXPECT_EQ(driver_->options(), kOptionsRunning);  // nothing more was said to it
    }
    EXPECT_FALSE(ended.load());
    StopTask(handler_stop_, handler_thread_);
    EXPECT_EQ(handler_result_, 1u);
    EXPECT_EQ(driver_->options(), kOptionsStopped);
}

TEST_F(HandlerFixture, HeldConnectionsAreReleasedByAnswersFromAnotherProcess) {
    engine::IchNamedObjects objects;
    ASSERT_EQ(objects.Init(), 0u);
    InstallRepositoryHooks();
    StartHandler();
    StartTrustSrv({"nfx_appcontrol_notifier_stub"});
    wait_stop_ = NewStopEvent();
    wait_thread_ = std::thread([this] {
        AppWaitSrv task(wait_stop_, [] {});
        (void)task.Run();
    });
    auto data = ApplicationData::Instance();
    TrustChain(*data, static_cast<std::uint32_t>(getpid()));

    // One program per answer: their digests differ, so one answer never decides another's case.
    struct Program {
        const char* image;
        std::vector<std::string> args;
        std::uint32_t decision;
        bool allowed;
    };
    const Program programs[] = {
        {"/usr/bin/sleep", {"60"}, kBlockOnce, false},
        {"/usr/bin/cat", {}, kAllowOnce, true},
        {"/usr/bin/tail", {"-f", "/dev/null"}, kBlockThisRun, false},
        {"/usr/bin/sort", {}, kAllowThisRun, true},
        {"/usr/bin/python3", {"-c", "import time; time.sleep(60)"}, kBlockAlways, false},
        {"/bin/sh", {"-c", "read x"}, kAllowAlways, true},
    };
    std::vector<std::string> stub_args = {"notifier"};
    for (const Program& p : programs) stub_args.push_back(std::to_string(p.decision));
    ChildProcess notifier(NFX_NOTIFIER_STUB, stub_args);
    ASSERT_EQ(notifier.ReadLine(20000), "ready");
    ASSERT_TRUE(WaitUntil([] { return TrustSrv::IsPromptAvailable(); }, 20000));

    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const Program& p : programs) {
        SCOPED_TRACE(p.image);
        children.push_back(StartProgram(p.image, p.args));
        ASSERT_NE(children.back(), nullptr);
        const auto pid = static_cast<std::uint32_t>(children.back()->pid());
        EXPECT_EQ(Connect(pid), p.allowed);
        const auto line = notifier.ReadLine(20000);
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(line->rfind("request " + std::to_string(pid) + " ", 0), 0u) << *line;
        EXPECT_EQ(TakeAlerts(p.allowed ? 0 : 1).size(), p.allowed ? 0u : 1u);
    }
    // The answers are remembered: no second prompt for any of these (the notifier would print a
    // request line; the next line it prints must be the one asked for below).
    const std::uint32_t other = kRemote + 1;
    const struct {
        std::size_t program;
        std::uint32_t remote;
        bool allowed;
    } again[] = {
        {0, kRemote, false},  // block once: the same address
        {1, kRemote, true},   // allow once: the same address
        {2, other, false},    // block this run: any address
        {3, other, true},     // allow this run: any address
        {4, other, false},    // block always: stored as denied
        {5, other, true},     // allow always
    };
    for (const auto& a : again) {
        SCOPED_TRACE(programs[a.program].image);
        EXPECT_EQ(Connect(static_cast<std::uint32_t>(children[a.program]->pid()), a.remote),
                  a.allowed);
    }
    // The console's rows, read by another process: it asks, and the next change answers.
    ChildProcess rows(NFX_NOTIFIER_STUB, {"rows"});
    ASSERT_EQ(rows.ReadLine(20000), "asked");
    ASSERT_TRUE(WaitUntil(
        [] {
            kobj::Event request;
            return kobj::Event::Open(common::GlobalObjectName(engine::kAppViewRequestEventName),
                                     kobj::kSynchronize, request) == 0 &&
                   request.WaitFor(0);
        },
        10000));
    EXPECT_TRUE(Connect(static_cast<std::uint32_t>(children[5]->pid()), kRemote + 2));
    std::vector<std::string> lines;
    while (auto line = rows.ReadLine(20000)) {
        lines.push_back(*line);
        if (line->rfind("rows ", 0) == 0) break;
    }
    ASSERT_FALSE(lines.empty());
    for (std::size_t i : {1u, 3u, 5u}) {
        const std::string prefix = "row " + std::to_string(children[i]->pid()) + " ";
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(prefix, 0) == 0;
        })) << prefix;
    }
    for (std::size_t i : {0u, 2u, 4u}) {
        const std::string prefix = "row " + std::to_string(children[i]->pid()) + " ";
        EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // A program that ends leaves the live table and forgets its answers.
    const auto sort_pid = static_cast<std::uint32_t>(children[3]->pid());
    children[3]->Kill();
    // Its answers go just after its entry moves to the ended table.
    EXPECT_TRUE(WaitUntil(
        [&] { return !data->ActiveApp(sort_pid).has_value() && !data->GetPidAnswer(sort_pid); },
        20000));

    // The trust store holds every answered program, with its answer's state.
    StopTask(handler_stop_, handler_thread_);
    EXPECT_EQ(handler_result_, 1u);
    std::map<std::string, int> states = StoredTrustStates();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states["sleep"], kTrustAsk);
    EXPECT_EQ(states["cat"], kTrustAsk);
    EXPECT_EQ(
        states["python3.11"] + states["python3"] + states["python3.12"] + states["python3.10"],
        kTrustDenied);
    EXPECT_EQ(states[BaseName(std::filesystem::canonical("/bin/sh").string())], kTrustAllowed);
}

// A person's "always" answers reach the trust store file at once, not with the next batch (40
// records, or five minutes): a service that ends without its stop right after them (killed, or the
// machine's power lost) does not ask about those programs again.
TEST_F(HandlerFixture, AlwaysAnswersAreStoredAtOnce) {
    engine::IchNamedObjects objects;
    ASSERT_EQ(objects.Init(), 0u);
    InstallRepositoryHooks();
    StartHandler();
    StartTrustSrv({"nfx_appcontrol_notifier_stub"});
    TrustChain(*ApplicationData::Instance(), static_cast<std::uint32_t>(getpid()));
    ChildProcess notifier(NFX_NOTIFIER_STUB,
                          {"notifier", std::to_string(kAllowAlways), std::to_string(kBlockAlways)});
    ASSERT_EQ(notifier.ReadLine(20000), "ready");
    ASSERT_TRUE(WaitUntil([] { return TrustSrv::IsPromptAvailable(); }, 20000));
    const struct {
        const char* image;
        std::vector<std::string> args;
        bool allowed;
    } programs[] = {{"/usr/bin/sleep", {"60"}, true},
                    {"/usr/bin/tail", {"-f", "/dev/null"}, false}};
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (const auto& p : programs) {
        SCOPED_TRACE(p.image);
        children.push_back(StartProgram(p.image, p.args));
        ASSERT_NE(children.back(), nullptr);
        EXPECT_EQ(Connect(static_cast<std::uint32_t>(children.back()->pid())), p.allowed);
        ASSERT_TRUE(notifier.ReadLine(20000).has_value());
    }
    // Read while the service runs on, as it would be read after its process was killed.
    std::map<std::string, int> states;
    const bool stored = WaitUntil(
        [&] {
            states = StoredTrustStates();
            return states["sleep"] == kTrustAllowed && states["tail"] == kTrustDenied;
        },
        10000);
    EXPECT_TRUE(stored) << "sleep " << states["sleep"] << ", tail " << states["tail"];
}

// A held connect whose prompt is not answered is refused, not let go, when its process is
// reported ended: the end of a process is also reported at its exec, and the new program must not
// get a connection nobody allowed. It is refused at once, not at the prompt's time-out.
TEST_F(HandlerFixture, AnUnansweredConnectOfAProcessReportedEndedIsRefused) {
    StartTrustSrv({"nfx_appcontrol_notifier_stub"});
    ChildProcess notifier(NFX_NOTIFIER_STUB, {"notifier-silent"});
    ASSERT_EQ(notifier.ReadLine(20000), "ready");
    StartHandler();
    auto data = ApplicationData::Instance();
    TrustChain(*data, static_cast<std::uint32_t>(getpid()));
    AppTrustSettings settings;
    settings.timeout_action = kAllowOnce;  // a time-out would let it go: only the end refuses
    data->SetTrustSettings(settings);
    ASSERT_TRUE(WaitUntil([] { return TrustSrv::IsPromptAvailable(); }, 20000));
    const std::string image = std::filesystem::canonical("/usr/bin/tail");
    ChildProcess program(image, {"-f", "/dev/null"});
    const auto pid = static_cast<std::uint32_t>(program.pid());
    ASSERT_TRUE(WaitUntil([&] { return GetProcessImagePath(pid) == image; }, 10000));
    auto verdict = std::async(std::launch::async, [&] { return Connect(pid); });
    const auto asked = notifier.ReadLine(20000);
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->rfind("request " + std::to_string(pid) + " ", 0), 0u) << *asked;
    EventRecord ended;
    std::memset(&ended, 0, sizeof ended);
    ended.flags = EVT_PROCESS_DETACH;
    ended.pid = pid;
    ended.localAddress = pid;
    EXPECT_TRUE(driver_->Report(ended));
    ASSERT_EQ(verdict.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(verdict.get());
}

// A notifier whose share belongs to another program is not asked: the prompt is decided as with
// no notifier at all.
TEST_F(HandlerFixture, AShareHeldByAnotherProgramIsNotUsed) {
    StartTrustSrv({"nfxTray"});
    ChildProcess notifier(NFX_NOTIFIER_STUB, {"notifier", "1"});
    ASSERT_EQ(notifier.ReadLine(20000), "ready");
    StartHandler();
    auto data = ApplicationData::Instance();
    TrustChain(*data, static_cast<std::uint32_t>(getppid()));
    EXPECT_FALSE(Connect(static_cast<std::uint32_t>(getpid())));  // TimeoutAction blocks
    EXPECT_FALSE(TrustSrv::IsPromptAvailable());
}

// Why a test that runs programs as nobody (setpriv) cannot run here; empty when it can.
std::string NobodySkipReason() {
    if (::geteuid() != 0) return "needs root: programs run as nobody with setpriv";
    if (std::system("command -v setpriv >/dev/null") != 0) return "needs setpriv (util-linux)";
    for (std::filesystem::path p = platform::CurrentStatePaths().root; p != p.parent_path();
         p = p.parent_path()) {
        if ((std::filesystem::status(p).permissions() & std::filesystem::perms::others_exec) ==
            std::filesystem::perms::none) {
            return "nobody cannot reach the state root through " + p.string();
        }
    }
    return {};
}

// Another user who waits on the service's attach event (every user may set it, so that any
// user's notifier can) takes the one wake-up a starting notifier gives: the service still takes
// that notifier up when it is first needed, and its answers are applied.
TEST_F(HandlerFixture, ANotifierIsTakenUpThoughAnotherUserTakesTheAttachWakeUps) {
    if (const std::string reason = NobodySkipReason(); !reason.empty()) GTEST_SKIP() << reason;
    StartTrustSrv({"nfx_appcontrol_notifier_stub"});
    ASSERT_TRUE(WaitUntil(
        [] {
            kobj::Event attach;
            return kobj::Event::Open(common::GlobalObjectName(kTrayAttachEventName),
                                     kobj::kSynchronize, attach) == 0;
        },
        20000));
    ChildProcess thief("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                            "--", NFX_NOTIFIER_STUB, "steal-attach"});
    ASSERT_EQ(thief.ReadLine(20000), "stealing");
    StartHandler();
    auto data = ApplicationData::Instance();
    TrustChain(*data, static_cast<std::uint32_t>(getpid()));
    ChildProcess notifier(NFX_NOTIFIER_STUB, {"notifier", std::to_string(kAllowAlways)});
    ASSERT_EQ(notifier.ReadLine(20000), "ready");

    const std::string image = std::filesystem::canonical("/usr/bin/tail");
    ChildProcess program(image, {"-f", "/dev/null"});
    const auto pid = static_cast<std::uint32_t>(program.pid());
    ASSERT_TRUE(WaitUntil([&] { return GetProcessImagePath(pid) == image; }, 10000));
    EXPECT_TRUE(Connect(pid));  // asked, and allowed by the notifier's answer
    const auto asked = notifier.ReadLine(1000);
    EXPECT_EQ(asked.value_or("").rfind("request " + std::to_string(pid) + " ", 0), 0u)
        << asked.value_or("no request");
    EXPECT_TRUE(TrustSrv::IsPromptAvailable());
}

// The Windows 9x path: the layered provider loaded from the system folder delivers the events
// (name, path and digest filled by itself) and holds each connect on two event handles of this
// process, which the handler sets and then closes.
int CountEventHandles() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        count += !error && target == "anon_inode:[eventfd]" ? 1 : 0;
    }
    return count;
}

void ReleaseLspSemaphore() {
    static kobj::Semaphore* semaphore = new kobj::Semaphore;
    if (!semaphore->IsValid()) {
        (void)kobj::Semaphore::Open(common::GlobalObjectName(kLspSemaphoreName), kobj::kModifyState,
                                    *semaphore);
    }
    (void)semaphore->Release();  // 298 while a release is still unseen: the wake-up is taken
}

// The Windows 98 profile for the life of the object. What the platform tests answered (IsWin9x,
// and the object names that follow from it) is kept for the process, so it is forgotten on both
// sides: an earlier test under the default profile would otherwise leave its answers to this one.
class Win98Profile {
public:
    Win98Profile() : set_(platform::SetPlatformProfile("win98")) {
        common::ResetPlatformTestsForTesting();
    }
    ~Win98Profile() {
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
    }
    Win98Profile(const Win98Profile&) = delete;
    Win98Profile& operator=(const Win98Profile&) = delete;
    [[nodiscard]] bool set() const { return set_; }

private:
    bool set_;
};

// Puts the test provider where the handler loads it from; its path.
// Installs source as the provider library: a fresh file each time, renamed over the last one. An
// earlier test of this process may still have the last one mapped, and rewriting a mapped library
// in place faults its mappings (SIGBUS).
std::string InstallTestProvider(const char* source = NFX_TEST_LSP) {
    const std::string library = LspLibraryPath();
    std::filesystem::create_directories(std::filesystem::path(library).parent_path());
    const std::string fresh = library + ".new";
    std::filesystem::copy_file(source, fresh, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(fresh, library);
    return library;
}

TEST_F(HandlerFixture, Win98ProviderPathHoldsAndReleasesThroughEventHandles) {
    const Win98Profile profile;
    ASSERT_TRUE(profile.set());
    const std::string library = InstallTestProvider();
    // The test holds the module the handler will load, so both talk to one provider.
    platform::Library provider;
    ASSERT_EQ(provider.Load(library), 0u);
    auto set_signal =
        reinterpret_cast<void (*)(void (*)())>(provider.Symbol("NfxTestLspSetSignal"));
    auto report =
        reinterpret_cast<int (*)(const DriverMessage*)>(provider.Symbol("NfxTestLspReport"));
    auto options = reinterpret_cast<std::uint32_t (*)()>(provider.Symbol("NfxTestLspOptions"));
    ASSERT_TRUE(set_signal && report && options);
    set_signal(ReleaseLspSemaphore);

    handler_stop_ = NewStopEvent();
    AppHandlerOptions handler_options;
    handler_options.wait_for_configurator = false;
    handler_options.apply_app_filters = [] {};
    handler_thread_ = std::thread([this, handler_options] {
        AppHandler handler(handler_stop_, handler_options);
        handler_result_ = handler.Run();
    });
    ASSERT_TRUE(WaitUntil([&] { return options() == kProviderOptionsRunning; }, 20000));

    const auto self = static_cast<std::uint32_t>(getpid());
    const std::string path = *GetProcessImagePath(self);
    const std::string key = KeyOfPid(self);
    auto connect = [&](std::uint32_t socket_context) {
        DriverMessage event = NewMessage(0);
        event.flags = NFX_EVT_PRE_OPERATION | EVT_CONNECT;
        event.protocol = 6;
        event.pid = self;
        event.localAddress = 0x0A000005;
        event.localPort = static_cast<std::uint16_t>(40000 + socket_context);
        event.remoteAddress = kRemote;
        event.remotePort = 443;
        event.value = socket_context;  // the connection id on this path
        SetMessageText(event, path);
        SetMessageName(event, BaseName(path));
        SetMessageDigest(event, ProcessImageDigest(self, path));
        return report(&event) == 1;
    };
    const int handles_before = CountEventHandles();
    {
        SCOPED_TRACE("trusted program");
        auto data = ApplicationData::Instance();
        data->AddTrustedApp(Trusted(key, kTrustAllowed));
        EXPECT_TRUE(connect(7));
        const auto entry = data->ActiveApp(self);
        ASSERT_TRUE(entry.has_value());
        ASSERT_EQ(entry->connections.size(), 1u);
        EXPECT_EQ(entry->connections.begin()->id, 7u);
        EXPECT_TRUE(TakeAlerts(0).empty());
    }
    {
        SCOPED_TRACE("denied program");
        ApplicationData::Destroy();
        auto data = ApplicationData::Instance();
        data->AddTrustedApp(Trusted(key, kTrustDenied));
        data->SetTrustSettings(AppTrustSettings{});
        EXPECT_FALSE(connect(8));
        EXPECT_EQ(TakeAlerts(1).size(), 1u);
    }
    // Both events' handles were closed by the handler once it had set one of them.
    EXPECT_TRUE(WaitUntil([&] { return CountEventHandles() <= handles_before; }, 5000));

    StopTask(handler_stop_, handler_thread_);
    EXPECT_EQ(handler_result_, 1u);
    EXPECT_EQ(options(), 0u);  // the queue was closed with the stopped options
}

// The built provider nfxlsp.dll, where the service loads it on the Windows 9x profiles: the task
// starts, and a program that carries the same library (LD_PRELOAD) is held on its connect and
// refused or let through as its trust entry says.
TEST_F(HandlerFixture, Win98BuiltProviderHoldsRealConnects) {
    if (kSanitizerBuild) {
        GTEST_SKIP() << "the sanitizer build's nfxlsp.dll carries the sanitizer runtime, which the "
                        "plain programs it is loaded into cannot serve";
    }
    const Win98Profile profile;
    ASSERT_TRUE(profile.set());
    InstallTestProvider(NFX_LSP);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0x7F000002);  // loopback, but not 127.0.0.1 (never held)
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto data = ApplicationData::Instance();
    TrustChain(*data, static_cast<std::uint32_t>(getpid()));
    const std::string shell = std::filesystem::canonical("/bin/bash").string();
    common::Md5Digest digest{};
    ASSERT_TRUE(common::Md5File(shell, digest));
    const std::string shell_key = MakeAppKey(BaseName(shell), digest);

    handler_stop_ = NewStopEvent();
    AppHandlerOptions handler_options;
    handler_options.wait_for_configurator = false;
    handler_options.apply_app_filters = [] {};
    handler_thread_ = std::thread([this, handler_options] {
        AppHandler handler(handler_stop_, handler_options);
        handler_result_ = handler.Run();
    });
    const std::string feed = platform::CurrentStatePaths().run_dir + "/nfxlsp.feed";
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(feed); }, 20000))
        << "the task did not open the provider's queue";

    // bash connects with its own /dev/tcp; 0 when the connect went through.
    auto run_shell = [&] {
        const std::string script = "exec 3<>/dev/tcp/127.0.0.2/" + port;
        const std::string preload = std::string("LD_PRELOAD=") + NFX_LSP;
        const std::string root =
            std::string("NFX_STATE_ROOT=") + platform::CurrentStatePaths().root;
        std::vector<char*> argv = {const_cast<char*>(shell.c_str()), const_cast<char*>("-c"),
                                   const_cast<char*>(script.c_str()), nullptr};
        std::vector<char*> envp = {const_cast<char*>(preload.c_str()),
                                   const_cast<char*>(root.c_str()), nullptr};
        pid_t child = -1;
        if (::posix_spawn(&child, shell.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
            return -1;
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    const struct Case {
        const char* name;
        std::uint8_t state;
        bool connects;
    } cases[] = {
        {"denied program", kTrustDenied, false},
        {"trusted program", kTrustAllowed, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        data->AddTrustedApp(Trusted(shell_key, c.state));
        EXPECT_EQ(run_shell() == 0, c.connects);
    }
    // The provider's thread of a feed connection ends with the connection.
    auto threads = [] {
        std::size_t count = 0;
        for ([[maybe_unused]] const auto& task :
             std::filesystem::directory_iterator("/proc/self/task"))
            ++count;
        return count;
    };
    const std::size_t threads_before = threads();
    for (int round = 0; round < 8; ++round) EXPECT_EQ(run_shell(), 0);
    EXPECT_LE(threads(), threads_before + 1);  // the last connection's, until the next accept
    ::close(listener);

    StopTask(handler_stop_, handler_thread_);
    EXPECT_EQ(handler_result_, 1u);               // an orderly end, not "Unable to load LSP"
    EXPECT_FALSE(std::filesystem::exists(feed));  // the queue was closed
}

// A provider library that another user could change is never loaded into the service.
TEST(AppHandlerProviderTest, ALibraryOthersCanWriteIsRefused) {
    const Win98Profile profile;
    ASSERT_TRUE(profile.set());
    const std::string library = InstallTestProvider();
    std::filesystem::permissions(library, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    AppHandler handler(NewStopEvent(), {});
    EXPECT_FALSE(handler.LoadLsp());
    std::filesystem::permissions(library, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::remove);
    EXPECT_TRUE(handler.LoadLsp());
    handler.UnloadLsp();
}

// Without a configuration task the handler waits in rounds of at most 5 s, and its stop event
// ends the wait at once.
TEST(AppHandlerStopTest, StopEndsTheWaitForTheConfigurationTask) {
    engine::StopEvent stop(NewStopEvent().release());
    std::promise<std::uint32_t> result;
    std::thread thread([&] {
        AppHandler handler(stop, AppHandlerOptions{});
        result.set_value(handler.Run());
    });
    auto future = result.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(stop->Set(), 0u);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    thread.join();
}

TEST(AppWaitSrvTest, TwoHundredRealChildrenEndAndLeaveTheLiveTable) {
    ApplicationData::Destroy();
    auto data = ApplicationData::Instance();
    InstallRepositoryHooks();
    auto stop = NewStopEvent();
    engine::StopEvent shared_stop(stop.release());
    AppWaitSrv* watcher = nullptr;
    std::promise<void> started;
    std::thread thread([&] {
        AppWaitSrv task(shared_stop, [] {});
        watcher = &task;
        started.set_value();
        (void)task.Run();
    });
    started.get_future().wait();
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int i = 0; i < 200; ++i) {
        children.push_back(
            std::make_unique<ChildProcess>("/usr/bin/sleep", std::vector<std::string>{"120"}));
    }
    // Watching starts once the task runs; record one connection per child.
    ASSERT_TRUE(WaitUntil(
        [&] {
            data->ProcessEnded(0);
            AppInfo probe{"probe", "/probe", {}, static_cast<std::uint32_t>(getpid())};
            data->AddConnection(probe, AppConnection{});
            return watcher->watched() > 0;
        },
        20000));
    for (auto& child : children) {
        AppInfo info{"sleep", "/usr/bin/sleep", {}, static_cast<std::uint32_t>(child->pid())};
        AppConnection c;
        c.id = 1;
        c.local_port = 1000;
        data->AddConnection(info, c);
        data->SetPidAnswer(info.pid, kAllowThisRun);
    }
    EXPECT_EQ(watcher->watched(), 201u);
    for (auto& child : children) child->Kill();
    ASSERT_TRUE(WaitUntil([&] { return watcher->watched() == 1; }, 60000));
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (auto& child : children) {
                const auto pid = static_cast<std::uint32_t>(child->pid());
                if (data->ActiveApp(pid) || data->GetPidAnswer(pid)) return false;
            }
            return true;
        },
        60000));
    for (auto& child : children) {
        const auto pid = static_cast<std::uint32_t>(child->pid());
        EXPECT_TRUE(data->EndedApp(pid).has_value());
        EXPECT_FALSE(data->GetPidAnswer(pid).has_value());
    }
    (void)shared_stop->Set();
    thread.join();
    ApplicationData::Destroy();
}

}  // namespace
}  // namespace nfx::appcontrol
