// The service nfxsvc, started through service control, with the TDI filter host nfxtdid on one
// state root: curl, started through nfxrun or with the LD_PRELOAD feeder, waits in connect() until
// the trust prompt is answered by a notifier in another process, and the answer decides whether
// its connection is ever made (tcpdump on the loopback counts the SYNs). Needs root; skipped
// otherwise.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "drivers/tdi/host/device_server.h"
#include "drivers/tdi/host/testing/live_service.h"
#include "drivers/tdi/host/testing/nonblocking_connect.h"
#include "drivers/tdi/testing/free_port.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/reports/alert_share.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"
#include "tools/demo_config.h"

namespace {

using nfx::tdi_testing::FreePort;

using nfx::kobj::testing::ChildProcess;
using nfx::kobj::testing::WaitUntil;
using nfx::tdi_testing::InstallPromptingService;
using nfx::tdi_testing::kNonBlockingRuns;
using nfx::tdi_testing::LiveServiceLog;
using nfx::tdi_testing::NonBlockingRun;
using nfx::tdi_testing::PrintedAsPlain;
using nfx::tdi_testing::StartLiveService;
using nfx::tdi_testing::StartNotifierStub;
using nfx::tdi_testing::StopLiveService;

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Scaled(std::uint32_t ms) { return static_cast<int>(nfx::platform::ScaleTimeout(ms)); }

// Counts into `seen` the lines of tcpdump's `capture` that hold `what`: read until `expected` have
// come (they come in the order of the runs, so once those are there any other would be too), then
// the rest once tcpdump is stopped.
void CountCaptured(ChildProcess& capture, const std::string& what, int expected, int& seen) {
    while (seen < expected) {
        const auto line = capture.ReadLine(Scaled(10000));
        if (!line) break;
        if (line->find(what) != std::string::npos) ++seen;
    }
    ASSERT_EQ(::kill(capture.pid(), SIGINT), 0);
    while (const auto line = capture.ReadLine(Scaled(10000))) {
        if (line->find(what) != std::string::npos) ++seen;
    }
}

// The only child of a process, once it has one.
std::optional<pid_t> ChildOf(pid_t parent) {
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                     "/children");
    pid_t child = 0;
    if (in >> child) return child;
    return std::nullopt;
}

// True while the process's main thread sits in the system call `number`.
bool InSystemCall(pid_t pid, long number) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long found = -1;
    return (in >> found) && found == number;
}

const nfx::tdi_testing::LivePrograms kPrograms{NFX_SVC, NFX_SC, NFX_NOTIFIER_STUB};

class TdiServiceLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: runs the installed service and its TDI filter host";
        }
        if (Shell("for t in curl python3 gsf tcpdump; do command -v $t >/dev/null || exit 1; "
                  "done") != 0) {
            GTEST_SKIP() << "curl, python3, gsf or tcpdump missing";
        }
        home_ = root_.path() + "/home";
        ASSERT_TRUE(InstallPromptingService(kPrograms, root_.path(), home_));
        tdid_ = std::make_unique<ChildProcess>(NFX_TDID, std::vector<std::string>{});
        const auto serving = tdid_->ReadLine(Scaled(20000));
        ASSERT_TRUE(serving && serving->starts_with("nfxtdid: serving")) << serving.value_or("");

        started_ = true;
        ASSERT_TRUE(StartLiveService(kPrograms, root_.path(), home_));

        // Application control holds connects once its handler has opened the driver's queue and
        // set its options.
        EXPECT_TRUE(nfx::tdi_testing::WaitUntilApplicationControlRefuses(NFX_TDI_RUN, root_.path(),
                                                                         Scaled(30000)));

        notifier_ = StartNotifierStub(kPrograms, root_.path(), answers_);
        ASSERT_NE(notifier_, nullptr);
    }

    void TearDown() override {
        if (started_) {
            EXPECT_TRUE(StopLiveService(kPrograms));
        }
        notifier_.reset();
        tdid_.reset();
    }

    std::string ServiceLog() const { return LiveServiceLog(root_.path(), home_); }

    // The notifier's answers: block once (through nfxrun, then through the interposer), then
    // allow always.
    std::vector<std::string> answers_ = {"32", "32", "1"};
    nfx::platform::ScopedStateRoot root_;
    std::string home_;
    std::unique_ptr<ChildProcess> tdid_;
    std::unique_ptr<ChildProcess> notifier_;
    bool started_ = false;
};

TEST_F(TdiServiceLiveTest, CurlIsHeldAtConnectUntilTheTrustPromptIsAnswered) {
    const std::uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    const std::string url = "http://127.0.0.2:" + std::to_string(port) + "/";
    ChildProcess web(
        "/bin/sh",
        {"-c", "cd / && PATH=/usr/bin:/bin exec python3 -u -m http.server --bind 127.0.0.2 " +
                   std::to_string(port) + " 2>&1"});
    const auto up = web.ReadLine(Scaled(20000));
    ASSERT_TRUE(up && up->starts_with("Serving HTTP")) << up.value_or("");
    // Every SYN to the server, one line each (-l: at once).
    ChildProcess capture("/bin/sh", {"-c",
                                     "exec tcpdump -i lo -n -l --immediate-mode 'tcp[tcpflags] == "
                                     "tcp-syn and dst host 127.0.0.2 and dst port " +
                                         std::to_string(port) + "' 2>&1"});
    for (;;) {
        const auto line = capture.ReadLine(Scaled(20000));
        ASSERT_TRUE(line.has_value()) << "tcpdump did not start";
        if (line->find("listening on") != std::string::npos) break;
    }

    const std::vector<std::string> curl = {"curl",           "-s", "-o", "/dev/null", "-w",
                                           "%{http_code}\n", url};
    const std::string preload = "LD_PRELOAD=" NFX_TDI_PRELOAD;
    struct Run {
        const char* name;
        bool launcher;  // nfxrun, else the LD_PRELOAD feeder
        bool prompt;    // the notifier is asked
        int exit_code;  // curl's: 7 could not connect
    } const runs[] = {
        {"block once through nfxrun", true, true, 7},
        {"block once through the interposer", false, true, 7},
        {"allow always", true, true, 0},
        {"allowed again through nfxrun: no prompt", true, false, 0},
        {"allowed again through the interposer: no prompt", false, false, 0},
    };
    int served = 0;
    // The trace before the first connect decided without a prompt: deciding writes no line.
    std::optional<std::size_t> trace_lines;
    const auto count_lines = [&] {
        const std::string log = ServiceLog();
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        if (!r.prompt && !trace_lines) trace_lines = count_lines();
        // The prompt stays unanswered while the notifier is stopped: curl must wait in connect.
        if (r.prompt) {
            ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
        }
        // curl is the only child of what the test starts: nfxrun, or a shell for the
        // interposer. The shell stands where nfxrun stands, a parent application control has not
        // seen start (the test program itself, which it has seen, is a parent it would ask
        // about once more after "allow always" for curl).
        std::unique_ptr<ChildProcess> run;
        if (r.launcher) {
            run = std::make_unique<ChildProcess>(NFX_TDI_RUN, curl);
        } else {
            std::vector<std::string> shell = {"-c", "\"$@\"; exit $?", "sh"};
            shell.insert(shell.end(), curl.begin(), curl.end());
            run =
                std::make_unique<ChildProcess>("/bin/sh", shell, std::vector<std::string>{preload});
        }
        if (r.prompt) {
            // nfxrun's program waits in connect() itself; the interposer waits for the host's
            // answer in recvfrom() before it calls connect().
            const long held_in = r.launcher ? SYS_connect : SYS_recvfrom;
            std::optional<pid_t> program;
            EXPECT_TRUE(WaitUntil(
                [&] { return (program = ChildOf(run->pid())) && InSystemCall(*program, held_in); },
                Scaled(20000)));
            EXPECT_EQ(run->Wait(0), std::nullopt);
            ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
            const auto request = notifier_->ReadLine(Scaled(20000));
            ASSERT_TRUE(request.has_value());
            EXPECT_NE(request->find(" curl "), std::string::npos) << *request;
        }
        EXPECT_EQ(run->Wait(Scaled(10000)), r.exit_code);
        // A prompt's line comes before its answer, so before curl ends.
        if (!r.prompt) {
            EXPECT_EQ(notifier_->ReadLine(0), std::nullopt);
        }
        EXPECT_EQ(run->ReadLine(Scaled(2000)), r.exit_code == 0 ? "200" : "000");
        if (r.exit_code == 0) {
            ++served;
            const auto line = web.ReadLine(Scaled(20000));
            ASSERT_TRUE(line.has_value());
            EXPECT_NE(line->find("\"GET / HTTP/1.1\" 200"), std::string::npos) << *line;
        }
    }
    ASSERT_TRUE(trace_lines.has_value());
    EXPECT_EQ(count_lines(), *trace_lines) << ServiceLog();
    // No further prompt: the notifier printed nothing more.
    notifier_->Kill();
    EXPECT_EQ(notifier_->ReadLine(Scaled(500)), std::nullopt);

    // The SYNs: one per allowed run, none for a blocked one. They reach the capture in the order
    // of the runs, so once the allowed runs' SYNs are there, a blocked run's would be too.
    EXPECT_EQ(served, 3);
    const std::string syn = " > 127.0.0.2." + std::to_string(port) + ": Flags [S]";
    int syns = 0;
    CountCaptured(capture, syn, served, syns);
    EXPECT_EQ(syns, served);

    // Another account cannot open the control device.
    const std::string control =
        nfx::tdi_host::DeviceServer::ControlPath(nfx::platform::CurrentStatePaths().run_dir);
    const pid_t stranger = ::fork();
    ASSERT_GE(stranger, 0);
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, control.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        const int result =
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::_exit(result == 0 ? 1 : errno == EACCES ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The notifier blocks three times, then allows always.
class TdiServiceBlockingLiveTest : public TdiServiceLiveTest {
protected:
    TdiServiceBlockingLiveTest() { answers_ = {"32", "32", "32", "1"}; }
};

// A connected datagram socket's first write() or writev() to its peer (through the socket's own
// descriptor or a copy) is held for the trust prompt as a send to that peer is, through either
// feeder and for a user as for root: refused, the call fails with EACCES and no datagram reaches
// the wire (tcpdump on the loopback); allowed, it goes.
TEST_F(TdiServiceBlockingLiveTest, AConnectedDatagramSocketsWriteIsHeldAndARefusedOneNeverLeaves) {
    const std::uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    const std::string port_text = std::to_string(port);
    ChildProcess capture("/bin/sh", {"-c",
                                     "exec tcpdump -i lo -n -l --immediate-mode 'udp and dst host "
                                     "127.0.0.2 and dst port " +
                                         port_text + "' 2>&1"});
    for (;;) {
        const auto line = capture.ReadLine(Scaled(20000));
        ASSERT_TRUE(line.has_value()) << "tcpdump did not start";
        if (line->find("listening on") != std::string::npos) break;
    }
    // A user's program reaches the feed socket in the state root.
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(nfx::platform::CurrentStatePaths().run_dir,
                                 std::filesystem::perms(0711));
    // Prints "ok", or the errno of the failed write.
    static const char kProgram[] =
        "import os, socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "s.connect(('127.0.0.2', int(sys.argv[2])))\n"
        "try:\n"
        "    if sys.argv[1] == 'write':\n"
        "        os.write(s.fileno(), b'written')\n"
        "    elif sys.argv[1] == 'copy':\n"
        "        os.dup2(s.fileno(), 42)\n"
        "        os.write(42, b'written on a copy')\n"
        "    else:\n"
        "        os.writev(s.fileno(), [b'written ', b'in pieces'])\n"
        "    print('ok', flush=True)\n"
        "except OSError as e:\n"
        "    print(e.errno, flush=True)\n";
    struct Run {
        const char* name;
        bool launcher;  // nfxrun, else the LD_PRELOAD feeder
        const char* call;
        bool as_user;  // run as nobody
        bool prompt;   // the notifier is asked (block, block, then allow always)
        const char* printed;
    } const runs[] = {
        {"write through nfxrun, a user's, blocked", true, "write", true, true, "13"},
        {"writev through the interposer, blocked", false, "writev", false, true, "13"},
        {"write on a copy through the interposer, a user's, blocked", false, "copy", true, true,
         "13"},
        {"writev through nfxrun, allowed always", true, "writev", false, true, "ok"},
        {"write through the interposer, trusted now", false, "write", false, false, "ok"},
    };
    int sent = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        if (r.prompt) {
            ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
        }
        std::string command =
            r.as_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        command +=
            r.launcher ? std::string(NFX_TDI_RUN) + " " : "env LD_PRELOAD=" NFX_TDI_PRELOAD " ";
        command += "/usr/bin/python3 -c \"$0\" \"$1\" \"$2\"";
        ChildProcess run("/bin/sh", {"-c", command, kProgram, r.call, port_text});
        if (r.prompt) {
            // Held while the prompt stays unanswered.
            EXPECT_EQ(run.Wait(Scaled(1500)), std::nullopt);
            ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
            const auto request = notifier_->ReadLine(Scaled(20000));
            ASSERT_TRUE(request.has_value());
            EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
        }
        EXPECT_EQ(run.ReadLine(Scaled(20000)), r.printed) << ServiceLog();
        EXPECT_EQ(run.Wait(Scaled(10000)), 0);
        if (std::string(r.printed) == "ok") ++sent;
    }
    notifier_->Kill();
    EXPECT_EQ(notifier_->ReadLine(Scaled(500)), std::nullopt);

    // The datagrams reach the capture in the order of the runs: once the allowed runs' are
    // there, a refused run's would be too.
    const std::string datagram = " > 127.0.0.2." + port_text + ": UDP";
    int seen = 0;
    CountCaptured(capture, datagram, sent, seen);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(seen, sent);
}

// The service with a notifier that allows every program always.
class TdiServiceTrustingLiveTest : public TdiServiceLiveTest {
protected:
    TdiServiceTrustingLiveTest() { answers_ = {"1"}; }
};

// A program that connects without blocking and waits for its socket to become writable, as event
// loops do, sees under nfxrun what a plain connect gives once the service allows it: writable
// with no error when the peer listens, the refusal through SO_ERROR (or at once) when it does
// not, and no hang; for a user as for root, with poll, epoll, asyncio and curl.
TEST_F(TdiServiceTrustingLiveTest, ANonBlockingConnectUnderNfxrunWakesItsWaitAsAPlainOneDoes) {
    const std::uint16_t port = FreePort(), closed = FreePort();
    ASSERT_NE(port, 0);
    ASSERT_NE(closed, 0);
    ChildProcess web(
        "/bin/sh",
        {"-c", "cd / && PATH=/usr/bin:/bin exec python3 -u -m http.server --bind 127.0.0.2 " +
                   std::to_string(port) + " 2>&1"});
    const auto up = web.ReadLine(Scaled(20000));
    ASSERT_TRUE(up && up->starts_with("Serving HTTP")) << up.value_or("");
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(nfx::platform::CurrentStatePaths().run_dir,
                                 std::filesystem::perms(0711));

    const std::string listening = std::to_string(port), refusing = std::to_string(closed);
    for (const bool as_user : {false, true}) {
        const std::string user =
            as_user ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
        for (const NonBlockingRun& r : kNonBlockingRuns) {
            SCOPED_TRACE(std::string(r.name) + (as_user ? ", a user's" : ", root's"));
            // What a plain connect gives, then the same under nfxrun.
            for (const bool fed : {false, true}) {
                const std::string command = user + (fed ? std::string(NFX_TDI_RUN) + " " : "") +
                                            "/usr/bin/python3 -c \"$0\" \"$1\" \"$2\" \"$3\"";
                ChildProcess run("/bin/sh", {"-c", command, r.program, r.how, "127.0.0.2",
                                             r.listening ? listening : refusing});
                const auto printed = run.ReadLine(Scaled(20000));
                EXPECT_TRUE(PrintedAsPlain(r, printed))
                    << (fed ? "nfxrun: " : "plain: ") << printed.value_or("(nothing)");
                EXPECT_EQ(run.Wait(Scaled(10000)), 0);
            }
        }
        // curl's own non-blocking connect and wait.
        for (const bool fed : {false, true}) {
            ChildProcess curl("/bin/sh",
                              {"-c", user + (fed ? std::string(NFX_TDI_RUN) + " " : "") +
                                         "/usr/bin/curl -s -o /dev/null -w '%{http_code}\\n' "
                                         "--max-time 10 http://127.0.0.2:" +
                                         listening + "/"});
            EXPECT_EQ(curl.ReadLine(Scaled(20000)), "200") << (fed ? "nfxrun" : "plain");
            EXPECT_EQ(curl.Wait(Scaled(10000)), 0);
        }
    }
}

// A service that stops answers no prompt any more: a connect held for one goes on at once,
// allowed, rather than waiting out the prompt's minute.
TEST_F(TdiServiceLiveTest, AStopReleasesAHeldConnectAtOnceAsAllowed) {
    const std::uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    ChildProcess web(
        "/bin/sh",
        {"-c", "cd / && PATH=/usr/bin:/bin exec python3 -u -m http.server --bind 127.0.0.2 " +
                   std::to_string(port) + " 2>&1"});
    const auto up = web.ReadLine(Scaled(20000));
    ASSERT_TRUE(up && up->starts_with("Serving HTTP")) << up.value_or("");
    ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
    ChildProcess run(NFX_TDI_RUN, {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}\n",
                                   "http://127.0.0.2:" + std::to_string(port) + "/"});
    std::optional<pid_t> program;
    ASSERT_TRUE(WaitUntil(
        [&] { return (program = ChildOf(run.pid())) && InSystemCall(*program, SYS_connect); },
        Scaled(20000)));
    // Held for the prompt: the notifier cannot answer.
    EXPECT_EQ(run.Wait(Scaled(1000)), std::nullopt);

    ChildProcess stop(NFX_SC, {"control", "nfxsvc", "128"});
    EXPECT_EQ(stop.Wait(Scaled(60000)), 0);
    // Well inside the prompt's 60 s.
    EXPECT_EQ(run.Wait(Scaled(20000)), 0);
    EXPECT_EQ(run.ReadLine(Scaled(2000)), "200");
    ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
}

}  // namespace
