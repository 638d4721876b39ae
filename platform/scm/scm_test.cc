/*
 * Tests service control from single functions up to real service processes. The first tests call
 * the control decision, the path splitter and the notification text directly. The ScmService
 * fixture then registers a test service in a state root of its own, and its tests start, control,
 * signal, kill and delete that service. They follow it through status changes with deadlines and
 * through the log of controls it writes. Environment variables steer the test service, so they
 * have to be set before Start. Tests that need a caller of another user run only as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"
#include "platform/scm/internal/control_wire.h"
#include "platform/scm/internal/status_block.h"
#include "platform/scm/sc_tool.h"
#include "platform/scm/sd_notify.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"

namespace nfx::scm {
namespace {

using platform::kSuccess;

// Each row gives a control, the service's status and two flags, and expects a Windows error code:
// 0 lets the control through, 5 is access denied, 87 an invalid parameter, 1052 a control that is
// not valid for the service, 1061 a service that cannot take controls now and 1062 one that is not
// active.
TEST(ScmControl, DecidesWhatReachesTheHandler) {
    ServiceStatus running;
    running.current_state = kServiceRunning;
    // Only shutdown is accepted, so the refused stop in the first row comes from the accept mask
    // and not from the state.
    running.controls_accepted = kAcceptShutdown;
    ServiceStatus stoppable = running;
    stoppable.controls_accepted |= kAcceptStop;
    ServiceStatus pending = running;
    pending.current_state = kServiceStopPending;
    ServiceStatus stopped = running;
    stopped.current_state = kServiceStopped;
    // The two flags go to DecideControl as its last arguments. With handler false even an
    // administrator's control to a running service gets 1061, while a user may still interrogate
    // but not stop or send 128.
    struct Case {
        const char* name;
        std::uint32_t control;
        ServiceStatus status;
        bool admin;
        bool handler;
        std::uint32_t expected;
    } cases[] = {
        {"stop not accepted", kControlStop, running, true, true, 1052},
        {"stop accepted", kControlStop, stoppable, true, true, 0},
        {"user control", 128, running, true, true, 0},
        {"user control from a user", 128, running, false, true, 5},
        {"stop from a user", kControlStop, stoppable, false, true, 5},
        {"interrogate from a user", kControlInterrogate, running, false, true, 0},
        {"pause not accepted", kControlPause, running, true, true, 1052},
        {"session change not accepted", kControlSessionChange, running, true, true, 1052},
        {"unknown control", 77, running, true, true, 1052},
        {"while stopping", 128, pending, true, true, 1061},
        {"after reporting stopped", 128, stopped, true, true, 1062},
        {"interrogate after reporting stopped", kControlInterrogate, stopped, false, true, 1062},
        {"before the handler", 128, running, true, false, 1061},
        {"control 0", 0, running, true, true, 87},
        {"control 256", 256, running, true, true, 87},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace adds the row's name to a failure, which would otherwise show only two numbers.
        EXPECT_EQ(internal::DecideControl(c.control, c.status, c.admin, c.handler), c.expected);
    }
}

TEST(ScmControl, SplitsImagePaths) {
    using V = std::vector<std::string>;
    // Quotes keep a space inside one argument and are themselves dropped. An empty path gives no
    // arguments at all, not one empty argument.
    EXPECT_EQ(SplitImagePath("/usr/sbin/nfxsvc"), V{"/usr/sbin/nfxsvc"});
    EXPECT_EQ(SplitImagePath("\"/opt/my dir/nfxsvc\" -a \"b c\""),
              (V{"/opt/my dir/nfxsvc", "-a", "b c"}));
    EXPECT_EQ(SplitImagePath(""), V{});
}

TEST(ScmControl, StatusNotifications) {
    ServiceStatus s;
    s.current_state = kServiceRunning;
    EXPECT_EQ(NotificationForStatus(s), "READY=1\nSTATUS=Running");
    s.current_state = kServiceStopPending;
    s.checkpoint = 2;
    // The hint is in milliseconds and systemd expects microseconds: 60000 becomes 60000000. The
    // running status above has no hint and so no EXTEND_TIMEOUT_USEC line.
    s.wait_hint = 60000;
    EXPECT_EQ(NotificationForStatus(s),
              "STOPPING=1\nSTATUS=Stopping (checkpoint 2)\nEXTEND_TIMEOUT_USEC=60000000");
}

// gtest builds a new fixture for each test, so each starts with a new state root and a newly
// created service. TearDown brings the service to a stop through the same controls the tests use.
class ScmService : public ::testing::Test {
protected:
    void SetUp() override {
        // Creating a key is tried first, because the service database lives in the registry. After
        // a skip gtest leaves out the test body but still runs TearDown, whose loop ends once
        // QueryStatus fails.
        reg::Key probe;
        if (reg::Key::Create(reg::RootKey::kLocalMachine, "Software\\nfxtest",
                             reg::Access::kReadWrite, probe) != 0) {
            GTEST_SKIP() << "the registry of this build cannot create keys";
        }
        ServiceConfig config;
        config.binary_path = std::string(NFX_SCM_TEST_SERVICE) + " " + kName;
        config.display_name = "Test Service";
        ASSERT_EQ(ServiceManager::Open(kScManagerAllAccess, manager_), kSuccess);
        ASSERT_EQ(manager_.CreateService(kName, config, kServiceAllAccess, service_), kSuccess);
    }
    void TearDown() override {
        ServiceStatus s;
        // A test may leave the service held while starting, running, or held while stopping, and
        // one round serves these cases: interrogate and wait out the start, send 128 to stop it,
        // then interrogate again to release the stop. Steps that do not apply are refused, which
        // is why their results are ignored.
        for (int attempt = 0;
             attempt < 3 && service_.QueryStatus(s) == 0 && s.current_state != kServiceStopped;
             ++attempt) {
            (void)service_.Control(kControlInterrogate, s);  // releases a held checkpoint
            WaitForStateOtherThan(kServiceStartPending);
            (void)service_.Control(128, s);
            (void)service_.Control(kControlInterrogate, s);
            WaitForState(kServiceStopped);
        }
        ::unsetenv("TEST_ACCEPT_STOP");
        ::unsetenv("TEST_HOLD_CHECKPOINTS");
    }

    // Collects the status reports seen until one matches (or 20 s pass).
    std::vector<ServiceStatus> WaitFor(const std::function<bool(const ServiceStatus&)>& done) {
        std::vector<ServiceStatus> seen;
        ServiceStatus s;
        if (service_.QueryStatus(s) != 0) return seen;
        // The current status is recorded first, so a state already reached returns at once with
        // one entry. The last entry is the last status seen, matching or not, so the caller has to
        // check it.
        seen.push_back(s);
        const std::uint64_t deadline = platform::TickCount64() + 20000;
        while (!done(s) && platform::TickCount64() < deadline) {
            const platform::Status w = service_.WaitForStatusChange(1000, s);
            // A process that was killed writes no change, so a time-out is followed by a fresh
            // query. This adds an entry even when nothing changed; the list may hold repeats.
            if (w == platform::kWaitTimeout) {
                if (service_.QueryStatus(s) != 0) break;
            } else if (w != 0) {
                break;
            }
            seen.push_back(s);
        }
        return seen;
    }
    std::vector<ServiceStatus> WaitForState(std::uint32_t state) {
        return WaitFor([state](const ServiceStatus& s) { return s.current_state == state; });
    }
    void WaitForStateOtherThan(std::uint32_t state) {
        (void)WaitFor([state](const ServiceStatus& s) { return s.current_state != state; });
    }
    // Waits until the service holds at the last checkpoint of a pending state (the test service
    // does with TEST_HOLD_CHECKPOINTS until it is interrogated).
    bool WaitForHeldCheckpoint(std::uint32_t state) {
        const std::vector<ServiceStatus> seen = WaitFor([state](const ServiceStatus& s) {
            return s.current_state == state && s.checkpoint == 3;
        });
        // The wait may have ended at its deadline, so the last status is tested once more.
        return !seen.empty() && seen.back().current_state == state && seen.back().checkpoint == 3;
    }

    // The test service logs one control number per line, in the order received. Without a log file
    // the result is empty.
    std::vector<std::string> ControlsReceived() {
        std::ifstream in(root_.path() + "/controls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static constexpr const char* kName = "nfxtest";
    // Declared before the handles: members are destroyed in reverse order, so the state root
    // outlives manager_ and service_.
    platform::ScopedStateRoot root_;
    ServiceManager manager_;
    Service service_;
};

TEST_F(ScmService, DatabaseEntry) {
    ServiceConfig config;
    ASSERT_EQ(service_.QueryConfig(config), kSuccess);
    EXPECT_EQ(config.display_name, "Test Service");
    // SetUp gave only a path and a display name, so this value and the next two are defaults.
    EXPECT_EQ(config.start_type, kServiceAutoStart);
    EXPECT_EQ(config.service_type, kServiceWin32OwnProcess);
    EXPECT_EQ(config.service_start_name, "LocalSystem");

    Service again;
    // The configuration just read back is a valid one, so the name alone causes the refusal.
    EXPECT_EQ(manager_.CreateService(kName, config, kServiceAllAccess, again),
              platform::kErrorServiceExists);

    // The service's own subkeys go with it.
    reg::Key params;
    // Two levels are made below the service's key. As the registry deletes only keys without
    // subkeys, Delete has to work from the bottom up.
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                               std::string(kServicesKey) + "\\nfxtest\\Parameters\\Deep",
                               reg::Access::kReadWrite, params),
              kSuccess);
    params.Close();
    ASSERT_EQ(service_.Delete(), kSuccess);
    EXPECT_EQ(manager_.OpenService(kName, kServiceAllAccess, again),
              platform::kErrorServiceDoesNotExist);
    reg::Key gone;
    // Looks in the registry itself, since a service that cannot be opened could still have left
    // its key behind.
    EXPECT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, std::string(kServicesKey) + "\\nfxtest",
                             reg::Access::kRead, gone),
              platform::kErrorFileNotFound);
}

TEST_F(ScmService, StartsWithCheckpointsAndStopsOnUserControl) {
    // The service holds at its last checkpoint until interrogated, so that this process sees the
    // checkpoints whatever the load on the machine.
    ::setenv("TEST_HOLD_CHECKPOINTS", "1", 1);
    ASSERT_EQ(service_.Start(), kSuccess);
    // The service is still start pending here, and a second start is refused all the same.
    EXPECT_EQ(service_.Start(), platform::kErrorServiceAlreadyRunning);
    ASSERT_TRUE(WaitForHeldCheckpoint(kServiceStartPending));
    ServiceStatus s;
    // Start pending refuses 128, but the interrogate on the next line gets through and also
    // releases the held checkpoint.
    EXPECT_EQ(service_.Control(128, s), platform::kErrorServiceCannotAcceptCtrl);
    EXPECT_EQ(service_.Control(kControlInterrogate, s), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);

    // Without TEST_ACCEPT_STOP the service does not accept the stop control, although it is
    // running.
    EXPECT_EQ(service_.Control(kControlStop, s), platform::kErrorInvalidServiceControl);
    EXPECT_EQ(service_.Control(kControlInterrogate, s), kSuccess);
    EXPECT_EQ(s.current_state, kServiceRunning);
    // This is the control on which the test service stops.
    EXPECT_EQ(service_.Control(128, s), kSuccess);
    ASSERT_TRUE(WaitForHeldCheckpoint(kServiceStopPending));
    EXPECT_EQ(service_.Control(kControlInterrogate, s), kSuccess);
    const std::vector<ServiceStatus> stopping = WaitForState(kServiceStopped);
    ASSERT_EQ(stopping.back().current_state, kServiceStopped);
    EXPECT_EQ(stopping.back().win32_exit_code, 0u);
    // In order: the interrogate that released the start, the one while running, the 128 that
    // stopped the service and the interrogate that released the stop. The early 128 and the
    // refused stop are absent, so neither reached the handler.
    EXPECT_EQ(ControlsReceived(), (std::vector<std::string>{"4", "4", "128", "4"}));
    EXPECT_EQ(service_.Control(128, s), platform::kErrorServiceNotActive);

    // And it starts again.
    ::unsetenv("TEST_HOLD_CHECKPOINTS");
    // A second start shows that the stopped run left nothing behind that blocks a new one, such as
    // a held liveness lock.
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
}

TEST_F(ScmService, ToolStartsQueriesAndControls) {
    // Joins both output streams, so one string can be compared whether the command succeeded or
    // failed.
    const auto run = [](const std::vector<std::string>& args, std::string* output = nullptr) {
        std::ostringstream out;
        std::ostringstream err;
        const int code = RunScTool(args, out, err);
        if (output != nullptr) *output = out.str() + err.str();
        return code;
    };
    std::string output;
    EXPECT_EQ(run({"start", kName}, &output), kScToolOk);
    // The tool waits until start pending is over, so the whole line can be compared. The accept
    // mask 0x00000004 is the shutdown bit alone.
    EXPECT_EQ(output,
              "nfxtest RUNNING (accepts 0x00000004, exit code 0, checkpoint 0, wait hint 0 ms)\n");
    EXPECT_EQ(run({"start", kName}, &output), kScToolError);
    EXPECT_EQ(output,
              "nfxsc: cannot start nfxtest: An instance of the service is already running. "
              "(error 1056)\n");
    EXPECT_EQ(run({"query", kName}, &output), kScToolOk);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(output.rfind("nfxtest RUNNING ", 0), 0u);
    // 0x80 is 8 * 16 = 128, the control that stops the service, here in hexadecimal.
    EXPECT_EQ(run({"control", kName, "0x80"}), kScToolOk);
    const std::vector<ServiceStatus> stopping = WaitForState(kServiceStopped);
    ASSERT_EQ(stopping.back().current_state, kServiceStopped);
    EXPECT_EQ(run({"query", kName}, &output), kScToolOk);
    EXPECT_EQ(output.rfind("nfxtest STOPPED ", 0), 0u);
    EXPECT_EQ(run({"control", kName, "128"}, &output), kScToolError);
    EXPECT_NE(output.find("(error 1062)"), std::string::npos);
    EXPECT_EQ(run({"query", "missing"}, &output), kScToolError);
    EXPECT_NE(output.find("(error 1060)"), std::string::npos);
    // In order: no arguments, no name, an unknown command, no code, a code above 255, a code with
    // a trailing letter and an argument too many. The tool answers these before it opens the
    // service database.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{},
                                                {"query"},
                                                {"stop", kName},
                                                {"control", kName},
                                                {"control", kName, "256"},
                                                {"control", kName, "12x"},
                                                {"query", kName, "extra"}}) {
        EXPECT_EQ(run(bad), kScToolUsage);
    }
}

TEST_F(ScmService, StopWhenAcceptedAndSystemdNotifications) {
    const std::string path = root_.path() + "/notify.sock";
    // The test plays systemd's part. The socket is bound before the start so that the service's
    // datagrams queue up and can be read after it has stopped.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zeroed and at most one byte less than the field is copied, so the path stays
    // terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("TEST_ACCEPT_STOP", "1", 1);
    // The service takes over the environment when it starts, so NOTIFY_SOCKET is needed only
    // during this call. The result is kept and checked later, so that a failed assertion cannot
    // leave the variable set.
    const platform::Status started = service_.Start();
    ::unsetenv("NOTIFY_SOCKET");
    ASSERT_EQ(started, kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    ServiceStatus s;
    ASSERT_EQ(service_.Control(kControlStop, s), kSuccess);
    ASSERT_EQ(WaitForState(kServiceStopped).back().current_state, kServiceStopped);

    std::string all;
    // Bounds each receive, so a missing notification fails the expectations below instead of
    // blocking the test.
    const timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    while (all.find("STATUS=Stopped") == std::string::npos) {
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        // The bar keeps datagrams apart, so an expected text cannot match across two of them.
        all.append(buffer, static_cast<std::size_t>(n)).push_back('|');
    }
    ::close(fd);
    EXPECT_NE(all.find("READY=1"), std::string::npos) << all;
    EXPECT_NE(all.find("STOPPING=1\nSTATUS=Stopping (checkpoint 1)"), std::string::npos) << all;
    EXPECT_NE(all.find("STATUS=Stopped (exit code 0)"), std::string::npos) << all;
}

TEST_F(ScmService, UnprivilegedCallerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user is no longer root, the process may not change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        ServiceStatus s;
        // The exit code tells the parent which step failed. The child leaves through _exit, so it
        // runs neither the fixture's destructors nor the rest of the test program, which belong to
        // the parent.
        if (service_.Control(128, s) != platform::kErrorAccessDenied) ::_exit(11);
        if (service_.Control(kControlInterrogate, s) != 0) ::_exit(12);
        if (s.current_state != kServiceRunning) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ServiceStatus s;
    // The refused 128 would have stopped the service, so it must still be running.
    EXPECT_EQ(service_.QueryStatus(s), kSuccess);
    EXPECT_EQ(s.current_state, kServiceRunning);
}

// Another user's flood of silent connections to the control socket neither starves nor delays
// root's controls: past its few connections the user's are refused at once.
TEST_F(ScmService, AnotherUsersFloodOfSilentConnectionsDelaysNoControl) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    const std::string path = internal::ControlSocketPath(kName);
    // The child writes one byte to this pipe once its flood is under way, so the timed controls do
    // not run before it.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // No terminator is copied, but the address was zeroed, so one follows the path.
        std::memcpy(address.sun_path, path.data(), path.size());
        std::vector<int> held;
        bool told = false;
        for (;;) {  // until killed: connect, send nothing, keep the newest 500
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (fd >= 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                held.push_back(fd);
            } else if (fd >= 0) {
                ::close(fd);
            }
            // Closing the oldest connection bounds the child's descriptors while new connections
            // keep arriving at the service.
            if (held.size() > 500) {
                ::close(held.front());
                held.erase(held.begin());
            }
            if (!told && held.size() >= 100) {
                told = ::write(ready[1], "r", 1) == 1;
            }
        }
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its write end, so a child that dies early makes this read return 0
    // instead of blocking for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the flood started";
    ::close(ready[0]);
    std::uint64_t slowest = 0;
    // The slowest of the 50 controls is judged, as an average could hide a single long delay.
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t start = platform::TickCount64();
        ServiceStatus s;
        EXPECT_EQ(service_.Control(kControlInterrogate, s), kSuccess) << "control " << i;
        slowest = std::max(slowest, platform::TickCount64() - start);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The old dispatcher dropped the oldest waiting connection past 64, root's among them.
    EXPECT_LT(slowest, 1000u) << "the slowest control took " << slowest << " ms";
}

// Any process that can open a file can lock it. Another user who locks every file of the scm
// folder they can open neither holds root's start of the service back (its starters' lock) nor
// keeps the service from taking its liveness lock, nor passes for a running service; that user
// still reads the running service as running.
TEST_F(ScmService, AnotherUsersLocksOnItsFilesHoldNoStartBackAndPassForNoService) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
    // One start and stop first, so that every file the folder keeps for the service is there.
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    ServiceStatus s;
    ASSERT_EQ(service_.Control(128, s), kSuccess);
    ASSERT_EQ(WaitForState(kServiceStopped).back().current_state, kServiceStopped);

    const std::string folder = root_.path() + "/run/scm";
    // The starters' lock as an older build left it, open to all.
    ASSERT_EQ(::chmod((folder + "/" + kName + ".status.start").c_str(), 0644), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(ready[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        std::vector<int> held;
        // Takes a lock on whatever this user can open; files with mode 0600 fail to open and are
        // passed over. O_NONBLOCK keeps a special file from blocking the open, and the descriptors
        // stay in held because closing one would drop its lock.
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const int fd = ::open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
        }
        // The count goes through the pipe as one byte, which is enough for the few files of one
        // service. It is sent after the loop, so the parent goes on only when the locks are in
        // place.
        const char count = static_cast<char>(held.size());
        if (::write(ready[1], &count, 1) != 1) ::_exit(11);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char count = 0;
    ASSERT_EQ(::read(ready[0], &count, 1), 1);
    ::close(ready[0]);
    EXPECT_GE(count, 2) << "the status block and the old starters' lock are open to all";
    // The holder's lock on the status file must not make the stopped service read as running.
    EXPECT_EQ(service_.QueryStatus(s), kSuccess);
    EXPECT_EQ(s.current_state, kServiceStopped);

    // The start runs beside; were it held back, the holder's end lets it go on.
    std::promise<platform::Status> started;
    std::future<platform::Status> start = started.get_future();
    // Start runs on a thread of its own so that the wait for it can be bounded.
    std::thread starter([&] { started.set_value(service_.Start()); });
    const bool answered =
        start.wait_for(std::chrono::milliseconds(platform::ScaleTimeout(20000))) ==
        std::future_status::ready;
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // Joined only after the holder has been killed: a start stuck on one of its locks could
    // otherwise keep join waiting.
    starter.join();
    EXPECT_TRUE(answered) << "the start waited for another user's lock";
    EXPECT_EQ(start.get(), kSuccess);
    EXPECT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);

    // This user may not open the liveness file, the case in which IsAttached goes by the process
    // named in the status block. Result 12 means that the query failed and 13 that it gave another
    // state.
    const int read = platform::RunAsNobody(false, [&] {
        ServiceStatus seen;
        if (service_.QueryStatus(seen) != 0) return 12;
        return seen.current_state == kServiceRunning ? 0 : 13;
    });
    EXPECT_EQ(read, 0) << "another user reads the running service as running";
}

TEST_F(ScmService, ProcessThatDiesReadsStopped) {
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    // The status block names the service process; end it without a report.
    std::ifstream in(root_.path() + "/run/scm/nfxtest.status", std::ios::binary);
    char block[64];
    ASSERT_TRUE(in.read(block, sizeof block));
    const pid_t pid = scm::testing::ServiceProcessId(kName);
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the process has no chance to report a stop.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ServiceStatus s;
    const std::uint64_t deadline = platform::TickCount64() + 10000;
    // Each round queries again, because a dead process changes nothing in the block that a wait
    // could notice.
    do {
        ASSERT_EQ(service_.QueryStatus(s), kSuccess);
        if (s.current_state == kServiceStopped) break;
        (void)service_.WaitForStatusChange(50, s);
    } while (platform::TickCount64() < deadline);
    EXPECT_EQ(s.current_state, kServiceStopped);
    // The exit code sets this apart from a clean stop, which reads 0.
    EXPECT_EQ(s.win32_exit_code, platform::kErrorProcessAborted);
}

// SIGTERM and SIGINT stop the service through its stop control, as a controller would: the handler
// gets the control once however many signals come, the service reports its stop and detaches, and
// the status reads a clean stop rather than a process that died. A signal that comes while the
// service starts is held until it runs.
TEST_F(ScmService, TerminationSignalsTakeTheStopControlsPath) {
    struct Case {
        const char* name;
        std::vector<int> signals;
        bool during_start;
    } cases[] = {
        {"SIGTERM", {SIGTERM}, false},
        {"SIGINT", {SIGINT}, false},
        {"SIGTERM three times", {SIGTERM, SIGTERM, SIGTERM}, false},
        {"SIGTERM then SIGINT", {SIGTERM, SIGINT}, false},
        {"SIGTERM while starting", {SIGTERM}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture and so one log; without this the controls of earlier cases
        // would be counted again.
        std::filesystem::remove(root_.path() + "/controls.log");
        if (c.during_start) ::setenv("TEST_HOLD_CHECKPOINTS", "1", 1);
        ASSERT_EQ(service_.Start(), kSuccess);
        if (c.during_start) {
            ASSERT_TRUE(WaitForHeldCheckpoint(kServiceStartPending));
        } else {
            ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
        }
        const pid_t pid = scm::testing::ServiceProcessId(kName);
        ASSERT_GT(pid, 0);
        // The signals follow each other without a pause, so later ones can arrive while the first
        // is still being handled. They must still give a single control.
        for (const int signal : c.signals) ASSERT_EQ(::kill(pid, signal), 0);
        ServiceStatus s;
        if (c.during_start) {
            ASSERT_EQ(service_.QueryStatus(s), kSuccess);
            // The signal has been sent, yet the service still holds at its start checkpoint and
            // has not turned to stopping.
            EXPECT_EQ(s.current_state, kServiceStartPending);
            ::unsetenv("TEST_HOLD_CHECKPOINTS");
            // Releases the held checkpoint (and with it, once running, the held signal).
            (void)service_.Control(kControlInterrogate, s);
            // The running service has its own copy of the environment, so clearing the variable
            // here does not change it, and it holds again at the last stop checkpoint.
            ASSERT_TRUE(WaitForHeldCheckpoint(kServiceStopPending));
            (void)service_.Control(kControlInterrogate, s);
        }
        const ServiceStatus stopped = WaitForState(kServiceStopped).back();
        EXPECT_EQ(stopped.current_state, kServiceStopped);
        EXPECT_EQ(stopped.win32_exit_code, 0u);
        std::vector<std::string> controls = ControlsReceived();
        // Interrogates are left out because their number differs between cases. What remains must
        // be one 128, the control through which this service stops.
        std::erase(controls, std::to_string(kControlInterrogate));
        EXPECT_EQ(controls, std::vector<std::string>{"128"});
        // The process has ended (the status block is no longer held).
        const std::uint64_t deadline = platform::TickCount64() + 10000;
        // The service reports stopped before its process ends, so the end has to be waited for.
        // Signal 0 goes on succeeding until the process has ended and been reaped.
        while (::kill(pid, 0) == 0 && platform::TickCount64() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_NE(::kill(pid, 0), 0);
    }
}

TEST_F(ScmService, DeleteWhileRunningTakesEffectAtStop) {
    ASSERT_EQ(service_.Start(), kSuccess);
    ASSERT_EQ(WaitForState(kServiceRunning).back().current_state, kServiceRunning);
    ASSERT_EQ(service_.Delete(), kSuccess);
    // The first Delete only marks the running service; the second finds the mark and is refused.
    EXPECT_EQ(service_.Delete(), platform::kErrorServiceMarkedForDelete);
    Service other;
    ServiceConfig config;
    config.binary_path = "/bin/true";
    // The name stays taken while the marked service runs. The refusal gives the mark as its
    // reason, not that the service exists.
    EXPECT_EQ(manager_.CreateService(kName, config, kServiceAllAccess, other),
              platform::kErrorServiceMarkedForDelete);
    ServiceStatus s;
    ASSERT_EQ(service_.Control(128, s), kSuccess);
    ASSERT_EQ(WaitForState(kServiceStopped).back().current_state, kServiceStopped);
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    // The entry is removed only after the process has detached, which comes later than its stopped
    // report, so the test polls until the service can no longer be opened.
    while (manager_.OpenService(kName, kServiceAllAccess, other) == 0 &&
           platform::TickCount64() < deadline) {
        ::usleep(10'000);
    }
    EXPECT_EQ(manager_.OpenService(kName, kServiceAllAccess, other),
              platform::kErrorServiceDoesNotExist);
}

}  // namespace
}  // namespace nfx::scm
