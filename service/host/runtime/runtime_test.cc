// The service's run in-process: start-up and shut-down order per profile and task mask, power
// suspend and resume, the end of a session, and the logon socket with real users.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/platform_tests.h"
#include "common/shared_memory.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/nfxsdk/backend.h"
#include "platform/nfxsdk/device_protocol.h"
#include "platform/nfxsdk/recording_backend.h"
#include "platform/proc/sessions.h"
#include "platform/registry/registry.h"
#include "platform/window/testing/private_bus.h"
#include "platform/window/window.h"
#include "platform/winsock/catalog.h"
#include "protocol/reports/report_lines.h"
#include "service/appcontrol/standin_driver.h"
#include "service/engine/command_channel.h"
#include "service/host/adapters/testing/driver_fixtures.h"
#include "service/host/features/features.h"
#include "service/host/runtime/logon_server.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/runtime/service_flags.h"
#include "service/host/stores/dfl_stores.h"
#include "service/host/stores/service_log.h"
#include "service/host/stores/service_settings.h"
#include "storage/records/adapter_group.h"
#include "storage/records/fixed_records.h"
#include "storage/records/testconfig/test_config.h"
#include "storage/storage_file.h"
#include "storage/storage_manager.h"
#include "storage/testing/home_folder.h"

namespace nfx::host {
namespace {

// The messages of the service log, in order, without their thread ids.
std::vector<std::string> LogMessages(const std::string& home) {
    std::string log;
    EXPECT_EQ(cfb::testing::RunCommand("gsf cat '" + home + "/trace.dfl' nfxdbg.log", &log), 0);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find("\r\n", at);
        lines.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? log.size() : end + 2;
    }
    std::vector<std::string> messages;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // A record: an empty line, the header (date first), the message.
        if (lines[i].size() > 20 && lines[i][2] == '/' && lines[i][5] == '/') {
            std::string m = lines[i + 1];
            if (const std::size_t id = m.find(" (0x"); id != std::string::npos) m.resize(id);
            messages.push_back(m);
            ++i;
        }
    }
    return messages;
}

// Only the lines that tell the order of the threads.
std::vector<std::string> OrderLines(const std::vector<std::string>& messages) {
    static const char* const kKeys[] = {"task disabled", "thread created", "thread terminated",
                                        "Service log for", "SCM service"};
    std::vector<std::string> kept;
    for (const std::string& m : messages) {
        for (const char* key : kKeys) {
            // The store manager logs its own start whenever it runs: not part of the order.
            if (m.find(key) != std::string::npos && !m.starts_with("DFL")) {
                kept.push_back(m.starts_with("Service log for") ? "Service log for host" : m);
                break;
            }
        }
    }
    return kept;
}

class Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetTimeoutScale(0.2);
        ResetServiceLogForTesting();
        storage::testing::UseHomeFolder(home());
    }
    void TearDown() override {
        platform::SetTimeoutScale(0);
        platform::ResetPlatformProfile();
        common::ResetPlatformTestsForTesting();
        ResetServiceLogForTesting();
        storage::testing::ForgetHomeFolder();
    }
    void Install(std::uint32_t task_mask) {
        ASSERT_EQ(WriteServiceParameters(home()), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        if (task_mask != 0) {
            ASSERT_EQ(key.SetDword("TaskMask", task_mask), 0u);
        }
    }
    std::string home() const { return root_.path() + "/home"; }

    // Runs the service on a thread, runs while_up once its window exists, posts the messages to
    // the window, and waits until the service has stopped by itself (the last message should
    // make it stop).
    void RunWithMessages(PolicyService& service, const std::vector<window::Message>& messages,
                         const std::function<void()>& while_up = {}) {
        std::thread work([&] { service.RunWorkThreadForTesting(50); });
        const std::uint64_t deadline = platform::TickCount64() + 20000;
        std::shared_ptr<window::Window> w;
        while (!(w = window::FindWindow(PolicyService::WindowTitle())) &&
               platform::TickCount64() < deadline) {
            std::this_thread::yield();
        }
        if (!w) {
            work.join();  // start-up failed: the service ends by itself
            FAIL() << "no service window";
        }
        // Start-up ends before the loop runs; a service that fails it ends by itself.
        while (!service.InMessageLoopForTesting() && service.running() &&
               platform::TickCount64() < deadline) {
            std::this_thread::yield();
        }
        if (while_up) while_up();
        for (const window::Message& m : messages) EXPECT_TRUE(w->Post(m));
        w.reset();
        work.join();
    }

    platform::ScopedStateRoot root_;
};

constexpr window::Message kQuit{window::kWmQuit, 0, 0};

TEST_F(Runtime, StartAndStopOrderPerProfileAndTaskMask) {
    struct Case {
        const char* profile;
        std::uint32_t mask;
        bool lsp;  // the product's layered provider is in the catalog
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"xp",
         0x3C,
         false,
         {"Service log for host", "NFX service work thread created",
          "User initialization task disabled", "ICM task disabled", "VAZ task disabled",
          "NFX service work thread terminated"}},
        {"xp",
         0,
         false,
         {"Service log for host", "NFX service work thread created",
          "User initialization thread created", "ICM thread created", "VAZ thread created",
          "User initialization thread terminated", "ICM thread terminated", "VAZ thread terminated",
          "NFX service work thread terminated"}},
        {"win98",
         0x3C,
         true,
         {"Service log for host", "NFX service work thread created", "PCCM task disabled",
          "ICM task disabled", "VAZ task disabled", "NFX service work thread terminated"}},
        {"win98",
         0,
         true,
         {"Service log for host", "NFX service work thread created",
          "WinSock2 protocol catalog change monitor thread created", "ICM thread created",
          "VAZ thread created", "ICM thread terminated", "VAZ thread terminated",
          "WinSock2 protocol catalog change monitor thread terminated",
          "NFX service work thread terminated"}},
        {"win95",
         0,
         true,
         {"Service log for host", "NFX service work thread created", "ICM thread created",
          "VAZ thread created", "ICM thread terminated", "VAZ thread terminated",
          "NFX service work thread terminated"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " mask " + std::to_string(c.mask));
        platform::ScopedStateRoot root;
        ResetServiceLogForTesting();
        storage::testing::UseHomeFolder(root.path() + "/home");
        ASSERT_TRUE(platform::SetPlatformProfile(c.profile));
        common::ResetPlatformTestsForTesting();
        ASSERT_EQ(WriteServiceParameters(root.path() + "/home"), 0u);
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetDword("TaskMask", c.mask), 0u);
        if (c.lsp) {
            ASSERT_EQ(winsock::SeedCatalog(), 0u);
            ASSERT_TRUE(InstallLsp());
        }
        PolicyService service;
        RunWithMessages(service, {kQuit});
        const std::vector<std::string> messages = LogMessages(root.path() + "/home");
        EXPECT_EQ(OrderLines(messages), c.expected);
        if (std::find(c.expected.begin(), c.expected.end(), "VAZ thread created") ==
            c.expected.end()) {
            continue;
        }
        // The engine's tasks start on their own threads (in any order among themselves) and
        // have all ended before the engine thread has.
        const auto at = [&](const std::string& m) {
            return std::find(messages.begin(), messages.end(), m) - messages.begin();
        };
        const auto engine_ended = at("VAZ thread terminated");
        ASSERT_LT(engine_ended, static_cast<std::ptrdiff_t>(messages.size()));
        for (const char* task : {"AppHandler", "ConfigSrv", "TimerSrv", "AppWaitSrv", "TrustSrv"}) {
            SCOPED_TRACE(task);
            const auto started = at(std::string(task) + " task started");
            const auto stopped = at(std::string(task) + " task stopped");
            EXPECT_LT(started, stopped);
            EXPECT_LT(stopped, engine_ended);
        }
    }
}

// The console control handler of the NT 4.0 and 2000 profiles: a log-off runs the logoff
// handling, a shut-down is only logged, and the next handler always runs; the service's program
// waits for the work thread's end before it cleans up.
TEST_F(Runtime, ConsoleControlEventsAndTheWaitForTheWorkThread) {
    for (const char* profile : {"nt4", "w2k"}) {
        SCOPED_TRACE(profile);
        platform::ScopedStateRoot root;
        ResetServiceLogForTesting();
        storage::testing::UseHomeFolder(root.path() + "/home");
        ASSERT_TRUE(platform::SetPlatformProfile(profile));
        common::ResetPlatformTestsForTesting();
        ASSERT_EQ(WriteServiceParameters(root.path() + "/home"), 0u);
        PolicyService service;
        service.WaitWorkThreadEnded();  // never ran: no wait
        std::atomic<bool> waited{false};
        std::thread waiter;
        RunWithMessages(service, {kQuit}, [&] {
            EXPECT_FALSE(service.NFXConsoleCtrlHandler(5));
            EXPECT_FALSE(service.NFXConsoleCtrlHandler(6));
            EXPECT_FALSE(service.NFXConsoleCtrlHandler(0));  // Ctrl+C: not the service's
            waiter = std::thread([&] {
                service.WaitWorkThreadEnded();
                waited = true;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_FALSE(waited.load()) << "the wait ends only with the work thread";
        });
        waiter.join();
        EXPECT_TRUE(waited.load());
        const std::vector<std::string> messages = LogMessages(root.path() + "/home");
        const auto at = [&](const std::string& m) {
            return std::find(messages.begin(), messages.end(), m) - messages.begin();
        };
        const auto logoff = at("CTRL_LOGOFF_EVENT");
        ASSERT_LT(logoff, static_cast<std::ptrdiff_t>(messages.size()));
        EXPECT_TRUE(std::any_of(
            messages.begin() + logoff, messages.end(),
            [](const std::string& m) { return m.starts_with("User ") && m.ends_with(" logoff"); }))
            << "the logoff handling ran";
        EXPECT_LT(at("CTRL_SHUTDOWN_EVENT"), static_cast<std::ptrdiff_t>(messages.size()));
    }
}

TEST_F(Runtime, PowerSuspendAndResumeOnce) {
    Install(0x04);
    ServiceComponents components;
    components.system_bus_address = "unix:path=" + root_.path() + "/no_bus";
    PolicyService service(components);
    RunWithMessages(service, {{window::kWmPowerBroadcast, window::kPbtQuerySuspend, 0},
                              {window::kWmPowerBroadcast, window::kPbtSuspend, 0},
                              {window::kWmPowerBroadcast, window::kPbtResumeAutomatic, 0},
                              {window::kWmPowerBroadcast, window::kPbtResumeSuspend, 0},
                              kQuit});
    const std::vector<std::string> messages = LogMessages(home());
    std::vector<std::string> power;
    for (const std::string& m : messages) {
        if (m.find("uspen") != std::string::npos || m.find("esum") != std::string::npos ||
            m.find("VAZ thread") != std::string::npos || m == "ICM thread terminated") {
            power.push_back(m);
        }
    }
    // (The configuration manager logs its own start on its thread: left out, its order varies.)
    EXPECT_EQ(power,
              (std::vector<std::string>{"VAZ thread created", "System is suspending operation",
                                        "ICM thread terminated", "VAZ thread terminated",
                                        "Operation resuming automatically after event",
                                        "VAZ thread created", "Operation resuming after suspension",
                                        "Resume operation is already in progress",
                                        "ICM thread terminated", "VAZ thread terminated"}));
    // Without a bus the service says so once (not again at the resume) and runs on.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("No system bus at"); }),
              1);
}

// Waits for a condition of the running service, at most 50 s (scaled).
bool Eventually(const std::function<bool()>& condition) {
    const std::uint64_t until = platform::TickCount64() + platform::ScaleTimeout(50000);
    while (!condition() && platform::TickCount64() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// The driver calls the recording back end saw that start with `prefix`, in order.
std::vector<std::string> CallsStartingWith(const nfxsdk::RecordingBackend& backend,
                                           std::string_view prefix) {
    std::vector<std::string> calls = backend.Transcript();
    std::erase_if(calls, [&](const std::string& call) { return !call.starts_with(prefix); });
    return calls;
}

// logind on a private bus: its sleep and wake reach the service as the system's power messages,
// a new session as the session-change handling of Windows XP.
TEST_F(Runtime, LogindsEventsReachTheService) {
    if (::system("command -v dbus-daemon >/dev/null") != 0) GTEST_SKIP() << "no dbus-daemon";
    window::testing::PrivateBus bus;
    ASSERT_TRUE(bus.up());
    window::testing::BusClient logind(bus.address());
    ASSERT_TRUE(logind.ok());
    ASSERT_TRUE(logind.Own("org.freedesktop.login1"));
    Install(0x3C);
    ServiceComponents components;
    auto sessions = std::make_shared<proc::SimulatedSessionSource>();
    components.sessions = sessions;
    components.system_bus_address = bus.address();
    PolicyService service(components);
    RunWithMessages(service, {kQuit}, [&] {
        const dbus_bool_t yes = TRUE;
        const dbus_bool_t no = FALSE;
        const ServiceFlags& flags = service.flags();
        logind.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &yes);
        EXPECT_TRUE(Eventually([&] { return flags.power_suspended.load(); }));
        logind.Signal("PrepareForSleep", DBUS_TYPE_BOOLEAN, &no);
        EXPECT_TRUE(Eventually([&] { return !flags.power_suspended.load(); }));
        // A remote login and a greeter come and go: not a logon or logoff of the console.
        sessions->Set(
            {{"c8", 0, "root", true, true, "user"}, {"c9", 0, "root", true, false, "greeter"}});
        const auto session_signal = [&](const char* member, const char* id) {
            const std::string path = std::string("/org/freedesktop/login1/session/") + id;
            logind.Signal(member, DBUS_TYPE_STRING, &id, nullptr, path.c_str());
        };
        session_signal("SessionNew", "c8");
        session_signal("SessionNew", "c9");
        sessions->Set({{"c7", 0, "root", true, false, "user"}});
        session_signal("SessionNew", "c7");
        EXPECT_TRUE(
            Eventually([&] { return service.LoggedOnUserForTesting().ends_with("\\root"); }));
        session_signal("SessionRemoved", "c8");
        session_signal("SessionRemoved", "c9");
        session_signal("SessionRemoved", "c7");
        EXPECT_TRUE(Eventually([&] { return service.LoggedOnUserForTesting().empty(); }));
    });
    const std::vector<std::string> messages = LogMessages(home());
    for (const std::string& line : {"System events from logind on " + bus.address(),
                                    std::string("System is suspending operation"),
                                    std::string("Operation resuming automatically after event"),
                                    std::string("A user has logged on to the session"),
                                    std::string("A user has logged off the session")}) {
        EXPECT_EQ(std::count(messages.begin(), messages.end(), line), 1) << line;
    }
}

TEST_F(Runtime, EndOfSession) {
    // NT family: logged, the service goes on (until the quit).
    Install(0x3C);
    {
        PolicyService service;
        RunWithMessages(service, {{window::kWmQueryEndSession, 0, 0},
                                  {window::kWmEndSession, 1, 0},
                                  {window::kWmQueryEndSession, 0, window::kEndSessionLogoff},
                                  kQuit});
        EXPECT_FALSE(service.forced_shutdown());
        const auto messages = LogMessages(home());
        EXPECT_NE(std::find(messages.begin(), messages.end(),
                            "WM_QUERYENDSESSION: System is being shutdown (lParam:0x00000000)"),
                  messages.end());
        EXPECT_NE(
            std::find(messages.begin(), messages.end(), "WM_ENDSESSION: System is shutting down"),
            messages.end());
    }
    // Windows 9x: the query ends the service by itself, as a forced end of the session.
    ResetServiceLogForTesting();
    ASSERT_TRUE(platform::SetPlatformProfile("win98"));
    common::ResetPlatformTestsForTesting();
    PolicyService service;
    RunWithMessages(service, {{window::kWmQueryEndSession, 0, 0}});
    EXPECT_TRUE(service.forced_shutdown());
    EXPECT_TRUE(service.flags().shutdown_requested.load());
}

// The TDI filter host nfxtdid: the service connects to its control socket when it exists, says
// so once, and starts the same whether it is there, gone or never ran.
TEST_F(Runtime, ConnectsToTheTdiFilterHostWhenItRuns) {
    enum class Host { kNone, kGone, kListening };
    struct Case {
        const char* name;
        Host host;
        std::vector<std::string> expected;
    } const cases[] = {
        {"no host", Host::kNone, {}},
        {"socket left by a host that ended",
         Host::kGone,
         {"Failed to connect to the TDI filter host (" + std::to_string(ECONNREFUSED) + ")"}},
        {"host listening", Host::kListening, {"Connected to the TDI filter host"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedStateRoot root;
        ResetServiceLogForTesting();
        storage::testing::UseHomeFolder(root.path() + "/home");
        ASSERT_EQ(WriteServiceParameters(root.path() + "/home"), 0u);
        ASSERT_TRUE(platform::EnsureStateFolders());
        const std::string path = platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl";
        int host = -1;
        if (c.host != Host::kNone) {
            host = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(host, 4), 0);
            if (c.host == Host::kGone) {
                ::close(host);  // the file stays
                host = -1;
            }
        }
        {
            PolicyService service;
            RunWithMessages(service, {kQuit});
        }
        std::vector<std::string> found;
        bool engine_started = false;
        for (const std::string& m : LogMessages(root.path() + "/home")) {
            if (m.find("TDI filter host") != std::string::npos) found.push_back(m);
            if (m == "VAZ thread created") engine_started = true;
        }
        EXPECT_EQ(found, c.expected);
        EXPECT_TRUE(engine_started);
        if (host >= 0) {
            // The connection the service made, from this process.
            const int peer = ::accept4(host, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            ASSERT_GE(peer, 0);
            ucred credentials{};
            socklen_t length = sizeof credentials;
            ASSERT_EQ(::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length), 0);
            EXPECT_EQ(credentials.pid, ::getpid());
            ::close(peer);
            ::close(host);
        }
    }
}

// The engine's device: the service takes the daemon's socket when it is in the run folder at
// start, and one that does not answer costs the start the reply limit, not the start itself.
TEST_F(Runtime, EngineDeviceAtStart) {
    enum class Socket { kNone, kSilent };
    struct Case {
        Socket socket;
        std::string line;
    };
    const std::string path = nfxsdk::device::SocketPath();
    const std::vector<Case> cases = {
        {Socket::kSilent,
         "Packet filter engine device at " + path + " did not answer: no adapters"},
        {Socket::kNone, "No packet filter engine device at " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ResetServiceLogForTesting();
        Install(0x3C);
        int listener = -1;
        if (c.socket == Socket::kSilent) {
            // Listens and never accepts: the connect lands in its queue, the reply never comes.
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(path.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
            ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                      0);
            ASSERT_EQ(::listen(listener, 4), 0);
        }
        {
            PolicyService service;
            RunWithMessages(service, {kQuit});
        }
        EXPECT_EQ(nfxsdk::CurrentBackend(), nullptr) << "the service removes its back end";
        if (listener >= 0) {
            ::close(listener);
            ::unlink(path.c_str());
        }
        const auto messages = LogMessages(home());
        EXPECT_EQ(std::count(messages.begin(), messages.end(), c.line), 1);
    }
}

// The logon socket, with real users: the identity comes from the kernel, and only a user with an
// active local session is taken.
TEST(LogonSocket, RealUsersSessionsAndASilentClient) {
    platform::ScopedStateRoot root;
    platform::SetTimeoutScale(0.2);
    const ServiceFlags flags;  // the stop flags of a service that runs on
    proc::SimulatedSessionSource sessions;
    // The server replies before it runs on_logon on its own thread.
    std::mutex logons_mutex;
    std::condition_variable logons_changed;
    std::vector<std::string> logons;
    LogonServer server(flags, sessions, [&](const std::string& user) {
        std::lock_guard lock(logons_mutex);
        logons.push_back(user);
        logons_changed.notify_all();
    });
    auto logons_once = [&](std::size_t count) {
        std::unique_lock lock(logons_mutex);
        logons_changed.wait_for(lock, std::chrono::milliseconds(platform::ScaleTimeout(20000)),
                                [&] { return logons.size() >= count; });
        return logons;
    };
    ASSERT_TRUE(server.Start());
    // A client that connects and sends nothing does not hold the server beyond its bound, and
    // the halt cancels the wait at once.
    const int silent = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = LogonSocketPath();
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    if (::geteuid() == 0 && ::system("command -v runuser >/dev/null") == 0) {
        ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root.path() + "/run").c_str(), 0755), 0);
        const std::string as_nobody =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " ; echo $?";
        const std::string as_nobody_with_errors =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " 2>&1; echo $?";
        std::string out;
        // No session for nobody: refused, nothing changes.
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody_with_errors, &out), 0);
        EXPECT_EQ(out,
                  "nfxlogon: the service refused the logon (no active local session of this "
                  "user)\n1\n");
        EXPECT_TRUE(logons_once(0).empty());
        sessions.Set({{"c7", 65534, "nobody", true, false, "user"}});
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody, &out), 0);
        EXPECT_EQ(out, "0\n");
        const std::vector<std::string> seen = logons_once(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].ends_with("\\nobody")) << seen[0];
        // A remote session does not count.
        sessions.Set({{"c8", 65534, "nobody", true, true, "user"}});
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody_with_errors, &out), 0);
        EXPECT_EQ(out,
                  "nfxlogon: the service refused the logon (no active local session of this "
                  "user)\n1\n");
    }
    const std::uint64_t before = platform::TickCount64();
    server.Stop();
    EXPECT_LT(platform::TickCount64() - before, 3000u);
    ::close(silent);
    EXPECT_EQ(LogonNotify(path, 1000), -1);  // gone with the stop
    platform::SetTimeoutScale(0);
}

using testing::RegisterAdapter7;

// The recording driver serving adapter 7, registered as the service finds it.
struct RecordingAdapter7 {
    RecordingAdapter7() {
        RegisterAdapter7();
        backend.SetAdapterIds({7});
    }
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed{backend};
};

// A driver alert reaching the running service: the drivers' DNS answer goes to the engine's DNS
// cache, the alert that follows names the host, and it lands as a sealed line in the day's alert
// log of "reports.dfl" and in the slot of the notifier's alert ring.
TEST_F(Runtime, DriverAlertReachesTheAlertLogAndTheNotifiersRing) {
    Install(0);
    constexpr std::uint8_t kAdapter = 7;
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    backend.SetHardwareAddress(kAdapter, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x01});

    // The drivers' A-record of a name (code 207), then a content alert (8) on its address.
    NfxDriverAlert dns{};
    dns.adapter_number = kAdapter;
    dns.code = 207;
    NfxDnsARecord record{};
    record.address_count = 1;
    std::strcpy(record.host_name, "www.example.test");
    record.addresses[0] = 0x0A0200C0;  // 192.0.2.10, network order
    std::memcpy(reinterpret_cast<std::uint8_t*>(&dns) + 12, &record, sizeof record);
    NfxDriverAlert blocked{};
    blocked.adapter_number = kAdapter;
    blocked.code = 8;
    blocked.flags = 0x8000;  // days since 1980 and milliseconds: 2026-03-05 14:07:09
    const std::uint32_t milliseconds = (14 * 3600 + 7 * 60 + 9) * 1000;
    const std::uint32_t days = 16'865;
    std::memcpy(blocked.time, &milliseconds, 4);
    std::memcpy(blocked.time + 4, &days, 4);
    blocked.address = 0x0A0200C0;
    std::strcpy(blocked.text1, "Restricted word");
    std::strcpy(blocked.text2, "/index.html");

    common::SharedMemoryView notifier;  // the notifier's alert share, owned by this process
    notifier.Create(kAlertShareBytes, common::GlobalObjectName(kAlertShareObjectName), nullptr);
    const auto pid = static_cast<std::uint32_t>(::getpid());
    std::memcpy(notifier.view(), &pid, sizeof pid);
    const std::span<const std::byte> share(static_cast<const std::byte*>(notifier.view()),
                                           notifier.size());

    PolicyService service;
    std::optional<AlertSlot> slot;
    RunWithMessages(service, {kQuit}, [&] {
        // The engine starts after the window and then lists the adapters in its shared block:
        // the alerts are sent until the ring's newest slot carries the adapter's label.
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        while (platform::TickCount64() < deadline) {
            ASSERT_TRUE(backend.InjectAlert(kAdapter, dns));
            ASSERT_TRUE(backend.InjectAlert(kAdapter, blocked));
            ASSERT_TRUE(backend.WaitDelivered(kAdapter, std::chrono::milliseconds(5000)));
            slot = ReadRingSlot(share, ReadRingWriteIndex(share));
            if (slot && FieldView(slot->user_text).ends_with(" (7)")) break;
        }
    });
    ASSERT_TRUE(slot);
    EXPECT_EQ(FieldView(slot->headline), "Restricted content");
    EXPECT_EQ(FieldView(slot->address), "www.example.test");
    EXPECT_EQ(FieldView(slot->url_tail), "/index.html");
    EXPECT_EQ(slot->user_id, kAdapter);
    EXPECT_EQ(FieldView(slot->user_text), "Gigabit Ethernet (7)")
        << "the shared block's adapter label";

    // The stopped service's store, read by gsf.
    const std::string store = home() + "/reports.dfl";
    std::string name;
    ASSERT_EQ(cfb::testing::RunCommand("gsf list '" + store + "' | awk '{print $NF}' | grep '^al'",
                                       &name),
              0);
    while (!name.empty() && name.back() == '\n') name.pop_back();
    std::string text;
    ASSERT_EQ(cfb::testing::RunCommand("gsf cat '" + store + "' '" + name + "'", &text), 0);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        EXPECT_EQ(SplitReportLine(line, kAlertLineFields, kAlertLineFields, ReadCrcKeys()).error,
                  "")
            << line;
    }
    EXPECT_TRUE(
        lines.back().starts_with("03/05/2026\t14:07:09\t00000007\t08\tRestricted content\t"
                                 "www.example.test\t/index.html\t"))
        << lines.back();
}

// The drivers' application filters follow application control: resumed once its handler has
// opened the TDI driver's queue, disabled first thing at shut-down, before any thread stops and
// before the session ends.
TEST_F(Runtime, ApplicationFiltersFollowApplicationControl) {
    Install(0);
    RecordingAdapter7 adapter;
    nfxsdk::RecordingBackend& backend = adapter.backend;
    std::shared_ptr<appcontrol::StandInTdiDriver> driver;
    ASSERT_EQ(appcontrol::StandInTdiDriver::Load(driver), 0u);
    const auto has = [](const std::vector<std::string>& calls, const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    const std::string resume = "resumeApplicationFilters #7";
    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        const std::uint64_t deadline = platform::TickCount64() + platform::ScaleTimeout(20000);
        while (!has(backend.Transcript(), resume) && platform::TickCount64() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    driver->Unload();
    const std::vector<std::string> calls = backend.Transcript();
    const auto call_at = [&calls](const std::string& call) {
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    };
    ASSERT_TRUE(has(calls, resume));
    ASSERT_TRUE(has(calls, "disableApplicationFilters #7"));
    EXPECT_LT(call_at(resume), call_at("disableApplicationFilters #7"));
    EXPECT_LT(call_at("disableApplicationFilters #7"), call_at("purgeFilters #7"));
    const std::vector<std::string> messages = LogMessages(home());
    const auto at = [&messages](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) - messages.begin();
    };
    const auto halted = at("LSP halted");
    ASSERT_LT(halted, static_cast<std::ptrdiff_t>(messages.size()));
    // "LSP ready" is logged just after the filters are resumed, which is what the test waits
    // for before it quits: the line may come before or after "LSP halted"; the transcript above
    // holds the order of the calls themselves.
    ASSERT_LT(at("LSP ready"), static_cast<std::ptrdiff_t>(messages.size()));
    EXPECT_LT(at("AppHandler task started"), at("LSP ready"));
    EXPECT_LT(halted, at("User initialization thread terminated"));
    EXPECT_LT(halted, at("ICM thread terminated"));
    EXPECT_LT(halted, at("Session threads terminated for adapter #7"));
}

// Stores a user profile (id, meter id, user id; the rest derived from the id) in the registry.
void StoreProfile(std::uint32_t id, std::uint32_t user_id) {
    ProfileRecord profile{};
    profile[0] = id;
    profile[1] = id << 4;
    profile[3] = user_id;
    profile[5] = user_id + 1;
    profile[7] = 70 + id;
    reg::Key key;
    ASSERT_EQ(
        reg::Key::Create(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Profiles",
                         reg::Access::kReadWrite, key),
        0u);
    char name[16];
    std::snprintf(name, sizeof name, "{%08x}", id);
    ASSERT_EQ(key.SetBinary(name, std::span(reinterpret_cast<const std::uint8_t*>(profile.data()),
                                            sizeof profile)),
              0u);
}

// The whole service over the recording driver with one adapter: a logon from a real unprivileged
// user through nfxlogon switches the adapter to that user's profile, once the user has an active
// local session; without one it is refused and the adapter keeps the default profile.
TEST_F(Runtime, LogonOfAnUnprivilegedUserSwitchesTheAdapterProfiles) {
    if (::geteuid() != 0 || ::system("command -v runuser >/dev/null") != 0) {
        GTEST_SKIP() << "needs root and runuser to run nfxlogon as nobody";
    }
    const auto nobody = proc::AccountOfUid(65534);
    if (!nobody) GTEST_SKIP() << "no user 65534";
    Install(kTaskEngine);
    StoreProfile(1, 1000);
    StoreProfile(2, 2000);
    reg::Key parameters;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite,
                             parameters),
              0u);
    ASSERT_EQ(parameters.SetDword("DefaultProfile", 1), 0u);
    reg::Key cache;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, std::string(kParametersKey) + "\\Cache",
                               reg::Access::kReadWrite, cache),
              0u);
    ASSERT_EQ(cache.SetDword("{" + nobody->domain + "\\" + nobody->name + "}", 2), 0u);

    RegisterAdapter7();

    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    ServiceComponents components;
    auto sessions = std::make_shared<proc::SimulatedSessionSource>();
    components.sessions = sessions;
    PolicyService service(components);
    RunWithMessages(service, {kQuit}, [&] {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root_.path() + "/run").c_str(), 0755), 0);
        const std::vector<AdapterPtr> adapters = service.AdaptersForTesting();
        ASSERT_EQ(adapters.size(), 1u);
        const AdapterPtr adapter = adapters[0];
        // (user id, profile id) of the adapter: what the driver's policy follows.
        const auto profile = [&] {
            std::lock_guard lock(adapter->profile_lock);
            return std::pair{adapter->user_id, adapter->current_profile_id};
        };
        // A logon is handled after nfxlogon has its answer: what it changes is waited for.
        const auto eventually = [](const auto& condition) {
            const std::uint64_t until = platform::TickCount64() + 10000;
            while (!condition() && platform::TickCount64() < until) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            return condition();
        };
        EXPECT_EQ(adapter->adapter_number, 7u);
        // Nobody is logged on: the session started on the default profile's default user.
        const std::pair<std::uint32_t, std::uint32_t> by_default{1000, 0};
        EXPECT_EQ(profile(), by_default);

        // The driver calls a logon causes; the start-up's PnP event mapping may come late under
        // load (its own thread), so it is not counted.
        const auto logon_calls = [&] {
            std::vector<std::string> calls = backend.Transcript();
            std::erase_if(
                calls, [](const std::string& call) { return call.starts_with("mapNFXPnPEvent"); });
            return calls;
        };
        const std::string as_nobody =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " ; echo $?";
        const std::string as_nobody_with_errors =
            "runuser -u nobody -- " + std::string(NFX_LOGON) + " 2>&1; echo $?";
        std::string out;
        backend.ClearCalls();
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody_with_errors, &out), 0);
        EXPECT_EQ(out,
                  "nfxlogon: the service refused the logon (no active local session of this "
                  "user)\n1\n");
        EXPECT_EQ(logon_calls(), std::vector<std::string>{}) << "refused: no driver call";
        EXPECT_EQ(profile(), by_default);

        sessions->Set({{"c7", 65534, nobody->name, true, false, "user"}});
        ASSERT_EQ(cfb::testing::RunCommand(as_nobody, &out), 0);
        EXPECT_EQ(out, "0\n");
        // The adapter runs on the user's profile 2 and hands its settings to the driver.
        EXPECT_TRUE(eventually([&] { return logon_calls().size() >= 2; }));
        EXPECT_EQ(profile(), (std::pair<std::uint32_t, std::uint32_t>{2000, 2}));
        {
            std::lock_guard lock(adapter->profile_lock);
            EXPECT_EQ(adapter->default_user_id, 1000u);
        }
        EXPECT_EQ(logon_calls(),
                  (std::vector<std::string>{"setTrafficMeters #7",
                                            "setAdapterDataSet #7 addresses=0 status=0xc000"}));
    });
    const std::vector<std::string> messages = LogMessages(home());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Logon of uid 65534 refused: no active local session"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "User " + nobody->domain + "\\" + nobody->name + " logon"),
              messages.end());
    EXPECT_TRUE(backend.Violations().empty());
}

// The whole service in a private network namespace, over the recording driver with adapter 7 on
// a real interface of that MAC: an address added to the interface and one removed reach the
// driver with the adapter's data set.
TEST_F(Runtime, AddressChangesReachTheDriver) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    Install(kTaskEngine | kTaskUserInit | kTaskConfigManager);
    RegisterAdapter7();
    nfxsdk::RecordingBackend backend;
    nfxsdk::ScopedBackend installed(backend);
    backend.SetAdapterIds({7});
    backend.SetHardwareAddress(7, {0x02, 0x6e, 0x66, 0x78, 0x00, 0x07});
    // The service's threads are started from this one, so they live in its namespace.
    std::thread inside([&] {
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
        ASSERT_EQ(::system("ip link add nfxa0 type veth peer name nfxa1 && "
                           "ip link set nfxa0 address 02:6e:66:78:00:07 && ip link set nfxa0 up"),
                  0);
        PolicyService service;
        RunWithMessages(service, {kQuit}, [&] {
            const auto data_sets = [&] {
                return CallsStartingWith(backend, "setAdapterDataSet #7 ");
            };
            backend.ClearCalls();
            ASSERT_EQ(::system("ip addr add 10.77.1.5/24 dev nfxa0"), 0);
            EXPECT_TRUE(Eventually([&] { return data_sets().size() >= 1; }));
            ASSERT_EQ(::system("ip addr add 10.77.2.6/16 dev nfxa0 && "
                               "ip addr del 10.77.1.5/24 dev nfxa0"),
                      0);
            EXPECT_TRUE(Eventually([&] {
                const auto calls = data_sets();
                return !calls.empty() && calls.back().find("addresses=1 ") != std::string::npos &&
                       calls.size() >= 2;
            }));
            const auto calls = data_sets();
            ASSERT_FALSE(calls.empty());
            EXPECT_TRUE(calls.front().starts_with("setAdapterDataSet #7 addresses=1 "))
                << calls.front();
            const AdapterPtr adapter = service.AdaptersForTesting().at(0);
            std::lock_guard lock(adapter->data_lock);
            EXPECT_EQ(adapter->ip_count, 1u);
            EXPECT_EQ(adapter->addresses[0], 0x0a4d0206u);
        });
    });
    inside.join();
    EXPECT_TRUE(backend.Violations().empty());
}

// The adapter group's activity reports reach the driver: the system configuration saves the
// adapter's feature controls (for its default user id) and hands them to its session, at start
// and again when the console posts a changed configuration.
TEST_F(Runtime, ActivityReportsOfTheAdapterGroupReachTheDriver) {
    Install(0);
    RecordingAdapter7 driver;
    nfxsdk::RecordingBackend& backend = driver.backend;
    storage::testing::UseHomeFolder(root_.path() + "/config");
    storage::testconfig::TestConfiguration config;
    storage::AdapterRecord adapter = storage::ZeroRecord<storage::AdapterRecord>();
    adapter.instance = 7;
    adapter.role = 1;
    adapter.present = 1;
    config.adapters = {adapter};
    storage::AdapterGroup& internet = config.adapter_groups[0];
    internet.group_id = internet.group_type = 1;
    internet.group_name = "Internet Group";
    internet.activity_reports = true;
    internet.block_unsolicited = true;
    config.adapter_groups[1].group_id = config.adapter_groups[1].group_type = 2;
    ASSERT_EQ(storage::testconfig::WriteTestConfiguration(config), 0u);
    storage::StorageManager::Instance().CloseAll();

    const auto calls_of = [&](std::string_view name) { return CallsStartingWith(backend, name); };
    PolicyService service;
    RunWithMessages(service, {kQuit}, [&] {
        // At start: reports on, so the session subscribes to its activity records in mode 1.
        ASSERT_TRUE(Eventually([&] { return !calls_of("setNFXCRMeters #7 ").empty(); }));
        EXPECT_TRUE(calls_of("setNFXCRMeters #7 ").back().ends_with(" mode=1"));
        EXPECT_EQ(calls_of("subscribeNFXCRMeters #7 ").size(), 1u);
        EXPECT_EQ(calls_of("setInboundConnections #7 ").back(), "setInboundConnections #7 1");
        const AdapterPtr record = service.AdaptersForTesting().at(0);
        EXPECT_TRUE(record->activity_subscribed);

        // The console turns the activity reports off and posts the system configuration.
        storage::AdapterGroup stored;
        ASSERT_EQ(storage::GetAdapterGroup(1, stored), 0u);
        stored.activity_reports = false;
        ASSERT_TRUE(stored.Save());
        backend.ClearCalls();
        // Posted as the console posts, into the block of the engine that runs in this process.
        engine::PosterLimits limits = engine::ConsolePosterLimits();
        limits.in_process = true;
        engine::CommandPoster poster(limits);
        engine::PostOutcome outcome;
        ASSERT_TRUE(Eventually([&] {
            if (outcome.status == 0) return true;  // posted once only
            outcome = poster.Post({0, engine::kAllInstances, storage::kDefaultUserId,
                                   engine::kCmdSystemConfiguration});
            return outcome.status == 0;
        })) << outcome.status;
        EXPECT_EQ(outcome.result, 0u);
        EXPECT_EQ(calls_of("unsubscribeNFXCRMeters #7 ").size(), 1u);
        EXPECT_TRUE(calls_of("subscribeNFXCRMeters #7 ").empty());
        EXPECT_FALSE(record->activity_subscribed);
        EXPECT_EQ(record->activity_mode, 0u);
    });
    // The stream the last configuration left, read by gsf: the per-adapter stream of user id 0
    // holds inbound option 1, activity-record mode 0 and autosense 0.
    std::string bytes;
    ASSERT_EQ(cfb::testing::RunCommand(
                  "gsf cat '" + home() + "/nfxcfg.dfl' fc00000000~07.dat | od -An -tx1 -v", &bytes),
              0);
    std::erase_if(bytes, [](char c) { return c == ' ' || c == '\n'; });
    ASSERT_EQ(bytes.size(), 60u) << bytes;
    EXPECT_EQ(bytes.substr(8),
              "07"
              "00000000"
              "0300"
              "0f000000"
              "0f00010001"
              "1000010000"
              "1100010000");
}

// A clock whose local time the test sets; ticks and the rest come from the system.
class LocalTimeClock final : public platform::Clock {
public:
    explicit LocalTimeClock(platform::SystemTime local) : local_(local) {}
    platform::SystemTime LocalTime() override {
        std::lock_guard lock(lock_);
        return local_;
    }
    platform::SystemTime UtcTime() override { return system_.UtcTime(); }
    std::int64_t UnixTime() override { return system_.UnixTime(); }
    std::uint64_t TickCount64() override { return system_.TickCount64(); }
    void SetMinute(std::uint16_t minute) {
        std::lock_guard lock(lock_);
        local_.minute = minute;
    }

private:
    platform::Clock& system_ = platform::CurrentClock();
    std::mutex lock_;  // guards local_
    platform::SystemTime local_;
};

// Windows 95 has no logon notice: while nobody is known, the loop asks for the user each time the
// minute changes, and runs the logon once someone is there.
TEST_F(Runtime, Windows95AsksForTheUserEachMinute) {
    ASSERT_TRUE(platform::SetPlatformProfile("win95"));
    common::ResetPlatformTestsForTesting();
    Install(0x3C);
    LocalTimeClock clock({2026, 12, 2, 15, 10, 0, 0, 0});
    platform::SetClock(&clock);
    ServiceComponents components;
    auto sessions = std::make_shared<proc::SimulatedSessionSource>();
    components.sessions = sessions;
    PolicyService service(components);
    RunWithMessages(service, {kQuit}, [&] {
        EXPECT_EQ(service.LoggedOnUserForTesting(), "");
        sessions->Set({{"c7", 0, "root", true, false, "user"}});
        clock.SetMinute(1);
        EXPECT_TRUE(Eventually([&] { return !service.LoggedOnUserForTesting().empty(); }));
    });
    platform::SetClock(nullptr);
    const std::vector<std::string> messages = LogMessages(home());
    const std::string user = service.LoggedOnUserForTesting();
    EXPECT_TRUE(user.ends_with("\\root")) << user;
    EXPECT_NE(std::find(messages.begin(), messages.end(), "No user logged on"), messages.end());
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "User " + user + " logon"), 1)
        << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace nfx::host
