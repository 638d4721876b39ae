// The service's run in-process: start-up and shut-down order per profile and task mask, console
// control events, power suspend and resume, logind's events, the end of a session, the TDI
// filter host and the engine's device at start, and the logon socket with real users.
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/base/state_root.h"
#include "platform/scm/event_log.h"
#include "service/appcontrol/app_control_state.h"
#include "service/engine/named_objects.h"
#include "service/host/runtime/runtime_fixture.h"

namespace nfx::host {
namespace {

using runtime_testing::Eventually;
using runtime_testing::kQuit;
using runtime_testing::LogMessages;
using runtime_testing::OrderLines;
using runtime_testing::Runtime;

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

// Each service owns its engine's state: a second service in the process runs its engine on its
// own state, and the first finds its own untouched when the second is gone.
TEST_F(Runtime, TwoServicesKeepTheirOwnEngineState) {
    Install(0);
    PolicyService first;
    ASSERT_EQ(&engine::Factory::Instance(), &first.engine_state());
    ASSERT_EQ(&appcontrol::AppControlState::Instance(), &first.appcontrol_state());
    first.engine_state().GetObjectRegistry().SetInstanceUser(4, 1002);
    {
        PolicyService second;
        ASSERT_NE(&second.engine_state(), &first.engine_state());
        ASSERT_EQ(&engine::Factory::Instance(), &second.engine_state());
        ASSERT_EQ(&appcontrol::AppControlState::Instance(), &second.appcontrol_state());
        EXPECT_NE(second.engine_state().GetObjectRegistry().GetInstanceUser(4), 1002u);
        RunWithMessages(second, {kQuit}, [&] {
            EXPECT_TRUE(Eventually([&] { return second.engine_state().HasSharedBlock(); }))
                << "the second service's engine made its shared block";
        });
    }
    EXPECT_EQ(&engine::Factory::Instance(), &first.engine_state());
    EXPECT_EQ(&appcontrol::AppControlState::Instance(), &first.appcontrol_state());
    EXPECT_FALSE(first.engine_state().HasSharedBlock());
    EXPECT_EQ(first.engine_state().GetObjectRegistry().GetInstanceUser(4), 1002u);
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

// A session notification sweeps the users' folders: the folder of a session nobody is in, left
// by another user (planted while the kobj folder was open to all), is moved aside and the event
// log says so.
TEST_F(Runtime, ASessionLogonSweepsTheUsersFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root moves another user's folder";
    const std::string planted = platform::CurrentStatePaths().run_dir + "/kobj/session.4000000003";
    ASSERT_EQ(::mkdir(planted.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(planted.c_str(), 0777), 0);
    { std::ofstream(planted + "/object") << "x"; }
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
    PolicyService service;
    service.OnSessionLogon(1);
    EXPECT_FALSE(std::filesystem::exists(planted));
    bool logged = false;
    for (const scm::EventRecord& e : scm::ReadEventLog(scm::EventLogPath())) {
        logged = logged || e.text.find(planted +
                                       ": owner 65534, mode 0777: another user's "
                                       "folder, moved aside to " +
                                       planted + ".refused-") != std::string::npos;
    }
    EXPECT_TRUE(logged);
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

// A TDI filter host that starts, ends and starts again while the service runs is taken up and
// let go when it happens, not on a pass of the message loop: the loop here waits without end.
// The second host makes its socket a moment before it listens on it, as a host may: the refused
// connection is one line, and the service connects once it listens.
TEST_F(Runtime, TakesUpAndLetsGoOfTheTdiFilterHostAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Install(0));
    ASSERT_TRUE(platform::EnsureStateFolders());
    const std::string path = platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    PolicyService service;
    RunWithMessages(
        service, {kQuit},
        [&] {
            for (const int listen_after_ms : {0, 300}) {
                SCOPED_TRACE("listens " + std::to_string(listen_after_ms) + " ms after binding");
                (void)::unlink(path.c_str());
                const int host = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
                ASSERT_EQ(::bind(host, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(listen_after_ms));
                ASSERT_EQ(::listen(host, 4), 0);
                // The service connects (having let the previous host go first).
                pollfd connecting{host, POLLIN, 0};
                const int ready =
                    ::poll(&connecting, 1, static_cast<int>(platform::ScaleTimeout(50000)));
                EXPECT_EQ(ready, 1) << "no connection";
                const int peer =
                    ready == 1 ? ::accept4(host, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)
                               : -1;
                EXPECT_GE(peer, 0);
                // The host hangs up (its socket's file stays behind): the service lets its
                // connection go.
                ::close(host);
                if (peer < 0) continue;
                ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
                pollfd let_go{peer, POLLRDHUP, 0};
                EXPECT_EQ(::poll(&let_go, 1, static_cast<int>(platform::ScaleTimeout(50000))), 1)
                    << "the service kept its connection";
                ::close(peer);
            }
        },
        platform::kInfinite);
    std::map<std::string, int> found;
    for (const std::string& m : LogMessages(home())) {
        if (m.find("TDI filter host") != std::string::npos) ++found[m];
    }
    const std::map<std::string, int> expected = {
        {"Connected to the TDI filter host", 2},
        {"The TDI filter host ended: application control waits for its return", 2},
        {"Failed to connect to the TDI filter host (" + std::to_string(ECONNREFUSED) + ")", 1}};
    EXPECT_EQ(found, expected);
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

// The recording driver serving adapter 7, registered as the service finds it.
}  // namespace
}  // namespace nfx::host
