// Application control of a program started plainly: nfxtdid holds every new outbound TCP and UDP
// flow and every offer to a listener of its network namespace (--system-wide) while the service
// nfxsvc, started through service control, decides it. A curl run with nothing around it (no
// nfxrun, no interposer) in a namespace whose veth pair leads to a web server in another waits
// until the trust prompt is answered through the notifier stub; refused, it fails without a SYN on
// the wire (tcpdump on its veth end), and after "allow always" it is served without a prompt. A
// plain UDP sender's datagram and a plain listener's first offer are held, refused and allowed the
// same way, and a user's ping as its datagram send of protocol 1. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/object_names.h"
#include "common/shared_memory.h"
#include "console/shell/app/report_logic.h"
#include "drivers/tdi/host/flow_queue.h"
#include "drivers/tdi/host/service_gate.h"
#include "drivers/tdi/host/testing/held_call.h"
#include "drivers/tdi/host/testing/live_service.h"
#include "drivers/tdi/host/testing/nonblocking_connect.h"
#include "drivers/tdi/testing/driver_message.h"
#include "drivers/tdi/testing/service_link.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/state_root.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/reports/alert_share.h"
#include "protocol/service/named_objects.h"
#include "protocol/service/shared_block.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"
#include "tools/demo_config.h"

namespace {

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
using nfx::vxd::testing::LiveNetnsSkipReason;
using nfx::vxd::testing::NetnsWebServer;
using nfx::vxd::testing::ScratchNetns;
using nfx::vxd::testing::Shell;

int Scaled(std::uint32_t ms) { return static_cast<int>(nfx::platform::ScaleTimeout(ms)); }

const nfx::tdi_testing::LivePrograms kPrograms{NFX_SVC, NFX_SC, NFX_NOTIFIER_STUB};

const std::string kServer = "10.82.0.2";
const std::string kClient = "10.82.0.1";
constexpr const char* kPython = "/usr/bin/python3";

// Sends one datagram to <address>:9999 and keeps its socket until its input ends (the socket
// names the program).
constexpr const char kUdpSender[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.sendto(b'held until trusted', (sys.argv[1], 9999))\n"
    "print('sent', flush=True)\n"
    "sys.stdin.read()\n";

// Listens on <address>:<port> (an IPv6 address when it has a colon) and takes offers until its
// input ends.
constexpr const char kListener[] =
    "import socket, sys, threading\n"
    "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
    "l = socket.socket(family, socket.SOCK_STREAM)\n"
    "l.bind((sys.argv[1], int(sys.argv[2])))\n"
    "l.listen()\n"
    "def serve():\n"
    "    while True:\n"
    "        c, _ = l.accept()\n"
    "        print('accepted', flush=True)\n"
    "        c.close()\n"
    "threading.Thread(target=serve, daemon=True).start()\n"
    "print('listening', flush=True)\n"
    "sys.stdin.read()\n";
const std::string kUrl = "http://" + kServer + ":8080/";

class AppControlLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveNetnsSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (Shell(std::string("for t in gsf tcpdump nft ") + kPython +
                  "; do command -v $t >/dev/null || exit 1; done") != 0) {
            GTEST_SKIP() << "gsf, tcpdump, nft or " << kPython << " missing";
        }
        const std::string tag = std::to_string(::getpid());
        client_ = std::make_unique<ScratchNetns>(netns_prefix_ + "c" + tag);
        server_ = std::make_unique<ScratchNetns>(netns_prefix_ + "s" + tag);
        ASSERT_TRUE(client_->made() && server_->made());
        const std::string c = "ip -n " + client_->name() + " ";
        const std::string s = "ip -n " + server_->name() + " ";
        ASSERT_EQ(
            Shell(c + "link add nfxac0 type veth peer name nfxac1 netns " + server_->name() +
                  " && " + c + "addr add 10.82.0.1/24 dev nfxac0 && " + c +
                  "link set nfxac0 up && " + c + "link set lo up && " + s + "addr add " + kServer +
                  "/24 dev nfxac1 && " + s + "link set nfxac1 up && " + s + "link set lo up"),
            0);
        site_ = root_.path() + "/site";
        std::filesystem::create_directories(site_);
        std::ofstream(site_ + "/index.html") << "held until trusted\n";
        web_ = std::make_unique<NetnsWebServer>(server_->name(), site_);
        ASSERT_TRUE(WaitUntil(
            [&] {
                return InClient({"curl", "-s", "-o", "/dev/null", kUrl}) == 0;
            },
            Scaled(20000)));

        home_ = root_.path() + "/home";
        ASSERT_TRUE(InstallPromptingService(kPrograms, root_.path(), home_));

        // A table an earlier host left behind is replaced.
        ASSERT_EQ(Shell("ip netns exec " + client_->name() + " nft add table ip nfxtdi && " +
                        "ip netns exec " + client_->name() + " nft add chain ip nfxtdi stale"),
                  0);
        ASSERT_NO_FATAL_FAILURE(StartHost());
        if (IsSkipped()) return;
        EXPECT_NE(
            Shell("ip netns exec " + client_->name() + " nft list table ip nfxtdi | grep -q stale"),
            0);

        if (!with_service_) return;
        started_ = true;
        ASSERT_TRUE(StartLiveService(kPrograms, root_.path(), home_));
        // Application control holds connects once its handler has opened the driver's queue and
        // set its options: until then a probe (curl under another name, so the trust store has
        // no answer for curl) is served; from then on the service refuses it, unknown and with no
        // notifier to ask, and its connect fails (exit 7).
        const std::string probe = root_.path() + "/nfxprobe";
        std::filesystem::copy_file("/usr/bin/curl", probe);
        EXPECT_TRUE(WaitUntil(
            [&] {
                return InClient({probe, "-s", "--max-time", "5", "-o", "/dev/null", kUrl}) == 7;
            },
            Scaled(30000)));

        notifier_ = StartNotifierStub(kPrograms, root_.path(), answers_);
        ASSERT_NE(notifier_, nullptr);
    }

    void TearDown() override {
        if (started_) {
            EXPECT_TRUE(StopLiveService(kPrograms));
        }
        notifier_.reset();
        if (tdid_) {
            // A host that stops takes its table with it.
            ASSERT_EQ(::kill(tdid_->pid(), SIGTERM), 0);
            EXPECT_EQ(tdid_->Wait(Scaled(20000)), 0);
            EXPECT_NE(Shell("ip netns exec " + client_->name() +
                            " nft list table ip nfxtdi >/dev/null 2>&1"),
                      0);
            tdid_.reset();
        }
        web_.reset();
    }

    // Starts the host with its system-wide path in the client's namespace, its standard error
    // appended to HostErrors(); skips the test where the path cannot be had.
    void StartHost() {
        tdid_ = std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c",
                                                "exec ip netns exec \"$0\" \"$1\" --system-wide "
                                                "2>>\"$2\"",
                                                client_->name(), NFX_TDID, HostErrors()});
        const auto serving = tdid_->ReadLine(Scaled(20000));
        ASSERT_TRUE(serving && serving->starts_with("nfxtdid: serving")) << serving.value_or("");
        const auto path = tdid_->ReadLine(Scaled(20000));
        ASSERT_TRUE(path.has_value());
        if (path->starts_with("nfxtdid: no system-wide path")) GTEST_SKIP() << *path;
        ASSERT_TRUE(path->starts_with("nfxtdid: system-wide path on")) << *path;
    }
    std::string HostErrors() const { return root_.path() + "/nfxtdid.err"; }

    // A program run in the client namespace and waited for: its exit code.
    int InClient(const std::vector<std::string>& command) {
        std::vector<std::string> args = {"netns", "exec", client_->name()};
        args.insert(args.end(), command.begin(), command.end());
        ChildProcess run("/usr/sbin/ip", args);
        return run.Wait(Scaled(30000)).value_or(-1);
    }

    // tcpdump in namespace `netns` on its veth end `device`, one line per packet `filter` takes,
    // once it listens.
    static std::unique_ptr<ChildProcess> Capture(const std::string& netns,
                                                 const std::string& device,
                                                 const std::string& filter) {
        auto capture = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c", "exec ip netns exec " + netns + " tcpdump -i " + device +
                                               " -n -l --immediate-mode '" + filter + "' 2>&1"});
        for (;;) {
            const auto line = capture->ReadLine(Scaled(20000));
            if (!line) return nullptr;
            if (line->find("listening on") != std::string::npos) return capture;
        }
    }

    // The capture's lines from now on: read until `expected` of them hold `text`, then the rest
    // once tcpdump ends. Packets reach the capture in the order sent, so one that should not
    // have left comes before the expected ones.
    static std::vector<std::string> LinesToEnd(ChildProcess& capture, const std::string& text,
                                               int expected) {
        std::vector<std::string> lines;
        for (int seen = 0; seen < expected;) {
            const auto line = capture.ReadLine(Scaled(10000));
            if (!line) break;
            if (line->find(text) != std::string::npos) ++seen;
            lines.push_back(*line);
        }
        if (::kill(capture.pid(), SIGINT) != 0) return lines;
        while (const auto line = capture.ReadLine(Scaled(10000))) lines.push_back(*line);
        return lines;
    }
    static long Holding(const std::vector<std::string>& lines, const std::string& text) {
        return std::ranges::count_if(
            lines, [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }

    // A python program run in a namespace by a shell, as a user's shell would run it (python3 is
    // the name the prompt shows). The program must end when its input does.
    std::unique_ptr<ChildProcess> Python(const std::string& netns, const std::string& program,
                                         const std::vector<std::string>& args = {}) {
        std::vector<std::string> command = {
            "-c", "ip netns exec \"$0\" \"$@\"; exit $?", netns, kPython, "-c", program};
        command.insert(command.end(), args.begin(), args.end());
        return std::make_unique<ChildProcess>("/bin/sh", command);
    }

    // A connect from the server's namespace to the client's port: curl's exit code (28: timed
    // out connecting; 52 or 56: connected, and the listener closed at once).
    std::unique_ptr<ChildProcess> ConnectFromServer(int port) {
        return std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{
                           "-c", "ip netns exec " + server_->name() +
                                     " curl -s --connect-timeout 5 -o /dev/null http://" + kClient +
                                     ":" + std::to_string(port) + "/; exit $?"});
    }

    std::string ServiceLog() const { return LiveServiceLog(root_.path(), home_); }

    // `command` in the client's namespace as user `uid` (group the same, no others).
    std::unique_ptr<ChildProcess> AsUser(std::uint32_t uid,
                                         const std::vector<std::string>& command) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> args = {"-c",
                                         "exec ip netns exec \"$0\" setpriv --reuid=" + id +
                                             " --regid=" + id + " --clear-groups -- \"$@\"",
                                         client_->name()};
        args.insert(args.end(), command.begin(), command.end());
        return std::make_unique<ChildProcess>("/bin/sh", args);
    }

    // The notifier's answers: block once, then allow always.
    std::vector<std::string> answers_ = {"32", "1"};
    // Without it the test is the service, on the host's control socket.
    bool with_service_ = true;
    std::string netns_prefix_ = "nfxac";  // the namespaces' names: prefix, "c" or "s", pid

    nfx::platform::ScopedStateRoot root_;
    std::unique_ptr<ScratchNetns> client_, server_;
    std::string site_, home_;
    std::unique_ptr<NetnsWebServer> web_;
    std::unique_ptr<ChildProcess> tdid_;
    std::unique_ptr<ChildProcess> notifier_;
    bool started_ = false;
};

TEST_F(AppControlLiveTest, UnwrappedCurlIsHeldPromptedRefusedWithoutASynThenAllowedAlways) {
    // Every SYN to the server leaving the client's namespace, one line each (-l: at once).
    ChildProcess capture("/bin/sh", {"-c", "exec ip netns exec " + client_->name() +
                                               " tcpdump -i nfxac0 -n -l --immediate-mode "
                                               "'tcp[tcpflags] == tcp-syn and dst host " +
                                               kServer + " and dst port 8080' 2>&1"});
    for (;;) {
        const auto line = capture.ReadLine(Scaled(20000));
        ASSERT_TRUE(line.has_value()) << "tcpdump did not start";
        if (line->find("listening on") != std::string::npos) break;
    }
    struct Run {
        const char* name;
        bool prompt;    // the notifier is asked
        int exit_code;  // curl's: 7 could not connect
    } const runs[] = {
        {"block once", true, 7},
        {"allow always", true, 0},
        {"allowed again: no prompt", false, 0},
    };
    int served = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        // The prompt stays unanswered while the notifier is stopped: curl must wait.
        if (r.prompt) {
            ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
        }
        // Started plainly in the client's namespace, by a shell application control has not seen
        // start (as a user's shell would).
        ChildProcess run("/bin/sh", {"-c", "ip netns exec " + client_->name() +
                                               " curl -s -o /dev/null -w '%{http_code}\\n' " +
                                               kUrl + "; exit $?"});
        if (r.prompt) {
            EXPECT_EQ(run.Wait(Scaled(1500)), std::nullopt);
            ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
            const auto request = notifier_->ReadLine(Scaled(20000));
            ASSERT_TRUE(request.has_value());
            EXPECT_NE(request->find(" curl "), std::string::npos) << *request;
        }
        EXPECT_EQ(run.Wait(Scaled(20000)), r.exit_code);
        if (!r.prompt) {
            EXPECT_EQ(notifier_->ReadLine(0), std::nullopt);
        }
        EXPECT_EQ(run.ReadLine(Scaled(2000)), r.exit_code == 0 ? "200" : "000");
        if (r.exit_code == 0) ++served;
    }
    notifier_->Kill();
    EXPECT_EQ(notifier_->ReadLine(Scaled(500)), std::nullopt);

    // The SYNs: one per allowed run, none for the refused one (nor its kernel's retries). They
    // reach the capture in the order of the runs, so once the allowed runs' SYNs are there, a
    // refused run's would be too.
    EXPECT_EQ(served, 2);
    const std::string syn = " > " + kServer + ".8080: Flags [S]";
    int syns = 0;
    while (syns < served) {
        const auto line = capture.ReadLine(Scaled(10000));
        if (!line) break;
        if (line->find(syn) != std::string::npos) ++syns;
    }
    ASSERT_EQ(::kill(capture.pid(), SIGINT), 0);
    while (const auto line = capture.ReadLine(Scaled(10000))) {
        if (line->find(syn) != std::string::npos) ++syns;
    }
    EXPECT_EQ(syns, served);
}

// A plain UDP sender: its first datagram to the server waits in the kernel while the prompt is
// unanswered; "block once" drops it (nothing on the wire), "allow always" lets it go, and a later
// sender's goes at once. The sender keeps its socket until its input ends: the socket names the
// program.
TEST_F(AppControlLiveTest, UnwrappedUdpSendersDatagramIsHeldPromptedRefusedThenAllowedAlways) {
    auto capture =
        Capture(client_->name(), "nfxac0", "udp and dst host " + kServer + " and dst port 9999");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    const std::string datagram = " > " + kServer + ".9999: UDP";
    struct Run {
        const char* name;
        bool prompt;
        bool sent;  // the datagram reaches the wire
    } const runs[] = {
        {"block once", true, false},
        {"allow always", true, true},
        {"allowed again: no prompt", false, true},
    };
    int sent = 0;
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        if (r.prompt) {
            ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
        }
        const auto sender = Python(client_->name(), kUdpSender, {kServer});
        ASSERT_EQ(sender->ReadLine(Scaled(20000)), "sent");
        if (r.prompt) {
            // Held: nothing on the wire while nobody answers.
            const auto early = capture->ReadLine(Scaled(1500));
            EXPECT_EQ(early, std::nullopt) << early.value_or("");
            ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
            const auto request = notifier_->ReadLine(Scaled(20000));
            ASSERT_TRUE(request.has_value());
            EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
        }
        if (r.sent) {
            const auto line = capture->ReadLine(Scaled(20000));
            ASSERT_TRUE(line.has_value());
            EXPECT_NE(line->find(datagram), std::string::npos) << *line;
            ++sent;
        }
        if (!r.prompt) {
            EXPECT_EQ(notifier_->ReadLine(0), std::nullopt);
        }
        sender->CloseInput();
        EXPECT_EQ(sender->Wait(Scaled(20000)), 0);
    }
    // The refused run's datagram would have come before the allowed ones.
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(Holding(LinesToEnd(*capture, datagram, 0), datagram), 0);
}

// Takes datagrams on <address>:<port> (an IPv6 address when it has a colon), printing each as it
// comes, until its input ends.
constexpr const char kUdpServer[] =
    "import socket, sys, threading\n"
    "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
    "s = socket.socket(family, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "def serve():\n"
    "    while True:\n"
    "        data, _ = s.recvfrom(64)\n"
    "        print('got ' + data.decode(), flush=True)\n"
    "threading.Thread(target=serve, daemon=True).start()\n"
    "print('bound', flush=True)\n"
    "sys.stdin.read()\n";

// Sends three datagrams from one socket to <address>:<port> (an IPv6 address when it has a colon),
// 0.2 s apart (one flow).
constexpr const char kUdpPeer[] =
    "import socket, sys, time\n"
    "family = socket.AF_INET6 if ':' in sys.argv[1] else socket.AF_INET\n"
    "s = socket.socket(family, socket.SOCK_DGRAM)\n"
    "for word in ('one', 'two', 'three'):\n"
    "    s.sendto(word.encode(), (sys.argv[1], int(sys.argv[2])))\n"
    "    time.sleep(0.2)\n";

// A plain UDP server on the client's address, and a peer in the other namespace that sends it a
// new flow's datagrams. Root's server gets them unasked. A user's server's first one waits while
// the prompt is unanswered, as the server's receive from that peer: "block once" drops the flow's
// datagrams (the server gets none), "allow always" lets them in. Before, a user's server got them
// unasked.
TEST_F(AppControlLiveTest, AUsersUdpServerGetsANewInboundFlowOnlyOnceItIsAllowed) {
    if (Shell("command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux) to run programs as other users";
    }
    constexpr std::uint32_t kNobodyUid = 65534;
    struct Run {
        const char* name;
        bool root;
        bool prompt;
        bool received;
        int port;
    } const runs[] = {
        {"root's server: not asked", true, false, true, 9301},
        {"a user's server, blocked once", false, true, false, 9302},
        {"a user's server, allowed always", false, true, true, 9303},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string port = std::to_string(r.port);
        const auto server = r.root ? Python(client_->name(), kUdpServer, {kClient, port})
                                   : AsUser(kNobodyUid, {kPython, "-c", kUdpServer, kClient, port});
        ASSERT_EQ(server->ReadLine(Scaled(20000)), "bound");
        // Stopped, the notifier answers nothing: a datagram asked about waits.
        ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
        const auto peer = Python(server_->name(), kUdpPeer, {kClient, port});
        if (r.prompt) {
            EXPECT_EQ(peer->Wait(Scaled(20000)), 0);
            const auto early = server->ReadLine(Scaled(1000));
            EXPECT_EQ(early, std::nullopt) << early.value_or("");
        }
        ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
        if (r.prompt) {
            const auto request = notifier_->ReadLine(Scaled(20000));
            ASSERT_TRUE(request.has_value());
            EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
        }
        if (r.received) {
            for (const char* word : {"one", "two", "three"}) {
                EXPECT_EQ(server->ReadLine(Scaled(20000)), std::string("got ") + word);
            }
        } else {
            const auto line = server->ReadLine(Scaled(2000));
            EXPECT_EQ(line, std::nullopt) << line.value_or("");
        }
        EXPECT_EQ(peer->Wait(Scaled(20000)), 0);
        if (!r.prompt) {
            const auto request = notifier_->ReadLine(Scaled(1000));
            EXPECT_EQ(request, std::nullopt) << request.value_or("");
        }
        server->CloseInput();
        EXPECT_EQ(server->Wait(Scaled(20000)), 0);
    }
}

// Sends the words after the port to <address>:<port>, 0.2 s apart, from the source port given
// third (so that two runs are one flow).
constexpr const char kUdpPeerFromPort[] =
    "import socket, sys, time\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('', int(sys.argv[3])))\n"
    "for word in sys.argv[4:]:\n"
    "    s.sendto(word.encode(), (sys.argv[1], int(sys.argv[2])))\n"
    "    time.sleep(0.2)\n";

// A peer's datagram to a port no socket holds is dropped, not let on to the kernel's port
// unreachable: let on, its flow would be known to connection tracking, and a user's server that
// then binds the port would get the same flow's next datagrams unasked. Here the server binds
// after the peer's first datagram and is asked about the flow's next ones ("block once").
class AppControlLateUdpServerLiveTest : public AppControlLiveTest {
protected:
    AppControlLateUdpServerLiveTest() { answers_ = {"32"}; }
};

TEST_F(AppControlLateUdpServerLiveTest, AServerBoundAfterAPeersFirstDatagramIsAskedAboutItsFlow) {
    if (Shell("command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux) to run programs as other users";
    }
    const auto early =
        Python(server_->name(), kUdpPeerFromPort, {kClient, "9304", "9401", "early"});
    EXPECT_EQ(early->Wait(Scaled(20000)), 0);
    const auto server = AsUser(65534, {kPython, "-c", kUdpServer, kClient, "9304"});
    ASSERT_EQ(server->ReadLine(Scaled(20000)), "bound");
    const auto peer =
        Python(server_->name(), kUdpPeerFromPort, {kClient, "9304", "9401", "one", "two"});
    const auto request = notifier_->ReadLine(Scaled(20000));
    ASSERT_TRUE(request.has_value()) << "the flow's datagrams were not asked about";
    EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
    EXPECT_EQ(peer->Wait(Scaled(20000)), 0);
    const auto line = server->ReadLine(Scaled(2000));
    EXPECT_EQ(line, std::nullopt) << line.value_or("");
    server->CloseInput();
    EXPECT_EQ(server->Wait(Scaled(20000)), 0);
}

// A user's program that sends one datagram from a socket it closes at once (and then ends) gives
// the host no program to ask for: its datagrams are dropped, never let through unasked. (Where
// the host finds the socket before it closes, the notifier blocks the datagram once.)
class AppControlOneShotLiveTest : public AppControlLiveTest {
protected:
    AppControlOneShotLiveTest() { answers_ = {"32", "32", "32", "32", "32"}; }
};

TEST_F(AppControlOneShotLiveTest, AOneShotSendersDatagramsDoNotGetThroughUnasked) {
    if (Shell("command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux) to run programs as other users";
    }
    auto capture =
        Capture(client_->name(), "nfxac0", "udp and dst host " + kServer + " and dst port 9998");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    static const char kOneShots[] =
        "import socket, sys\n"
        "for _ in range(5):\n"
        "    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
        "    s.sendto(b'x', (sys.argv[1], 9998))\n"
        "    s.close()\n";
    const auto sender = AsUser(65534, {kPython, "-c", kOneShots, kServer});
    EXPECT_EQ(sender->Wait(Scaled(20000)), 0);
    const auto early = capture->ReadLine(Scaled(2000));
    EXPECT_EQ(early, std::nullopt) << early.value_or("");
    EXPECT_EQ(Holding(LinesToEnd(*capture, " > " + kServer + ".9998: UDP", 0), "UDP"), 0);
}

// A plain listener: the first offer to it waits while the prompt is unanswered, and the listener
// is decided once. "Block once" drops that offer and every later one to the same listener (no
// SYN-ACK on the wire, the peer's connect times out) while the program keeps its socket; a new
// listener allowed always takes its offers, the second without a prompt.
TEST_F(AppControlLiveTest, UnwrappedListenersFirstOfferIsHeldPromptedRefusedThenAllowedAlways) {
    auto capture =
        Capture(client_->name(), "nfxac0",
                "tcp[tcpflags] & (tcp-syn|tcp-ack) == (tcp-syn|tcp-ack) and src host " + kClient);
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    const std::string syn_ack = kClient + ".";

    // Refused: the offer held, then dropped with the kernel's retries; the next offer to the
    // same listener is dropped without a prompt.
    const auto refused = Python(client_->name(), kListener, {kClient, "7001"});
    ASSERT_EQ(refused->ReadLine(Scaled(20000)), "listening");
    ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
    {
        const auto peer = ConnectFromServer(7001);
        EXPECT_EQ(peer->Wait(Scaled(1500)), std::nullopt);
        ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
        const auto request = notifier_->ReadLine(Scaled(20000));
        ASSERT_TRUE(request.has_value());
        EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
        EXPECT_EQ(peer->Wait(Scaled(20000)), 28);
    }
    {
        const auto peer = ConnectFromServer(7001);
        EXPECT_EQ(peer->Wait(Scaled(20000)), 28);
        EXPECT_EQ(notifier_->ReadLine(0), std::nullopt);
    }
    EXPECT_EQ(refused->ReadLine(0), std::nullopt);

    // Allowed always: held until the answer, then taken; the next offer goes at once.
    const auto allowed = Python(client_->name(), kListener, {kClient, "7002"});
    ASSERT_EQ(allowed->ReadLine(Scaled(20000)), "listening");
    ASSERT_EQ(::kill(notifier_->pid(), SIGSTOP), 0);
    {
        const auto peer = ConnectFromServer(7002);
        EXPECT_EQ(peer->Wait(Scaled(1500)), std::nullopt);
        EXPECT_EQ(allowed->ReadLine(0), std::nullopt);
        ASSERT_EQ(::kill(notifier_->pid(), SIGCONT), 0);
        const auto request = notifier_->ReadLine(Scaled(20000));
        ASSERT_TRUE(request.has_value());
        EXPECT_NE(request->find(" python3"), std::string::npos) << *request;
        EXPECT_EQ(allowed->ReadLine(Scaled(20000)), "accepted");
        EXPECT_NE(peer->Wait(Scaled(20000)).value_or(28), 28);
    }
    {
        const auto peer = ConnectFromServer(7002);
        EXPECT_EQ(allowed->ReadLine(Scaled(20000)), "accepted");
        EXPECT_NE(peer->Wait(Scaled(20000)).value_or(28), 28);
        EXPECT_EQ(notifier_->ReadLine(0), std::nullopt);
    }
    // SYN-ACKs: one per offer taken, none from the refused listener.
    const std::vector<std::string> lines = LinesToEnd(*capture, syn_ack + "7002 >", 2);
    EXPECT_EQ(Holding(lines, syn_ack + "7002 >"), 2);
    EXPECT_EQ(Holding(lines, syn_ack + "7001 >"), 0);
}

}  // namespace

namespace {

// The service with a notifier that allows every program always.
class AppControlTrustingLiveTest : public AppControlLiveTest {
protected:
    AppControlTrustingLiveTest() { answers_ = {"1"}; }

    // A python3 program in the client's namespace, started plainly, through nfxrun or with the
    // interposer, that runs `script` and then waits for its input to end; its first line names
    // its process id.
    std::unique_ptr<ChildProcess> StartPython(const std::string& feeder,
                                              const std::string& script) {
        const std::string feed = nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
        std::vector<std::string> args = {"netns", "exec", client_->name(), "env",
                                         "NFX_TDI_FEED=" + feed};
        if (feeder == "interposer") args.push_back("LD_PRELOAD=" NFX_TDI_PRELOAD);
        if (feeder == "nfxrun") args.push_back(NFX_TDI_RUN);
        args.insert(args.end(), {"/usr/bin/python3", "-c",
                                 "import os, socket, sys\n" + script +
                                     "\nprint('up', os.getpid(), flush=True)\nsys.stdin.read()\n"});
        return std::make_unique<ChildProcess>("/usr/sbin/ip", args);
    }
};

// One connection as `ss -tanp` shows it in the client's namespace.
struct KernelRow {
    std::string state, local, remote, program;
    std::uint32_t pid = 0;
};

std::vector<KernelRow> KernelRows(const std::string& netns) {
    const std::string out = "/tmp/nfxacc-ss-" + std::to_string(::getpid());
    std::vector<KernelRow> rows;
    if (Shell("ip netns exec " + netns + " ss -tanpH >" + out) != 0) return rows;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        KernelRow row;
        std::string receive, send, users;
        fields >> row.state >> receive >> send >> row.local >> row.remote;
        std::getline(fields, users);
        const auto quote = users.find("((\"");
        const auto pid = users.find("pid=");
        if (quote == std::string::npos || pid == std::string::npos) continue;
        row.program = users.substr(quote + 3, users.find('"', quote + 3) - quote - 3);
        row.pid = static_cast<std::uint32_t>(std::stoul(users.substr(pid + 4)));
        rows.push_back(row);
    }
    std::filesystem::remove(out);
    return rows;
}

// Asks the service to publish Application Activity and maps the block it publishes the rows in.
void OpenActivityView(nfx::common::SharedMemoryView& block) {
    nfx::kobj::Event request;
    ASSERT_TRUE(WaitUntil(
        [&] {
            return nfx::kobj::Event::Open(
                       nfx::common::GlobalObjectName(nfx::engine::kAppViewRequestEventName),
                       nfx::kobj::kSynchronize | nfx::kobj::kModifyState, request) == 0;
        },
        Scaled(20000)));
    ASSERT_EQ(request.Set(), 0);
    block.Open(nfx::common::GlobalObjectName(nfx::engine::kServiceSharedBlockName),
               nfx::engine::kServiceSharedBlockSize);
    ASSERT_NE(block.view(), nullptr);
}

// The texts of the rows the console's Application Activity lists, as the block holds them now.
std::vector<std::array<std::string, nfx::console::kAppColumns>> ActivityRows(
    const nfx::common::SharedMemoryView& block) {
    nfx::engine::SharedBlockView view(
        std::span(static_cast<std::byte*>(block.view()), nfx::engine::kServiceSharedBlockSize));
    std::vector<std::array<std::string, nfx::console::kAppColumns>> texts;
    for (const auto& row : nfx::console::ReadConnections(view)) {
        if (row.protocol == 0) continue;  // the window lists none of these
        texts.push_back(nfx::console::AppTexts(row, false, "", false));
    }
    return texts;
}

}  // namespace

// The console's Application Activity rows for a program's connection and listener are the
// kernel's: the same ends, ports, state and process as `ss -tnp` shows, whichever way the host
// learnt of them.
TEST_F(AppControlTrustingLiveTest, ApplicationActivityRowsAgreeWithSs) {
    nfx::common::SharedMemoryView block;
    ASSERT_NO_FATAL_FAILURE(OpenActivityView(block));

    struct Case {
        const char* name;
        const char* feeder;  // plain: seen by the system-wide path
        const char* script;
    } const cases[] = {
        {"connection, plain", "plain", "s = socket.create_connection(('10.82.0.2', 8080))"},
        {"connection, interposer", "interposer",
         "s = socket.create_connection(('10.82.0.2', 8080))"},
        {"connection, nfxrun", "nfxrun", "s = socket.create_connection(('10.82.0.2', 8080))"},
        {"listener, interposer", "interposer",
         "s = socket.socket()\ns.bind(('0.0.0.0', 8181))\ns.listen()"},
        {"listener, nfxrun", "nfxrun",
         "s = socket.socket()\ns.bind(('0.0.0.0', 8182))\ns.listen()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = StartPython(c.feeder, c.script);
        const auto up = program->ReadLine(Scaled(20000));
        ASSERT_TRUE(up && up->starts_with("up ")) << up.value_or("") << ServiceLog();
        const auto pid = static_cast<std::uint32_t>(std::stoul(up->substr(3)));
        std::string seen;
        const bool agree = WaitUntil(
            [&] {
                std::vector<KernelRow> kernel;
                for (const KernelRow& k : KernelRows(client_->name())) {
                    if (k.pid == pid) kernel.push_back(k);
                }
                std::ostringstream text;
                for (const KernelRow& k : kernel) {
                    text << "ss: " << k.state << " " << k.local << " " << k.remote << " "
                         << k.program << " " << k.pid << "\n";
                }
                const std::string name_pid = ":" + std::to_string(pid);
                int matched = 0, mine = 0;
                for (const auto& row : ActivityRows(block)) {
                    text << "row: " << row[0] << " " << row[1] << " " << row[2] << " " << row[3]
                         << " " << row[5] << "\n";
                    if (!row[0].ends_with(name_pid)) continue;
                    ++mine;
                    for (const KernelRow& k : kernel) {
                        const std::string state = k.state == "ESTAB"    ? "ESTABLISHED"
                                                  : k.state == "LISTEN" ? "LISTENING"
                                                                        : k.state;
                        const std::string remote = k.remote == "0.0.0.0:*" ? "*.*" : k.remote;
                        if (row[1] == k.local && row[2] == remote && row[3] == "TCP" &&
                            row[5] == state && row[0].starts_with(k.program.substr(0, 7))) {
                            ++matched;
                        }
                    }
                }
                seen = text.str();
                return !kernel.empty() && mine == static_cast<int>(kernel.size()) &&
                       matched == mine;
            },
            Scaled(10000));
        EXPECT_TRUE(agree) << seen;
        program->CloseInput();
        EXPECT_EQ(program->Wait(Scaled(20000)), 0);
    }
}

// A program that connects without blocking under nfxrun and waits for its socket to become
// writable, as event loops do, sees what a plain connect gives while the system-wide path runs
// too: writable with no error when the peer listens, the refusal through SO_ERROR (or at once)
// when it does not, and no hang; for a user as for root, with poll, epoll, asyncio and curl.
TEST_F(AppControlTrustingLiveTest, ANonBlockingConnectUnderNfxrunWakesItsWaitAsAPlainOneDoes) {
    const std::string feed = nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(nfx::platform::CurrentStatePaths().run_dir,
                                 std::filesystem::perms(0711));
    // `command` in the client's namespace, as root or as nobody, plainly or through nfxrun.
    const auto start = [&](bool as_user, bool fed, std::vector<std::string> command) {
        std::vector<std::string> head = {"env", "NFX_TDI_FEED=" + feed};
        if (fed) head.push_back(NFX_TDI_RUN);
        command.insert(command.begin(), head.begin(), head.end());
        if (as_user) return AsUser(65534, command);
        command.insert(command.begin(), {"netns", "exec", client_->name()});
        return std::make_unique<ChildProcess>("/usr/sbin/ip", command);
    };
    for (const bool as_user : {false, true}) {
        for (const NonBlockingRun& r : kNonBlockingRuns) {
            SCOPED_TRACE(std::string(r.name) + (as_user ? ", a user's" : ", root's"));
            for (const bool fed : {false, true}) {
                const auto run = start(
                    as_user, fed,
                    {kPython, "-c", r.program, r.how, kServer, r.listening ? "8080" : "8089"});
                const auto printed = run->ReadLine(Scaled(20000));
                EXPECT_TRUE(PrintedAsPlain(r, printed))
                    << (fed ? "nfxrun: " : "plain: ") << printed.value_or("(nothing)")
                    << HostErrors();
                EXPECT_EQ(run->Wait(Scaled(10000)), 0);
            }
        }
        // curl's own non-blocking connect and wait.
        for (const bool fed : {false, true}) {
            const auto curl = start(as_user, fed,
                                    {"/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
                                     "%{http_code}\n", "--max-time", "10", kUrl});
            EXPECT_EQ(curl->ReadLine(Scaled(20000)), "200") << (fed ? "nfxrun" : "plain");
            EXPECT_EQ(curl->Wait(Scaled(10000)), 0);
        }
    }
}

// A trusted program that runs another program in its own process (exec: same pid) gives the new
// program none of its trust: the new program's connect is asked about the new program, and
// refused, under each path (the parameter), though the service knew the pid a moment before as
// the trusted one and the user had answered for that pid.
class AppControlExecLiveTest : public AppControlTrustingLiveTest,
                               public ::testing::WithParamInterface<const char*> {
protected:
    // python3 is allowed always; every program asked about after it is refused.
    AppControlExecLiveTest() { answers_ = {"1", "32"}; }
};

TEST_P(AppControlExecLiveTest, AProgramRunByATrustedOneInItsProcessIsAskedAboutAsItself) {
    const std::string execed = root_.path() + "/nfxexeced";
    std::filesystem::copy_file("/usr/bin/curl", execed);
    // It connects as python3 first, so the service knows its pid as the trusted program.
    auto program = StartPython(GetParam(), "socket.create_connection(('" + kServer +
                                               "', 8080)).close()\n"
                                               "print('execs', os.getpid(), flush=True)\n"
                                               "os.execv('" +
                                               execed + "', ['" + execed +
                                               "', '-s', '--max-time', '5', '-o', '/dev/null', '" +
                                               kUrl + "'])\n");
    const auto execs = program->ReadLine(Scaled(20000));
    ASSERT_TRUE(execs && execs->starts_with("execs ")) << execs.value_or("") << ServiceLog();
    const std::string pid = execs->substr(6);
    // Refused: curl could not connect (7).
    EXPECT_EQ(program->Wait(Scaled(30000)), 7) << ServiceLog();
    // The prompt that refused it named the new program, on the same pid.
    bool asked = false;
    std::string prompts;
    while (const auto line = notifier_->ReadLine(Scaled(5000))) {
        prompts += *line + "\n";
        if (line->starts_with("request " + pid + " ") &&
            line->find(" nfxexeced ") != std::string::npos) {
            asked = true;
            break;
        }
    }
    EXPECT_TRUE(asked) << "pid " << pid << ", the notifier said:\n" << prompts;
}

INSTANTIATE_TEST_SUITE_P(EachPath, AppControlExecLiveTest,
                         ::testing::Values("plain", "interposer", "nfxrun"));

// A program the user has not trusted hands its socket to a trusted one it starts (python3, allowed
// always) and then connects it itself, having moved its own descriptor past many others so that a
// search of the holders' descriptors meets the trusted one first: the system-wide path asks about
// the program that made the call, which is refused, and never about the trusted holder; so too
// when the program starts its connect without waiting and closes its own descriptor at once.
class AppControlExecCallerLiveTest : public AppControlTrustingLiveTest {
protected:
    // python3 is allowed always; every program asked about after it is refused.
    AppControlExecCallerLiveTest() { answers_ = {"1", "32"}; }
};

TEST_F(AppControlExecCallerLiveTest, AConnectIsAskedAboutAsTheProcessThatMadeItNotAnotherHolder) {
    std::ifstream errors(HostErrors());
    for (std::string line; std::getline(errors, line);) {
        if (line.find("callers are not recorded") != std::string::npos) GTEST_SKIP() << line;
    }
    // python3 trusted: its first connect is asked about and allowed always.
    {
        auto trusted =
            StartPython("plain", "socket.create_connection(('" + kServer + "', 8080)).close()");
        const auto up = trusted->ReadLine(Scaled(20000));
        ASSERT_TRUE(up && up->starts_with("up ")) << up.value_or("") << ServiceLog();
        const auto asked = notifier_->ReadLine(Scaled(5000));
        ASSERT_TRUE(asked && asked->find(" python3") != std::string::npos)
            << asked.value_or("(no prompt)");
        trusted->CloseInput();
        EXPECT_EQ(trusted->Wait(Scaled(20000)), 0);
    }
    const std::string untrusted = root_.path() + "/nfxuntrusted";
    std::filesystem::copy_file(kPython, untrusted);
    // The program's socket, handed to the trusted holder and moved past 64 other descriptors;
    // then its connect, waited for, or (argument "hand-on") started without waiting and the
    // program's own descriptor closed at once, so that only the holder holds the socket.
    const std::string script =
        "import os, socket, subprocess, sys\n"
        "s = socket.socket()\n"
        "holder = subprocess.Popen(['" +
        std::string(kPython) +
        "', '-c', 'import sys; sys.stdin.read()'],\n"
        "                          pass_fds=[s.fileno()], stdin=subprocess.PIPE)\n"
        "files = [open('/dev/null') for _ in range(64)]\n"
        "low = s.detach()\n"
        "os.dup2(low, 1000, inheritable=False)\n"
        "os.close(low)\n"
        "s = socket.socket(fileno=1000)\n"
        "print('holder', holder.pid, 'caller', os.getpid(), flush=True)\n"
        "peer = ('" +
        kServer +
        "', 8080)\n"
        "if sys.argv[1:] == ['hand-on']:\n"
        "    s.setblocking(False)\n"
        "    s.connect_ex(peer)\n"
        "    s.close()\n"
        "    print('handed on', flush=True)\n"
        "    sys.stdin.read()\n"
        "else:\n"
        "    s.settimeout(10)\n"
        "    try:\n"
        "        s.connect(peer)\n"
        "        print('connected', flush=True)\n"
        "    except OSError as error:\n"
        "        print('refused', error.errno, flush=True)\n"
        "holder.stdin.close()\n"
        "holder.wait()\n";
    struct Case {
        const char* name;
        const char* argument;
        const char* printed;  // after the connect
    } const cases[] = {
        {"the caller keeps its descriptor", "wait", "refused"},
        {"the caller closes its own at once", "hand-on", "handed on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess program("/usr/sbin/ip", {"netns", "exec", client_->name(), untrusted, "-c",
                                              script, c.argument});
        const auto pids = program.ReadLine(Scaled(20000));
        ASSERT_TRUE(pids && pids->starts_with("holder ")) << pids.value_or("") << ServiceLog();
        std::istringstream fields(*pids);
        std::string word, holder, caller;
        fields >> word >> holder >> word >> caller;
        const auto result = program.ReadLine(Scaled(30000));
        EXPECT_TRUE(result && result->starts_with(c.printed)) << result.value_or("(nothing)");
        // The one prompt named the caller as the program it runs; none named the holder.
        bool asked = false;
        std::string prompts;
        while (const auto line = notifier_->ReadLine(Scaled(3000))) {
            prompts += *line + "\n";
            if (line->starts_with("request " + caller + " ") &&
                line->find(" nfxuntrusted ") != std::string::npos) {
                asked = true;
            }
            EXPECT_FALSE(line->starts_with("request " + holder + " ")) << *line;
        }
        EXPECT_TRUE(asked) << "caller " << caller << ", holder " << holder
                           << ", the notifier said:\n"
                           << prompts;
        program.CloseInput();
        EXPECT_EQ(program.Wait(Scaled(20000)), 0);
    }
}

namespace {

using nfx::tdi_testing::OpenAsHoldingService;
using nfx::tdi_testing::ServeHeldCallProbe;
using nfx::tdi_testing::ServiceLink;
using nfx::tdi_testing::StopCleanly;

// The host with the test as its service, which holds or allows each connect itself.
class AppControlHeldCallLiveTest : public AppControlLiveTest {
protected:
    AppControlHeldCallLiveTest() { with_service_ = false; }

    // True while a socket of the client's namespace sends its SYN to 127.0.0.2:port.
    bool SynSentTo(std::uint16_t port) {
        return Shell("ip netns exec " + client_->name() + " ss -tnH state syn-sent dst 127.0.0.2:" +
                     std::to_string(port) + " | grep -q .") == 0;
    }
};

}  // namespace

// A program whose one thread is held (for a verdict, or by a peer that never answers) goes on in
// its other threads under the system-wide path: its main thread closes a socket and connects (a
// flow decided meanwhile), and a child it forks then is decided with its own id, all while the
// held connect still waits. The same program and checks as the feeders' test.
TEST_F(AppControlHeldCallLiveTest, ACallHeldHoldsOnlyItsOwnThreadUnderTheSystemWidePath) {
    constexpr std::uint16_t kQuick = 8301, kPrompted = 8302, kDead = 8303;
    // Listeners for the quick and the prompted connects; the dead peer's SYNs are dropped.
    ChildProcess listeners(
        "/usr/sbin/ip",
        {"netns", "exec", client_->name(), "/usr/bin/python3", "-c",
         "import socket, sys\nheld = []\nfor port in (8301, 8302):\n"
         "    s = socket.socket()\n    s.bind(('127.0.0.2', port))\n    s.listen(64)\n"
         "    held.append(s)\nprint('up', flush=True)\nsys.stdin.read()\n"});
    ASSERT_EQ(listeners.ReadLine(Scaled(20000)), "up");
    const std::string nft = "ip netns exec " + client_->name() + " nft ";
    ASSERT_EQ(Shell(nft + "add table ip nfxdead && " + nft +
                    "'add chain ip nfxdead in { type filter hook input priority 0; }' && " + nft +
                    "add rule ip nfxdead in tcp dport " + std::to_string(kDead) + " drop"),
              0);

    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);

    struct Case {
        const char* name;
        bool on_prompt;  // held for a verdict, else by a peer that never answers
    } const cases[] = {
        {"held for a verdict", true},
        {"held by a dead peer", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t held_port = c.on_prompt ? kPrompted : kDead;
        ChildProcess run("/usr/sbin/ip", {"netns", "exec", client_->name(), NFX_HELD_CALL_PROBE,
                                          std::to_string(held_port), std::to_string(kQuick),
                                          c.on_prompt ? "prompt" : "dead"});
        ServeHeldCallProbe(service, run, held_port, kQuick, c.on_prompt,
                           [&] { return SynSentTo(kDead); });
    }
    listeners.CloseInput();
}

namespace {

// The host with no service connected (it lets every flow go once it reads the queue), killed and
// started again.
class AppControlHostGoneLiveTest : public AppControlLiveTest {
protected:
    AppControlHostGoneLiveTest() {
        with_service_ = false;
        netns_prefix_ = "s46closed";
    }
};

}  // namespace

// A host that ends without removing its table (killed, as a crash ends it) lets no new outbound
// flow through while no host reads the queue: a connect made then sends no SYN to the wire (nor
// its kernel's retries) and a datagram is lost, while offers to a local listener still go on.
// Once a new host reads the queue, the connects' next SYNs are decided: root's let go at once, as
// no service is connected; a user's waits for a service to take the new host up, and as none
// comes it is let go once the grace has passed (the host says so once). Both are served.
TEST_F(AppControlHostGoneLiveTest, WhileNoHostReadsTheQueueNewOutboundFlowsAreDropped) {
    if (Shell("command -v setpriv >/dev/null") != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux) to run programs as other users";
    }
    const std::string syn = " > " + kServer + ".8080: Flags [S]";
    const std::string datagram = " > " + kServer + ".9999: UDP";
    auto capture =
        Capture(client_->name(), "nfxac0",
                "(tcp[tcpflags] == tcp-syn and dst host " + kServer +
                    " and dst port 8080) or (udp and dst host " + kServer + " and dst port 9999)");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    ASSERT_EQ(::kill(tdid_->pid(), SIGKILL), 0);
    ASSERT_EQ(tdid_->Wait(Scaled(20000)), 128 + SIGKILL);
    tdid_.reset();
    EXPECT_EQ(Shell("ip netns exec " + client_->name() + " nft list table ip nfxtdi >/dev/null"),
              0);

    ChildProcess run("/bin/sh", {"-c", "ip netns exec " + client_->name() +
                                           " curl -s --max-time 60 -o /dev/null -w "
                                           "'%{http_code}\\n' " +
                                           kUrl + "; exit $?"});
    const auto users = AsUser(65534, {"curl", "-s", "--max-time", "60", "-o", "/dev/null", "-w",
                                      "%{http_code}\\n", kUrl});
    const auto sender = Python(client_->name(), kUdpSender, {kServer});
    EXPECT_EQ(sender->ReadLine(Scaled(20000)), "sent");
    // The connects' first SYNs and their retries a second later: none leaves.
    const auto early = capture->ReadLine(Scaled(2500));
    EXPECT_EQ(early, std::nullopt) << early.value_or("");
    EXPECT_EQ(run.Wait(0), std::nullopt) << "the connect did not wait";
    EXPECT_EQ(users->Wait(0), std::nullopt) << "the user's connect did not wait";

    // An offer to a listener goes on with no host.
    const auto listener = Python(client_->name(), kListener, {kClient, "7003"});
    ASSERT_EQ(listener->ReadLine(Scaled(20000)), "listening");
    const auto peer = ConnectFromServer(7003);
    EXPECT_EQ(listener->ReadLine(Scaled(20000)), "accepted");
    EXPECT_NE(peer->Wait(Scaled(20000)).value_or(28), 28);

    // A new host replaces the table and decides the connects' next SYNs, the user's at the
    // grace's end.
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const auto host_started = std::chrono::steady_clock::now();
    EXPECT_EQ(run.Wait(Scaled(40000)), 0);
    EXPECT_EQ(run.ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(users->Wait(Scaled(40000)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - host_started,
              nfx::tdi_host::ServiceGate::kGrace - std::chrono::milliseconds(500));
    EXPECT_EQ(users->ReadLine(Scaled(2000)), "200");
    std::ifstream errors_file(HostErrors());
    const std::string errors{std::istreambuf_iterator<char>(errors_file),
                             std::istreambuf_iterator<char>()};
    const std::string said = "nfxtdid: no service took the host up within";
    const auto first = errors.find(said);
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find(said, first + 1), std::string::npos) << errors;
    sender->CloseInput();
    EXPECT_EQ(sender->Wait(Scaled(20000)), 0);
    // One SYN of each connect reached the wire, after the new host started; the datagram never
    // did.
    const std::vector<std::string> lines = LinesToEnd(*capture, syn, 2);
    EXPECT_EQ(Holding(lines, syn), 2);
    EXPECT_EQ(Holding(lines, datagram), 0);
}

namespace {

constexpr std::uint32_t kFlooder = 65534, kOtherUser = 65533;

// Opens <count> non-blocking connects to <address>:8080, says so, and keeps them until its input
// ends: every one waits in the kernel while it is held.
constexpr const char kFlood[] =
    "import resource, socket, sys\n"
    "_, most = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
    "resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))\n"
    "held = []\n"
    "for _ in range(int(sys.argv[2])):\n"
    "    s = socket.socket()\n"
    "    s.setblocking(False)\n"
    "    try:\n"
    "        s.connect((sys.argv[1], 8080))\n"
    "    except BlockingIOError:\n"
    "        pass\n"
    "    held.append(s)\n"
    "print('opened', flush=True)\n"
    "sys.stdin.read()\n";

// The host with the test as its service (or with a service the test starts), and programs run as
// other users.
class AppControlUsersLiveTest : public AppControlLiveTest {
protected:
    AppControlUsersLiveTest() { with_service_ = false; }

    void SetUp() override {
        AppControlLiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (Shell("command -v setpriv >/dev/null") != 0) {
            GTEST_SKIP() << "needs setpriv (util-linux) to run programs as other users";
        }
    }

    std::string HostErrorText() const {
        std::ifstream in(HostErrors());
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
};

// The test as the service, which never answers one user's connects.
class AppControlFloodLiveTest : public AppControlUsersLiveTest {
protected:
    AppControlFloodLiveTest() { netns_prefix_ = "s46closed"; }

    // The threads the host runs now (its status' count; 0 when it cannot be read).
    std::size_t HostThreads() const {
        std::ifstream status("/proc/" + std::to_string(tdid_->pid()) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
        }
        return 0;
    }

    // Generous for the host's threads that are not the queue's: the control and feed sockets'
    // (one per connection), the process events', the refusal's, the sweeps'.
    static constexpr std::size_t kHostsOwnThreads = 32;

    // The test as the service while a user floods: the held events of the processes in `pids`
    // are allowed (counted in `allowed`), every other one kept unanswered in `held`, or refused
    // once `refusing`.
    struct FloodService {
        FloodService() { OpenAsHoldingService(link); }
        // Serves the host's events until `done` (or the limit).
        bool Serve(const std::function<bool()>& done, int limit_ms) {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
            while (std::chrono::steady_clock::now() < deadline) {
                DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
                if (!link.Exchange(next)) return false;
                if (next.status == NFX_EVENT_COPIED) {
                    if (next.sequence == 0) continue;
                    if (pids.contains(next.pid)) {
                        ++allowed;
                        (void)link.Answer(next, true);
                    } else if (refusing) {
                        (void)link.Answer(next, false);
                    } else {
                        held.push_back(next);
                    }
                    continue;
                }
                if (done()) return true;
                link.WaitForNotification(1);
            }
            return done();
        }

        ServiceLink link{nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl"};
        std::vector<DriverMessage> held;
        std::set<std::uint32_t> pids;
        std::size_t allowed = 0;
        bool refusing = false;
    };
};

}  // namespace

// One user who opens more new flows than the host holds for a user at once, while the service
// answers none of them, gets none past the share through: the host hands the service as many as
// the share, drops the rest (and the kernel's retries) at once, and says so once. Another user's
// connect meanwhile is held, answered and served at once, and no SYN of the flood reaches the wire.
TEST_F(AppControlFloodLiveTest, OneUsersFloodStallsOnlyItsOwnFlowsAndNoneGoesThroughUnasked) {
    constexpr std::size_t kShare = nfx::tdi_host::FlowQueue::kHeldPerHolder;
    // More than a user's share, and more than the kernel queues by default (1024).
    constexpr std::size_t kFlows = 1100;
    const std::string syn = " > " + kServer + ".8080: Flags [S]";
    auto capture =
        Capture(client_->name(), "nfxac0",
                "tcp[tcpflags] == tcp-syn and dst host " + kServer + " and dst port 8080");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";

    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    std::vector<DriverMessage> held;  // the flood's connects, never answered
    std::size_t others = 0;           // other users' connects, allowed
    // Serves the host's events until `done` (or the limit): the flood's connects are kept
    // unanswered, every other event allowed.
    const auto serve = [&](pid_t flooder, const std::function<bool()>& done, int limit_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) return false;
            if (next.status == NFX_EVENT_COPIED) {
                const bool connect = next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION);
                if (connect && next.pid == static_cast<std::uint32_t>(flooder)) {
                    held.push_back(next);
                } else {
                    if (connect) ++others;
                    if (next.sequence != 0) (void)service.Answer(next, true);
                }
                continue;
            }
            if (done()) return true;
            service.WaitForNotification(1);
        }
        return done();
    };

    const auto flood = AsUser(kFlooder, {kPython, "-c", kFlood, kServer, std::to_string(kFlows)});
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "opened");
    const std::string said = "nfxtdid: uid " + std::to_string(kFlooder) + ": ";
    EXPECT_TRUE(serve(
        flood->pid(),
        [&] { return held.size() >= kShare && HostErrorText().find(said) != std::string::npos; },
        Scaled(30000)))
        << held.size() << " held\n"
        << HostErrorText();
    // The kernel's first retries of the flood's SYNs come and are dropped too: no more reach the
    // service.
    EXPECT_TRUE(serve(
                    flood->pid(), [] { return false; }, 2500) ||
                true);
    EXPECT_EQ(held.size(), kShare);

    // Another user is decided at once: its connect reaches the service, is allowed, and served.
    const auto other = AsUser(kOtherUser, {"curl", "-s", "--max-time", "20", "-o", "/dev/null",
                                           "-w", "%{http_code}\\n", kUrl});
    EXPECT_TRUE(serve(
        flood->pid(), [&] { return other->Wait(1).has_value(); }, Scaled(15000)));
    EXPECT_EQ(other->Wait(0), 0);
    EXPECT_EQ(other->ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(others, 1u);
    EXPECT_EQ(held.size(), kShare);
    // The host's threads are bounded by the flows it holds: one for each held connect and one
    // reading the queue, beside its fixed few; the flood's connects past the share and the
    // kernel's retries of them start none.
    const std::size_t threads = HostThreads();
    EXPECT_GT(threads, kShare);
    EXPECT_LE(threads, kShare + 1 + kHostsOwnThreads);

    // One line for the flood, however many packets were dropped; none for the other user.
    const std::string errors = HostErrorText();
    std::size_t lines = 0;
    for (std::size_t at = errors.find(said); at != std::string::npos;
         at = errors.find(said, at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << errors;
    EXPECT_EQ(errors.find("uid " + std::to_string(kOtherUser)), std::string::npos) << errors;
    // The other user's SYN alone reached the wire: the flood's, sent before it, would come first.
    const std::vector<std::string> wire = LinesToEnd(*capture, syn, 1);
    EXPECT_EQ(Holding(wire, syn), 1) << wire.size() << " lines";
    // The flood ends, and its connects are refused at last, with any that came in the meantime:
    // no call is left waiting for a verdict when the host stops.
    flood->CloseInput();
    EXPECT_EQ(flood->Wait(Scaled(20000)), 0);
    for (const DriverMessage& event : held) EXPECT_TRUE(service.Answer(event, false));
    const std::size_t refused = held.size();
    (void)serve(
        flood->pid(), [] { return false; }, 1000);
    for (std::size_t i = refused; i < held.size(); ++i) (void)service.Answer(held[i], false);
}

namespace {

// Sends, in <processes> processes of 128 datagram sockets each, one datagram of a new flow after
// another to <address> (every port in turn) for <seconds>, after saying so: far more new flows
// than the host could read from the queue one by one.
constexpr const char kDatagramFlood[] =
    "import os, socket, sys, time\n"
    "address, processes, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])\n"
    "print('flooding', flush=True)\n"
    "children = []\n"
    "for n in range(processes):\n"
    "    child = os.fork()\n"
    "    if child:\n"
    "        children.append(child)\n"
    "        continue\n"
    "    sockets = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(128)]\n"
    "    for s in sockets:\n"
    "        s.setblocking(False)\n"
    "    until = time.monotonic() + seconds\n"
    "    port = 1024 + n * 997\n"
    "    while time.monotonic() < until:\n"
    "        for s in sockets:\n"
    "            port = 1024 + (port - 1023) % 64000\n"
    "            try:\n"
    "                s.sendto(b'x', (address, port))\n"
    "            except OSError:\n"
    "                pass\n"
    "    os._exit(0)\n"
    "for child in children:\n"
    "    os.waitpid(child, 0)\n";

// The queue's line in nfnetlink_queue of namespace `netns`: the packets waiting in it (third
// field) and those the kernel dropped because it was full (sixth); nullopt when it cannot be read.
struct QueueCounts {
    std::uint64_t waiting = 0, dropped = 0;
};
std::optional<QueueCounts> ReadQueueCounts(const std::string& netns) {
    const std::string out = ::testing::TempDir() + "/nfxtdi_queue_" + std::to_string(::getpid());
    if (Shell("ip netns exec " + netns + " cat /proc/net/netfilter/nfnetlink_queue >" + out) != 0) {
        return std::nullopt;
    }
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::uint64_t queue = 0, skip = 0;
        QueueCounts counts;
        if (fields >> queue >> skip >> counts.waiting >> skip >> skip >> counts.dropped &&
            queue == nfx::tdi_host::FlowQueue::kDefaultQueue) {
            return counts;
        }
    }
    return std::nullopt;
}

}  // namespace

// A user whose share of held flows is full has their next new flows dropped by the kernel, before
// the queue: once the host has read what a flood of new datagram flows put in the queue before
// the share was full, the flood, though sent faster than the host could read it, takes no more
// room there; another user's connect meanwhile is held, answered and served at once, and no
// packet is dropped for want of room.
TEST_F(AppControlFloodLiveTest, AUsersFloodPastTheirShareTakesNoRoomInTheQueue) {
    constexpr std::size_t kShare = nfx::tdi_host::FlowQueue::kHeldPerHolder;
    FloodService service;

    const auto flood = AsUser(kFlooder, {kPython, "-c", kDatagramFlood, kServer, "3", "20"});
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "flooding");
    // The share is full once the host says so; then the queue drains to the share's packets.
    const std::string said = "nfxtdid: uid " + std::to_string(kFlooder) + ": ";
    std::optional<QueueCounts> counts;
    EXPECT_TRUE(service.Serve(
        [&] {
            if (HostErrorText().find(said) == std::string::npos) return false;
            counts = ReadQueueCounts(client_->name());
            return counts && counts->waiting <= kShare;
        },
        Scaled(10000)))
        << HostErrorText() << "\n"
        << (counts ? counts->waiting : 0) << " waiting in the queue";
    ASSERT_TRUE(counts.has_value());
    const std::uint64_t dropped = counts->dropped;
    (void)service.Serve([] { return false; }, 1000);

    // While the flood goes on, another user's connect is decided at once.
    const auto other = AsUser(kOtherUser, {"curl", "-s", "--max-time", "8", "-o", "/dev/null", "-w",
                                           "%{http_code}\\n", kUrl});
    service.pids = {static_cast<std::uint32_t>(other->pid())};
    EXPECT_TRUE(service.Serve([&] { return other->Wait(1).has_value(); }, Scaled(12000)));
    EXPECT_EQ(other->Wait(0), 0);
    EXPECT_EQ(other->ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(service.allowed, 1u);
    EXPECT_LE(service.held.size(), kShare);
    counts = ReadQueueCounts(client_->name());
    ASSERT_TRUE(counts.has_value());
    EXPECT_LE(counts->waiting, kShare);
    EXPECT_EQ(counts->dropped, dropped) << "packets dropped for want of room in the queue";

    // The flood ends and its sends are refused: no call is left waiting when the host stops.
    EXPECT_EQ(flood->Wait(Scaled(40000)), 0);
    for (const DriverMessage& event : service.held) EXPECT_TRUE(service.link.Answer(event, false));
    service.refusing = true;
    (void)service.Serve([] { return false; }, 1000);

    // Their flows decided, the user's next new flow is asked about again.
    const auto again = AsUser(kFlooder, {kPython, "-c",
                                         "import socket, time\n"
                                         "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                         "s.sendto(b'x', ('" +
                                             kServer +
                                             "', 9))\n"
                                             "time.sleep(3)\n"});
    service.pids = {static_cast<std::uint32_t>(again->pid())};
    service.allowed = 0;
    EXPECT_TRUE(service.Serve([&] { return service.allowed >= 1; }, Scaled(5000)));
    EXPECT_EQ(service.allowed, 1u);
    EXPECT_EQ(again->Wait(Scaled(10000)), 0);
}

// A flood of new datagram flows from many sockets of one user fills no queue in its first moments
// either, before that user's share is full and the kernel drops their packets itself: other users'
// connects started through the flood's first second are each held, answered and served within a
// second (a SYN the kernel dropped for want of room would be sent again only after one), and the
// kernel drops no packet for want of room in the queue.
TEST_F(AppControlFloodLiveTest, AFloodsFirstMomentsLeaveRoomForOtherUsersConnects) {
    constexpr std::size_t kShare = nfx::tdi_host::FlowQueue::kHeldPerHolder;
    constexpr int kConnects = 6;
    FloodService service;

    const std::optional<QueueCounts> before = ReadQueueCounts(client_->name());
    ASSERT_TRUE(before.has_value());
    const auto flood = AsUser(kFlooder, {kPython, "-c", kDatagramFlood, kServer, "8", "6"});
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "flooding");
    // One connect every 200 ms from the flood's start, each given a second.
    std::vector<std::unique_ptr<ChildProcess>> connects;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kConnects; ++i) {
        const auto at = started + std::chrono::milliseconds(200 * i);
        (void)service.Serve([&] { return std::chrono::steady_clock::now() >= at; }, 1000);
        connects.push_back(
            AsUser(kOtherUser, {"curl", "-s", "--max-time", std::to_string(Scaled(1000) / 1000),
                                "-o", "/dev/null", "-w", "%{http_code}\\n", kUrl}));
        service.pids.insert(static_cast<std::uint32_t>(connects.back()->pid()));
    }
    EXPECT_TRUE(service.Serve(
        [&] {
            return std::ranges::all_of(connects,
                                       [](const auto& c) { return c->Wait(1).has_value(); });
        },
        Scaled(20000)));
    for (std::size_t i = 0; i < connects.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(connects[i]->Wait(0), 0);
        EXPECT_EQ(connects[i]->ReadLine(Scaled(2000)), "200");
    }
    EXPECT_EQ(service.allowed, connects.size());
    EXPECT_LE(service.held.size(), kShare);
    const std::optional<QueueCounts> after = ReadQueueCounts(client_->name());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->dropped, before->dropped) << "packets dropped for want of room in the queue";

    // The flood ends and its sends are refused: no call is left waiting when the host stops.
    EXPECT_EQ(flood->Wait(Scaled(40000)), 0);
    for (const DriverMessage& event : service.held) EXPECT_TRUE(service.link.Answer(event, false));
    service.refusing = true;
    (void)service.Serve([] { return false; }, 1000);
}

// Says each of its threads' ids to the feed socket at <path> as a process of its own (a close of
// no socket), after starting <threads> more; prints "fed" and keeps them until its input ends.
// The host keeps each id as a process that spoke to the feed, and each of its reads of such an
// id reads every thread of the process.
constexpr const char kFeedThreads[] =
    "import os, socket, struct, sys, threading\n"
    "threading.stack_size(65536)\n"
    "stop = threading.Event()\n"
    "for _ in range(int(sys.argv[2])):\n"
    "    threading.Thread(target=stop.wait, daemon=True).start()\n"
    "f = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
    "f.connect(sys.argv[1])\n"
    "for tid in os.listdir('/proc/self/task'):\n"
    "    f.send(struct.pack('<IIIIIH16sIHH', 2, int(tid), 0, 1000, 0, 0, b'', 0, 0, 0))\n"
    "    f.recv(64)\n"
    "print('fed', flush=True)\n"
    "sys.stdin.read()\n";

// A user whose process has many threads, each said to the feed socket, makes every sweep of the
// host's kept state long (each thread's id read with all the process's threads: some seconds);
// another user's connects meanwhile are decided at once, each within a second, as without it.
TEST_F(AppControlFloodLiveTest, ManyFedProcessesOfAUserHoldUpNoOtherUsersConnect) {
    constexpr int kThreads = 5000;
    constexpr int kConnects = 10;
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    const std::string feed = nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
    const auto fed =
        AsUser(kFlooder, {kPython, "-c", kFeedThreads, feed, std::to_string(kThreads)});
    ASSERT_EQ(fed->ReadLine(Scaled(60000)), "fed");

    // Serves the host's events until `done` (or the limit): every one allowed.
    const auto serve = [&](const std::function<bool()>& done, int limit_ms) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) return false;
            if (next.status == NFX_EVENT_COPIED) {
                if (next.sequence != 0) (void)service.Answer(next, true);
                continue;
            }
            if (done()) return true;
            service.WaitForNotification(1);
        }
        return done();
    };
    // Spread over more than one tick of the host's sweeps (every two seconds).
    for (int i = 0; i < kConnects; ++i) {
        SCOPED_TRACE(i);
        const auto other =
            AsUser(kOtherUser, {"curl", "-s", "--max-time", std::to_string(Scaled(1000) / 1000),
                                "-o", "/dev/null", "-w", "%{http_code}\\n", kUrl});
        EXPECT_TRUE(serve([&] { return other->Wait(1).has_value(); }, Scaled(20000)));
        EXPECT_EQ(other->Wait(0), 0);
        EXPECT_EQ(other->ReadLine(Scaled(2000)), "200");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

namespace {

constexpr std::uint32_t kNobody = 65534;

// The host alone at first; the test starts, kills and stops the real service, or is the service
// itself on the host's control socket.
class AppControlTakeUpLiveTest : public AppControlUsersLiveTest {
protected:
    AppControlTakeUpLiveTest() { netns_prefix_ = "s46gap"; }

    // Captures the SYNs to the web server from now on.
    void CaptureSyns() {
        syns_ = Capture(client_->name(), "nfxac0",
                        "tcp[tcpflags] == tcp-syn and dst host " + kServer + " and dst port 8080");
        ASSERT_NE(syns_, nullptr) << "tcpdump did not start";
    }

    // nobody's curl of the web server, started plainly: prints the HTTP code (000 when it could
    // not connect).
    std::unique_ptr<ChildProcess> UsersCurl() {
        return AsUser(kNobody, {"curl", "-s", "--max-time", "40", "-o", "/dev/null", "-w",
                                "%{http_code}\\n", kUrl});
    }

    // Checks that no SYN leaves for a second (the user's connect waits).
    void ExpectNoSynForASecond() {
        const auto early = syns_->ReadLine(Scaled(1000));
        EXPECT_EQ(early, std::nullopt) << early.value_or("");
    }

    // nobody's curl, started now, held: no SYN leaves and the program is still waiting.
    std::unique_ptr<ChildProcess> HeldUsersCurl() {
        auto curl = UsersCurl();
        ExpectNoSynForASecond();
        EXPECT_EQ(curl->Wait(0), std::nullopt) << "the connect did not wait";
        return curl;
    }

    // A service started now takes the host up (the `take_ups`-th time) and refuses the held curl:
    // it cannot connect and no SYN ever left.
    void ExpectTheNextServiceRefuses(ChildProcess& curl, std::size_t take_ups) {
        ASSERT_NO_FATAL_FAILURE(StartService());
        ASSERT_TRUE(TakenUp(take_ups)) << ServiceLog();
        EXPECT_EQ(curl.Wait(Scaled(20000)), 7);
        EXPECT_EQ(curl.ReadLine(Scaled(2000)), "000");
        EXPECT_EQ(SynsToEnd(), 0);
    }

    // Waits until the service's log says it connected to the host `count` times.
    bool TakenUp(std::size_t count) {
        return WaitUntil(
            [&] {
                const std::string log = ServiceLog();
                std::size_t found = 0;
                for (std::size_t at = log.find(kConnected); at != std::string::npos;
                     at = log.find(kConnected, at + 1)) {
                    ++found;
                }
                return found >= count;
            },
            Scaled(30000));
    }

    void StartService() {
        ChildProcess start(NFX_SC, {"start", "nfxsvc"});
        ASSERT_EQ(start.Wait(Scaled(60000)), 0);
        started_ = true;
    }

    // The running service's process, from its status block (its pid at byte 12).
    pid_t ServicePid() const {
        std::ifstream in(nfx::platform::CurrentStatePaths().run_dir + "/scm/nfxsvc.status",
                         std::ios::binary);
        char block[16] = {};
        if (!in.read(block, sizeof block)) return 0;
        std::uint32_t pid = 0;
        std::memcpy(&pid, block + 12, sizeof pid);
        return static_cast<pid_t>(pid);
    }

    // Kills the service as a crash ends it and waits until its process is gone.
    void KillService() {
        const pid_t pid = ServicePid();
        ASSERT_GT(pid, 1);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(WaitUntil(
            [&] {
                std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
                std::string line;
                return !std::getline(stat, line) || line.find(") Z ") != std::string::npos;
            },
            Scaled(10000)));
    }

    // Once its handler has set the queue up, the service refuses an unknown program of root's
    // (curl under another name) when no notifier can ask.
    bool Refuses() {
        const std::string probe = root_.path() + "/nfxprobe";
        if (!std::filesystem::exists(probe)) std::filesystem::copy_file("/usr/bin/curl", probe);
        return WaitUntil(
            [&] {
                return InClient({probe, "-s", "--max-time", "5", "-o", "/dev/null", kUrl}) == 7;
            },
            Scaled(30000));
    }

    // SYNs seen from now until the capture ends.
    long SynsToEnd() {
        const std::string syn = " > " + kServer + ".8080: Flags [S]";
        return Holding(LinesToEnd(*syns_, syn, 0), syn);
    }

    static constexpr const char* kConnected = "Connected to the TDI filter host";
    std::unique_ptr<ChildProcess> syns_;
};

// How long a user's flow may wait for a service before it goes on unasked.
const auto kGraceMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(nfx::tdi_host::ServiceGate::kGrace)
        .count();

}  // namespace

// A host that no service has taken up yet holds a user's new connect: no SYN leaves while the
// service starts, and once it takes the host up the connect is asked and decided by it (refused:
// an unknown program with no notifier to ask), so no SYN ever leaves. Before, the driver let the
// connect go at once, unasked.
TEST_F(AppControlTakeUpLiveTest, AUsersConnectWaitsForTheFirstTakeUpAndIsDecidedByTheService) {
    // The grace counts from the host's start: a host started now leaves the most of it.
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    ASSERT_EQ(::kill(tdid_->pid(), SIGTERM), 0);
    ASSERT_EQ(tdid_->Wait(Scaled(20000)), 0);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    const auto curl = HeldUsersCurl();
    ExpectTheNextServiceRefuses(*curl, 1);
}

// A service killed while the host runs (a crash) leaves a user's new connect held, not let go,
// until a new service takes the host up and decides it (refused, no SYN on the wire). Before, the
// driver's queue closed with the service's process and the connect went on unasked at once.
TEST_F(AppControlTakeUpLiveTest, AServiceKilledLeavesAUsersNewConnectHeldUntilTheNextTakesUp) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(TakenUp(1)) << ServiceLog();
    ASSERT_TRUE(Refuses()) << ServiceLog();
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    ASSERT_NO_FATAL_FAILURE(KillService());
    const auto curl = HeldUsersCurl();
    ExpectTheNextServiceRefuses(*curl, 2);
}

// A service's clean stop lets new flows go at once, unasked, as the driver does with no service
// connected: a user's curl is served well within the grace.
TEST_F(AppControlTakeUpLiveTest, AServicesCleanStopStillLetsNewFlowsGoAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(TakenUp(1)) << ServiceLog();
    ASSERT_TRUE(Refuses()) << ServiceLog();
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    ASSERT_TRUE(StopLiveService(kPrograms));
    started_ = false;

    const auto from = std::chrono::steady_clock::now();
    const auto curl = UsersCurl();
    EXPECT_EQ(curl->Wait(Scaled(20000)), 0);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - from)
                  .count(),
              kGraceMs / 2);
    EXPECT_EQ(curl->ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(SynsToEnd(), 1);
}

// A connect held for a verdict when its service's connection ends without closing the queue is
// let go by the driver when the next service opens it: that is no answer, so it is asked again
// of the new service, which refuses it here (no SYN leaves). Before, it went on unasked.
TEST_F(AppControlTakeUpLiveTest, AConnectHeldWhenItsServiceIsLostIsAskedAgainOfTheNext) {
    const auto held_connect = [](ServiceLink& service) -> std::optional<DriverMessage> {
        for (int slice = 0; slice < 200; ++slice) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) return std::nullopt;
            if (next.status != NFX_EVENT_COPIED) {
                service.WaitForNotification(100);
                continue;
            }
            if (next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) && next.remotePort == 8080) {
                return next;
            }
            if (next.sequence != 0) (void)service.Answer(next, true);
        }
        return std::nullopt;
    };
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    std::unique_ptr<ChildProcess> curl;
    {
        ServiceLink lost(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
        OpenAsHoldingService(lost);
        curl = UsersCurl();
        ASSERT_TRUE(held_connect(lost).has_value());
        // Unanswered; the connection ends with the queue open.
    }
    ExpectNoSynForASecond();

    ServiceLink next(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(next);
    const std::optional<DriverMessage> asked = held_connect(next);
    ASSERT_TRUE(asked.has_value());
    EXPECT_TRUE(next.Answer(*asked, false));
    EXPECT_EQ(curl->Wait(Scaled(20000)), 7);
    EXPECT_EQ(SynsToEnd(), 0);
}

// A service lost with no other to follow leaves a user's new connect held for the grace only:
// then the queue it left open has been closed as at its end, and the connect goes on unasked (the
// host says so once), never held for ever.
TEST_F(AppControlTakeUpLiveTest, AUsersConnectGoesOnWhenTheGraceAfterALossEnds) {
    {
        ServiceLink lost(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
        OpenAsHoldingService(lost);
    }
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    const auto from = std::chrono::steady_clock::now();
    const auto curl = UsersCurl();
    EXPECT_EQ(curl->Wait(Scaled(30000)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - from,
              nfx::tdi_host::ServiceGate::kGrace - std::chrono::milliseconds(1500));
    EXPECT_EQ(curl->ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(SynsToEnd(), 1);
    std::ifstream errors_file(HostErrors());
    const std::string errors{std::istreambuf_iterator<char>(errors_file),
                             std::istreambuf_iterator<char>()};
    EXPECT_NE(errors.find("nfxtdid: no service took the host up within"), std::string::npos)
        << errors;
}

// A user's program that only speaks to the feed socket (as a feeder would) gets none of its other
// flows let go for that: its plain connect is asked for and refused, and no SYN leaves. A connect
// the interposer reported for its program, allowed, is asked for once only (the system-wide path
// lets the flow the feeder held go) and served. Before, every flow of a process that had once
// connected to the feed socket went on unasked.
TEST_F(AppControlTakeUpLiveTest, SpeakingToTheFeedSocketExemptsOnlyTheCallsAFeederHeld) {
    ASSERT_NO_FATAL_FAILURE(CaptureSyns());
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    const std::string feed = nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
    // Connects to the feed socket, says its pid, then fetches the page once.
    static const char kFetch[] =
        "import os, socket, sys, urllib.request\n"
        "f = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)\n"
        "f.connect(sys.argv[1])\n"
        "print(os.getpid(), flush=True)\n"
        "try:\n"
        "    print(urllib.request.urlopen(sys.argv[2], timeout=20).status, flush=True)\n"
        "except Exception:\n"
        "    print('refused', flush=True)\n";
    // The connects to the web server the service is asked about, answered `allow`, until the
    // program prints its result: their count.
    const auto serve = [&](ChildProcess& program, std::uint32_t pid, bool allow,
                           std::optional<std::string>& result) {
        int asked = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(30000));
        while (!result && std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) break;
            if (next.status != NFX_EVENT_COPIED) {
                result = program.ReadLine(50);
                continue;
            }
            const bool connect = next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) &&
                                 next.remotePort == 8080 && next.pid == pid;
            if (connect) ++asked;
            if (next.sequence != 0) (void)service.Answer(next, connect ? allow : true);
        }
        return asked;
    };
    struct Case {
        const char* name;
        bool interposed;
        bool allow;
        const char* result;
        long syns;
    } const cases[] = {
        {"plain, refused", false, false, "refused", 0},
        {"through the interposer, allowed", true, true, "200", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> command = {"env", "NFX_TDI_FEED=" + feed};
        if (c.interposed) command.push_back("LD_PRELOAD=" NFX_TDI_PRELOAD);
        command.insert(command.end(), {kPython, "-c", kFetch, feed, kUrl});
        const auto program = AsUser(kNobody, command);
        const auto pid_line = program->ReadLine(Scaled(20000));
        ASSERT_TRUE(pid_line.has_value());
        const auto pid = static_cast<std::uint32_t>(std::stoul(*pid_line));
        std::optional<std::string> result;
        EXPECT_EQ(serve(*program, pid, c.allow, result), 1);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(program->Wait(Scaled(20000)), 0);
    }
    EXPECT_EQ(SynsToEnd(), 1);
}

namespace {

// The test as the service, which takes no events until it says so.
class AppControlRingLiveTest : public AppControlUsersLiveTest {
protected:
    AppControlRingLiveTest() { netns_prefix_ = "s46ring"; }
};

}  // namespace

// Users who fill the driver's event ring while the service takes no event (here with held
// connects; process starts or any other events a user raises faster than the service takes them do
// the same) get no connect through unasked: a connect that finds the ring full waits for a place
// within its time-out and, none coming, is refused without a SYN on the wire. Once the service
// takes events again, a connect gets a place, is asked for and served.
TEST_F(AppControlRingLiveTest, UsersWhoFillTheEventRingGetNoConnectThroughUnasked) {
    const std::string syn = " > " + kServer + ".8080: Flags [S]";
    auto capture =
        Capture(client_->name(), "nfxac0",
                "tcp[tcpflags] == tcp-syn and dst host " + kServer + " and dst port 8080");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    // Pre-operation events wait 3 s, and are refused when that passes unanswered.
    nfx::tdi_testing::OpenEventQueue(service, 0x1C7, 3000);

    // One user as many connects as the host holds for a user at once, another fewer: together
    // their events are more than the ring keeps.
    const auto first = AsUser(kFlooder, {kPython, "-c", kFlood, kServer, "300"});
    ASSERT_EQ(first->ReadLine(Scaled(20000)), "opened");
    const auto second = AsUser(kOtherUser, {kPython, "-c", kFlood, kServer, "200"});
    ASSERT_EQ(second->ReadLine(Scaled(20000)), "opened");
    EXPECT_TRUE(WaitUntil(
        [&] { return HostErrorText().find("nfxtdi: event ring full") != std::string::npos; },
        Scaled(10000)))
        << HostErrorText();

    // Nothing takes an event: a connect of the user still under their share is refused on its
    // time-out and never leaves.
    const auto refused = AsUser(kOtherUser, {"curl", "-s", "--max-time", "6", "-o", "/dev/null",
                                             "-w", "%{http_code}\\n", kUrl});
    const std::optional<int> refused_code = refused->Wait(Scaled(20000));
    ASSERT_TRUE(refused_code.has_value());
    EXPECT_NE(*refused_code, 0);
    EXPECT_NE(refused->ReadLine(Scaled(2000)).value_or(""), "200");
    first->CloseInput();
    second->CloseInput();
    EXPECT_EQ(first->Wait(Scaled(20000)), 0);
    EXPECT_EQ(second->Wait(Scaled(20000)), 0);

    // The service takes events again, refusing the floods' that still wait, until the ring is
    // empty (the floods have ended, so nothing fills it again): the next connect then finds a
    // place at once, however slowly the ring was drained, and is asked for.
    for (std::size_t taken = 0; taken <= 4u * NFX_TDI_RING_SLOTS; ++taken) {
        DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
        ASSERT_TRUE(service.Exchange(next));
        if (next.status != NFX_EVENT_COPIED) break;
        if (next.sequence != 0) (void)service.Answer(next, false);
    }
    const auto served = AsUser(kOtherUser, {"curl", "-s", "--max-time", "20", "-o", "/dev/null",
                                            "-w", "%{http_code}\\n", kUrl});
    std::size_t asked = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(25000));
    while (!served->Wait(0).has_value() && std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
        ASSERT_TRUE(service.Exchange(next));
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(1);
            continue;
        }
        const bool mine = next.pid == static_cast<std::uint32_t>(served->pid());
        if (next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) && mine) ++asked;
        if (next.sequence != 0) (void)service.Answer(next, mine);
    }
    EXPECT_EQ(served->Wait(0), 0);
    EXPECT_EQ(served->ReadLine(Scaled(2000)), "200");
    EXPECT_EQ(asked, 1u);

    // The served connect's SYN alone reached the wire (the kernel may have sent it again while
    // it waited): any other would come first.
    const std::vector<std::string> wire = LinesToEnd(*capture, syn, 1);
    std::set<std::string> flows;
    std::string seen;
    for (const std::string& line : wire) {
        seen += line + "\n";
        const std::size_t end = line.find(syn);
        if (end == std::string::npos) continue;
        const std::size_t from = line.rfind(' ', end - 1);
        flows.insert(line.substr(from + 1, end - from - 1));
    }
    EXPECT_EQ(flows.size(), 1u) << seen;
}

// A verdict is given for a connect's socket, not for its ends: a connect from the local port of
// one decided a moment ago, whose socket has ended (refused and ended by the host, or reset by the
// peer), is asked for afresh, whatever the old verdict was. Only the allowed connects' SYNs reach
// the wire.
TEST_F(AppControlUsersLiveTest, AConnectFromAnEndedConnectsPortIsAskedForAfresh) {
    auto capture =
        Capture(client_->name(), "nfxac0",
                "tcp[tcpflags] == tcp-syn and src portrange 40404-40405 and dst host " + kServer);
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    nfx::tdi_testing::OpenEventQueue(service, 0x1C7, 3000);
    // curl from local port `port` to `url` as another user, its connects answered `allow` (every
    // other event allowed): how many of its connects were asked for, and its exit code.
    const auto fetch = [&](int port, const std::string& url, bool allow) {
        const auto curl = AsUser(kOtherUser, {"curl", "-s", "--max-time", "20", "--local-port",
                                              std::to_string(port), "-o", "/dev/null", url});
        int asked = 0;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(25000));
        while (!curl->Wait(0).has_value() && std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (!service.Exchange(next)) break;
            if (next.status != NFX_EVENT_COPIED) {
                service.WaitForNotification(1);
                continue;
            }
            const bool connect = next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) &&
                                 next.pid == static_cast<std::uint32_t>(curl->pid());
            if (connect) ++asked;
            if (next.sequence != 0) (void)service.Answer(next, connect ? allow : true);
        }
        return std::pair{asked, curl->Wait(Scaled(5000))};
    };
    struct Case {
        const char* name;
        // Both connects': a port of its own (a served connect may leave its port to its peer
        // in TIME_WAIT, where no other connect could take it).
        int port;
        std::string url;
        bool first_allowed;  // the second connect gets the other answer
    } const cases[] = {
        {"refused, then allowed", 40404, kUrl, false},
        {"allowed and reset by the peer, then refused", 40405, "http://" + kServer + ":8081/",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool allow : {c.first_allowed, !c.first_allowed}) {
            const auto [asked, code] = fetch(c.port, c.url, allow);
            EXPECT_EQ(asked, 1);
            ASSERT_TRUE(code.has_value());
            // Only the allowed fetch of the web server is served.
            EXPECT_EQ(*code == 0, allow && c.url == kUrl) << *code;
        }
    }
    const std::string syn = " > " + kServer + ".";
    const std::vector<std::string> wire = LinesToEnd(*capture, syn, 2);
    std::string seen;
    for (const std::string& line : wire) seen += line + "\n";
    EXPECT_EQ(Holding(wire, syn + "8080: Flags [S]"), 1) << seen;
    EXPECT_EQ(Holding(wire, syn + "8081: Flags [S]"), 1) << seen;
}

// Opens <count> non-blocking connects to <address>:8080 in rounds, 1.5 s apart, closing the last
// round's, and says "round" after each, until its input ends.
constexpr const char kChurn[] =
    "import resource, select, socket, sys\n"
    "_, most = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
    "resource.setrlimit(resource.RLIMIT_NOFILE, (most, most))\n"
    "while True:\n"
    "    held = []\n"
    "    for _ in range(int(sys.argv[2])):\n"
    "        s = socket.socket()\n"
    "        s.setblocking(False)\n"
    "        try:\n"
    "            s.connect((sys.argv[1], 8080))\n"
    "        except BlockingIOError:\n"
    "            pass\n"
    "        held.append(s)\n"
    "    print('round', flush=True)\n"
    "    if select.select([sys.stdin], [], [], 1.5)[0]:\n"
    "        break\n"
    "    for s in held:\n"
    "        s.close()\n";

// One user whose connects filled the driver's event ring, and whose next connects wait for slots,
// leaves the next slot the service frees to another user's connect: it comes right after the
// events the ring held when it began to wait, ahead of the first user's waiting ones, is asked
// for and served.
TEST_F(AppControlRingLiveTest, AUserWhoFillsTheEventRingLeavesTheNextFreeSlotToAnotherUser) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    // Held connects are refused after 1 s while the flooder fills the ring round after round.
    nfx::tdi_testing::OpenEventQueue(service, 0x1C7, 1000);
    const auto flood = AsUser(kFlooder, {kPython, "-c", kChurn, kServer, "256"});
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "round");
    ASSERT_TRUE(WaitUntil(
        [&] { return HostErrorText().find("nfxtdi: event ring full") != std::string::npos; },
        Scaled(30000)))
        << HostErrorText();
    // From now on held calls wait long: the flooder's next round waits for slots.
    DriverMessage longer = nfx::tdi_testing::Message(MSG_PRE_NOTIFY_TIMEOUT, 60000);
    ASSERT_TRUE(service.Exchange(longer));
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "round");
    ASSERT_EQ(flood->ReadLine(Scaled(20000)), "round");

    const auto other = AsUser(kOtherUser, {"curl", "-s", "--max-time", "90", "-o", "/dev/null",
                                           "-w", "%{http_code}\\n", kUrl});
    // A moment for its connect to reach the driver and wait for a slot; what is judged is the
    // order of the events the service takes.
    std::this_thread::sleep_for(std::chrono::milliseconds(Scaled(2000)));
    std::size_t taken = 0;
    std::optional<std::size_t> asked_at;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(60000));
    while (!asked_at && taken < 2 * NFX_TDI_RING_SLOTS &&
           std::chrono::steady_clock::now() < deadline) {
        DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
        ASSERT_TRUE(service.Exchange(next));
        if (next.status != NFX_EVENT_COPIED) {
            service.WaitForNotification(10);
            continue;
        }
        ++taken;
        if (next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) &&
            next.pid == static_cast<std::uint32_t>(other->pid())) {
            asked_at = taken;
            EXPECT_TRUE(service.Answer(next, true));
        }
    }
    // The ring held 1,023 events; a slot or two may have gone before the connect waited.
    ASSERT_TRUE(asked_at.has_value()) << taken << " events taken";
    EXPECT_LE(*asked_at, NFX_TDI_RING_SLOTS + 3u);
    EXPECT_EQ(other->Wait(Scaled(30000)), 0);
    EXPECT_EQ(other->ReadLine(Scaled(2000)), "200");

    // A clean stop lets the flooder's waiting connects go at once.
    EXPECT_TRUE(StopCleanly(service));
    flood->CloseInput();
    EXPECT_EQ(flood->Wait(Scaled(20000)), 0);
}

namespace {

// The service with a notifier that answers "allow always", and programs run as other users.
class AppControlDigestLiveTest : public AppControlLiveTest {
protected:
    AppControlDigestLiveTest() {
        answers_ = {"1"};
        netns_prefix_ = "s46md5";
    }

    void SetUp() override {
        AppControlLiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (Shell("command -v setpriv truncate >/dev/null") != 0) {
            GTEST_SKIP() << "needs setpriv and truncate (util-linux, coreutils)";
        }
        char folder[] = "/tmp/s46md5-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    }

    void TearDown() override {
        AppControlLiveTest::TearDown();
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // True while a process has `path` open (only the service reads the programs' images).
    static bool OpenedByAProcess(const std::string& path) {
        std::error_code error;
        for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
            std::error_code ignored;
            for (const auto& fd :
                 std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
                if (std::filesystem::read_symlink(fd.path(), ignored) == path) return true;
            }
        }
        return false;
    }

    std::string folder_;
};

}  // namespace

// A user's program whose image is huge (a curl with a 2 GB hole at its end) is looked at by the
// service for long. Meanwhile another user's trusted program is decided and served, while the
// huge image is still being read; the huge one is then asked for, and allowed. Under the
// sanitizers the service reads several times slower: a hole of 1 GB reads as long as 2 GB do
// without them, and still within the verdict's time-out on a busy machine.
TEST_F(AppControlDigestLiveTest, AProgramsLongDigestHoldsNoOtherProgramsDecision) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NFX_LIVE_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(NFX_LIVE_TEST_SANITIZED)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    // curl is trusted: "allow always" once.
    ASSERT_EQ(InClient({"curl", "-s", "-o", "/dev/null", kUrl}), 0) << ServiceLog();
    const auto trusted = notifier_->ReadLine(Scaled(20000));
    ASSERT_TRUE(trusted && trusted->find(" curl ") != std::string::npos) << trusted.value_or("");

    const std::string padded = folder_ + "/padcurl";
    ASSERT_EQ(Shell("cp /usr/bin/curl " + padded + " && truncate -s +" +
                    (kSanitized ? "1G " : "2G ") + padded + " && chmod 755 " + padded),
              0);
    const auto slow = AsUser(kFlooder, {padded, "-s", "--max-time", "120", "-o", "/dev/null", "-w",
                                        "%{http_code}\\n", kUrl});
    // Its connect reached the service, which reads its image.
    ASSERT_TRUE(WaitUntil([&] { return OpenedByAProcess(padded); }, Scaled(20000))) << ServiceLog();

    const auto other = AsUser(kOtherUser, {"curl", "-s", "--max-time", "60", "-o", "/dev/null",
                                           "-w", "%{http_code}\\n", kUrl});
    EXPECT_EQ(other->Wait(Scaled(60000)), 0);
    EXPECT_EQ(other->ReadLine(Scaled(2000)), "200");
    // Decided before the huge image was read to its end: the service still reads it, and its
    // program still waits.
    EXPECT_TRUE(OpenedByAProcess(padded));
    EXPECT_EQ(slow->Wait(0), std::nullopt);

    // Then the huge one is asked for, allowed always, and served.
    EXPECT_EQ(slow->Wait(Scaled(120000)), 0);
    EXPECT_EQ(slow->ReadLine(Scaled(2000)), "200");
    std::string asked;
    while (const auto line = notifier_->ReadLine(Scaled(2000))) asked += *line + "\n";
    EXPECT_NE(asked.find(" padcurl "), std::string::npos) << asked;
}

namespace {

const std::string kServer6 = "fd82::2";
const std::string kClient6 = "fd82::1";
const std::string kUrl6 = "http://[" + kServer6 + "]:8080/";

// Sends one datagram to [<address>]:9999 and says whether the send failed ("refused <errno>").
constexpr const char kUdp6Sender[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
    "try:\n"
    "    s.sendto(b'not to be carried', (sys.argv[1], 9999))\n"
    "    print('sent', flush=True)\n"
    "except OSError as e:\n"
    "    print('refused', e.errno, flush=True)\n";

// Sends one UDP-Lite datagram to the IPv4 address argv[1]: "sent", or "refused" and the errno.
constexpr const char kUdpLiteSender[] =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDPLITE)\n"
    "try:\n"
    "    s.sendto(b'not to be carried', (sys.argv[1], 9999))\n"
    "    print('sent', flush=True)\n"
    "except OSError as e:\n"
    "    print('refused', e.errno, flush=True)\n";

// Each way a program reaches an IPv6 peer (argv[1]) under a feeder, one line each: the call and
// "ok" or the errno it failed with; then a connect to a name with both an IPv6 and an IPv4
// address (argv[2]), IPv6 first, as python's create_connection makes it: the address it reached.
constexpr const char kIpv6Calls[] =
    "import socket, sys\n"
    "v6, v4 = sys.argv[1], sys.argv[2]\n"
    "def attempt(name, call):\n"
    "    try:\n"
    "        call()\n"
    "        print(name, 'ok', flush=True)\n"
    "    except OSError as e:\n"
    "        print(name, e.errno, flush=True)\n"
    "attempt('connect', lambda: socket.socket(socket.AF_INET6).connect((v6, 8080)))\n"
    "d = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
    "attempt('sendto', lambda: d.sendto(b'x', (v6, 9999)))\n"
    "attempt('sendmsg', lambda: d.sendmsg([b'x'], [], 0, (v6, 9999)))\n"
    "c = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
    "c.connect((v6, 9999))\n"
    "attempt('send', lambda: c.send(b'x'))\n"
    "both = [(socket.AF_INET6, socket.SOCK_STREAM, 6, '', (v6, 8080, 0, 0)),\n"
    "        (socket.AF_INET, socket.SOCK_STREAM, 6, '', (v4, 8080))]\n"
    "socket.getaddrinfo = lambda *args, **kwargs: both\n"
    "try:\n"
    "    print('dual', socket.create_connection(('dual.test', 8080), 10).getpeername()[0],\n"
    "          flush=True)\n"
    "except OSError as e:\n"
    "    print('dual', e.errno, flush=True)\n";

// The host with the test as its service, and both ends of the veth pair on IPv6 too.
class AppControlIpv6LiveTest : public AppControlUsersLiveTest {
protected:
    AppControlIpv6LiveTest() { netns_prefix_ = "s46v6"; }

    void SetUp() override {
        AppControlUsersLiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(
            Shell("ip -n " + client_->name() + " addr add fd82::1/64 dev nfxac0 nodad && " +
                  "ip -n " + server_->name() + " addr add " + kServer6 + "/64 dev nfxac1 nodad"),
            0);
        // The same site on the server's IPv6 address; root's flows are not refused.
        web6_ = std::make_unique<ChildProcess>(
            "/bin/sh",
            std::vector<std::string>{"-c",
                                     "exec ip netns exec \"$0\" " + std::string(kPython) +
                                         " -m http.server --bind " + kServer6 +
                                         " 8080 --directory \"$1\" 2>/dev/null",
                                     server_->name(), site_});
        ASSERT_TRUE(WaitUntil(
            [&] {
                return InClient({"curl", "-6", "-s", "-o", "/dev/null", kUrl6}) == 0;
            },
            Scaled(20000)));
        syns_ = Capture(client_->name(), "nfxac0", "ip6 and dst host " + kServer6);
        ASSERT_NE(syns_, nullptr) << "tcpdump did not start";
    }

    // Runs `program` to its end while serving the host's events as a service that allows every
    // call: its output, and the connects to port 8080 it was asked about.
    struct Served {
        std::vector<std::string> lines;
        int asked = 0;
        std::optional<int> exit_code;
    };
    Served Serve(ServiceLink& service, std::unique_ptr<ChildProcess> program) {
        Served served;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(40000));
        while (std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (service.connected() && service.Exchange(next) && next.status == NFX_EVENT_COPIED) {
                if (next.flags == (EVT_CONNECT | NFX_EVT_PRE_OPERATION) &&
                    next.remotePort == 8080) {
                    ++served.asked;
                }
                if (next.sequence != 0) (void)service.Answer(next, true);
                continue;
            }
            while (const auto line = program->ReadLine(20)) served.lines.push_back(*line);
            if ((served.exit_code = program->Wait(0))) break;
        }
        while (const auto line = program->ReadLine(Scaled(500))) served.lines.push_back(*line);
        return served;
    }

    // nobody's curl of `url`, started plainly: prints the HTTP code and the address it reached.
    std::unique_ptr<ChildProcess> Curl(std::uint32_t uid, const std::vector<std::string>& options,
                                       const std::string& url) {
        std::vector<std::string> command = {
            "curl",      "-s", "--connect-timeout",           "8", "-o",
            "/dev/null", "-w", "%{http_code} %{remote_ip}\\n"};
        command.insert(command.end(), options.begin(), options.end());
        command.push_back(url);
        return AsUser(uid, command);
    }

    // Whether a user's curl over IPv6 is refused within a few seconds: the host's own thread
    // puts the refusal in force a moment after the gate changes.
    ::testing::AssertionResult UsersIpv6Refused() {
        std::optional<std::string> printed;
        if (WaitUntil(
                [&] {
                    printed = Curl(kNobody, {"-6"}, kUrl6)->ReadLine(Scaled(20000));
                    return printed == kRefused;
                },
                Scaled(5000))) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "the user's curl printed " << printed.value_or("");
    }

    // A connect from the server's namespace to the client's IPv6 address and `port`: curl's exit
    // code (28: timed out connecting; 52 or 56: connected, and the listener closed at once).
    std::unique_ptr<ChildProcess> ConnectFromServer6(int port) {
        return std::make_unique<ChildProcess>(
            "/bin/sh", std::vector<std::string>{"-c", "ip netns exec " + server_->name() +
                                                          " curl -g -s --connect-timeout 5 -o "
                                                          "/dev/null http://[" +
                                                          kClient6 + "]:" + std::to_string(port) +
                                                          "/; exit $?"});
    }

    // The lines of the IPv6 capture from now until it ends that hold `text`.
    long OnTheWire(const std::string& text, int expected) {
        return Holding(LinesToEnd(*syns_, text, expected), text);
    }

    void TearDown() override {
        web6_.reset();
        AppControlUsersLiveTest::TearDown();
    }

    // curl's line for a connect that failed (no address reached).
    static constexpr const char* kRefused = "000 ";
    static constexpr const char* kSyn6 = " > fd82::2.8080: Flags [S],";
    static constexpr const char* kDatagram6 = " > fd82::2.9999: UDP";
    std::unique_ptr<ChildProcess> syns_, web6_;
};

}  // namespace

// While a service asks about users' IPv4 flows, a user's IPv6 flows, which it cannot be asked
// about, are refused at once: a curl over IPv6 cannot connect (no SYN leaves), a datagram's send
// fails (nothing leaves), as does a UDP-Lite datagram's over IPv4 (nothing asks about that protocol
// either), and a curl given the server's IPv6 and IPv4 addresses goes on over IPv4, where it is
// asked and served. Root's IPv6 flows go on. Once the service stops cleanly
// (IPv4 flows go on unasked) the user's IPv6 flows go on too. Before, the user's IPv6 curl was
// served with nobody asked.
TEST_F(AppControlIpv6LiveTest, AUsersIpv6FlowsAreRefusedWhileItsIpv4OnesAreAsked) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    ASSERT_TRUE(UsersIpv6Refused());
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ChildProcess>()> run;
        std::string printed;  // its one line
        int asked;            // connects the service was asked about
    } const cases[] = {
        {"a user's curl over IPv6", [&] { return Curl(kNobody, {"-6"}, kUrl6); }, kRefused, 0},
        {"a user's datagram to an IPv6 peer",
         [&] {
             return AsUser(kNobody, {kPython, "-c", kUdp6Sender, kServer6});
         },
         "refused 1", 0},
        {"a user's datagram of a protocol nothing asks about, over IPv4",
         [&] {
             return AsUser(kNobody, {kPython, "-c", kUdpLiteSender, kServer});
         },
         "refused 1", 0},
        {"a user's curl of a name with both addresses",
         [&] {
             return Curl(kNobody, {"--resolve", "dual.test:8080:[" + kServer6 + "]," + kServer},
                         "http://dual.test:8080/");
         },
         "200 " + kServer, 1},
        {"root's curl over IPv6", [&] { return Curl(0, {"-6"}, kUrl6); }, "200 " + kServer6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Served served = Serve(service, c.run());
        EXPECT_EQ(served.lines, std::vector<std::string>{c.printed});
        EXPECT_EQ(served.asked, c.asked);
    }

    // The service's clean stop: the user's IPv6 curl is served (the refusal is lifted by the
    // host's own thread, so it is tried until then).
    ASSERT_TRUE(StopCleanly(service));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto curl = Curl(kNobody, {"-6"}, kUrl6);
            return curl->ReadLine(Scaled(20000)) == "200 " + kServer6;
        },
        Scaled(10000)));
    // Root's SYN and the last curl's alone reached the wire (a refused one's would come first),
    // and no datagram.
    const std::vector<std::string> wire = LinesToEnd(*syns_, kSyn6, 2);
    EXPECT_EQ(Holding(wire, kSyn6), 2);
    EXPECT_EQ(Holding(wire, kDatagram6), 0);
}

// The sockets an arriving IPv6 flow is tried on: a user's and root's, each on the machine's IPv6
// address and on any address, and whether the flow reaches it while users' flows are asked
// about (root's alone). The tests number their ports in this order.
struct Ipv6Owner {
    const char* whose;
    std::uint32_t uid;
    const char* address;  // bound
    const char* where;
    bool reached;
    std::string Name(const char* what) const {
        return std::string(whose) + " " + what + " on " + where;
    }
};
const Ipv6Owner kIpv6Owners[] = {
    {"a user's", kNobody, kClient6.c_str(), "the machine's IPv6 address", false},
    {"a user's", kNobody, "::", "any address", false},
    {"root's", 0, kClient6.c_str(), "the machine's IPv6 address", true},
    {"root's", 0, "::", "any address", true},
};

// While a service asks about users' IPv4 flows, a peer's IPv6 connect to a user's listener (on the
// machine's IPv6 address, or on any address) is dropped, unseen by the listener, as nothing could
// ask about it, while one to root's listener on the same machine is taken. Once the service stops
// cleanly (IPv4 flows go on unasked) the user's listener takes connects too. Before, the user's
// listener took every IPv6 connect unasked.
TEST_F(AppControlIpv6LiveTest, OffersToAUsersIpv6ListenerAreDroppedWhileRootsAreTaken) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    ASSERT_TRUE(UsersIpv6Refused());
    std::vector<std::unique_ptr<ChildProcess>> listeners;
    for (std::size_t i = 0; i < std::size(kIpv6Owners); ++i) {
        const Ipv6Owner& c = kIpv6Owners[i];
        SCOPED_TRACE(c.Name("listener"));
        const int port = 7101 + static_cast<int>(i);
        listeners.push_back(
            AsUser(c.uid, {kPython, "-c", kListener, c.address, std::to_string(port)}));
        ASSERT_EQ(listeners.back()->ReadLine(Scaled(20000)), "listening");
        const std::optional<int> code = ConnectFromServer6(port)->Wait(Scaled(20000));
        ASSERT_TRUE(code.has_value());
        if (c.reached) {
            EXPECT_TRUE(*code == 52 || *code == 56) << *code;
            EXPECT_EQ(listeners.back()->ReadLine(Scaled(5000)), "accepted");
        } else {
            EXPECT_EQ(*code, 28);
            EXPECT_EQ(listeners.back()->ReadLine(500), std::nullopt);
        }
    }

    // The service's clean stop: the user's listener takes a connect (the refusal is lifted by the
    // host's own thread, so it is tried until then).
    ASSERT_TRUE(StopCleanly(service));
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::optional<int> code = ConnectFromServer6(7101)->Wait(Scaled(20000));
            return code == 52 || code == 56;
        },
        Scaled(10000)));
    EXPECT_EQ(listeners.front()->ReadLine(Scaled(5000)), "accepted");
}

// While a service asks about users' IPv4 flows, a peer's new IPv6 UDP flow to a user's server (on
// the machine's IPv6 address, or on any address) is dropped, unseen by the server, as nothing could
// ask about it, while root's server on the same machine gets every datagram of its flow. Once the
// service stops cleanly (IPv4 flows go on unasked) the user's server gets them too. Before, the
// user's server got every datagram unasked.
TEST_F(AppControlIpv6LiveTest, NewUdpFlowsToAUsersIpv6ServerAreDroppedWhileRootsGetTheirs) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    ASSERT_TRUE(UsersIpv6Refused());
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (std::size_t i = 0; i < std::size(kIpv6Owners); ++i) {
        const Ipv6Owner& c = kIpv6Owners[i];
        SCOPED_TRACE(c.Name("server"));
        const std::string port = std::to_string(9501 + i);
        servers.push_back(AsUser(c.uid, {kPython, "-c", kUdpServer, c.address, port}));
        ASSERT_EQ(servers.back()->ReadLine(Scaled(20000)), "bound");
        EXPECT_EQ(Python(server_->name(), kUdpPeer, {kClient6, port})->Wait(Scaled(20000)), 0);
        if (c.reached) {
            for (const char* word : {"one", "two", "three"}) {
                EXPECT_EQ(servers.back()->ReadLine(Scaled(5000)), std::string("got ") + word);
            }
        } else {
            const auto line = servers.back()->ReadLine(Scaled(1000));
            EXPECT_EQ(line, std::nullopt) << line.value_or("");
        }
    }

    // The service's clean stop: the user's server gets a new flow's datagrams (the refusal is
    // lifted by the host's own thread, so they are sent until then).
    ASSERT_TRUE(StopCleanly(service));
    EXPECT_TRUE(WaitUntil(
        [&] {
            (void)Python(server_->name(), kUdpPeer, {kClient6, "9501"})->Wait(Scaled(20000));
            const auto line = servers.front()->ReadLine(Scaled(1000));
            return line.has_value() && line->starts_with("got ");
        },
        Scaled(10000)));
    for (const auto& server : servers) server->CloseInput();
}

// A host that ends without removing its tables (killed, as a crash ends it) while users' flows are
// asked about leaves no IPv6 UDP server cut off: with no host reading the queue, a new flow's
// datagrams reach a user's server, as offers to listeners go on.
TEST_F(AppControlIpv6LiveTest, WhileNoHostReadsTheQueueNewUdpFlowsToAUsersIpv6ServerGoOn) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    ASSERT_TRUE(UsersIpv6Refused());
    ASSERT_EQ(::kill(tdid_->pid(), SIGKILL), 0);
    ASSERT_EQ(tdid_->Wait(Scaled(20000)), 128 + SIGKILL);
    tdid_.reset();
    ASSERT_EQ(Shell("ip netns exec " + client_->name() + " nft list table ip6 nfxtdi >/dev/null"),
              0);
    const auto server = AsUser(kNobody, {kPython, "-c", kUdpServer, kClient6, "9505"});
    ASSERT_EQ(server->ReadLine(Scaled(20000)), "bound");
    EXPECT_EQ(Python(server_->name(), kUdpPeer, {kClient6, "9505"})->Wait(Scaled(20000)), 0);
    for (const char* word : {"one", "two", "three"}) {
        EXPECT_EQ(server->ReadLine(Scaled(5000)), std::string("got ") + word);
    }
    server->CloseInput();
}

// A service lost without its clean stop leaves users' IPv6 flows refused while their IPv4 ones
// wait for the next service, and lets them go once the grace has passed with none, as the IPv4
// ones then go unasked; offers to a user's IPv6 listener then go on too.
TEST_F(AppControlIpv6LiveTest, AUsersIpv6FlowsGoOnOnlyWhenTheGraceAfterALossEnds) {
    const auto users_curl = [&] { return Curl(kNobody, {"-6"}, kUrl6)->ReadLine(Scaled(20000)); };
    {
        ServiceLink lost(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
        OpenAsHoldingService(lost);
        ASSERT_TRUE(UsersIpv6Refused());
    }
    const auto lost_at = std::chrono::steady_clock::now();
    EXPECT_EQ(users_curl(), kRefused);
    EXPECT_TRUE(WaitUntil([&] { return users_curl() == "200 " + kServer6; }, Scaled(30000)));
    EXPECT_GE(std::chrono::steady_clock::now() - lost_at,
              nfx::tdi_host::ServiceGate::kGrace - std::chrono::milliseconds(1500));
    // Offers to a user's IPv6 listener go on then too.
    const auto listener = AsUser(kNobody, {kPython, "-c", kListener, kClient6, "7105"});
    ASSERT_EQ(listener->ReadLine(Scaled(20000)), "listening");
    const std::optional<int> code = ConnectFromServer6(7105)->Wait(Scaled(20000));
    EXPECT_TRUE(code == 52 || code == 56) << code.value_or(-1);
    EXPECT_EQ(listener->ReadLine(Scaled(5000)), "accepted");
    EXPECT_EQ(OnTheWire(kSyn6, 1), 1);
}

// Under nfxrun a user's program's IPv6 connect, datagram sends (with an address, and a connected
// socket's send) fail with ENETUNREACH while a service asks about its IPv4 calls (the
// system-wide path's refusal would give other errors), and python's create_connection to a name
// with both addresses goes on over IPv4, where it is asked. Before, the IPv6 calls went on.
TEST_F(AppControlIpv6LiveTest,
       UnderNfxrunAUsersIpv6CallsFailAsUnreachableWhileItsIpv4OnesAreAsked) {
    const std::string feed = nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed";
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(nfx::platform::CurrentStatePaths().run_dir,
                                 std::filesystem::perms(0711));
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    const Served served =
        Serve(service, AsUser(kNobody, {"env", "NFX_TDI_FEED=" + feed, NFX_TDI_RUN, kPython, "-c",
                                        kIpv6Calls, kServer6, kServer}));
    const std::vector<std::string> expected = {"connect 101", "sendto 101", "sendmsg 101",
                                               "send 101", "dual " + kServer};
    EXPECT_EQ(served.lines, expected);
    EXPECT_EQ(served.asked, 1);
    EXPECT_EQ(served.exit_code, 0);
    EXPECT_EQ(OnTheWire(kSyn6, 0), 0);
}

namespace {

// The host with the test as its service, ping sockets open to every group in the client's
// namespace (as systemd opens them on a Debian machine), and every echo request to the server
// captured on the client's veth end.
class AppControlIcmpLiveTest : public AppControlUsersLiveTest {
protected:
    AppControlIcmpLiveTest() { netns_prefix_ = "s46icmp"; }

    void SetUp() override {
        AppControlUsersLiveTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (Shell("command -v ping >/dev/null") != 0) GTEST_SKIP() << "needs ping (iputils)";
        ASSERT_EQ(Shell("ip netns exec " + client_->name() +
                        " sh -c 'echo 0 2147483647 >/proc/sys/net/ipv4/ping_group_range'"),
                  0);
        echoes_ = Capture(client_->name(), "nfxac0",
                          "icmp[icmptype] == icmp-echo and dst host " + kServer);
        ASSERT_NE(echoes_, nullptr) << "tcpdump did not start";
    }

    // What the service saw of a program run to its end: its exit code and the datagram sends of
    // protocol 1 (echo requests) it was asked about.
    struct Served {
        std::optional<int> exit_code;
        std::vector<DriverMessage> asked;
    };
    // Runs `program` to its end while serving the host's events as the service: each send of
    // protocol 1 is answered `allow`, every other event allowed.
    Served Serve(ServiceLink& service, std::unique_ptr<ChildProcess> program, bool allow) {
        Served served;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(Scaled(40000));
        while (std::chrono::steady_clock::now() < deadline) {
            DriverMessage next = nfx::tdi_testing::Message(MSG_GET_NEXT_EVENT);
            if (service.connected() && service.Exchange(next) && next.status == NFX_EVENT_COPIED) {
                const bool echo =
                    next.flags == (EVT_SENDTO | NFX_EVT_PRE_OPERATION) && next.protocol == 1;
                if (echo) served.asked.push_back(next);
                if (next.sequence != 0) (void)service.Answer(next, !echo || allow);
                continue;
            }
            if ((served.exit_code = program->Wait(20))) break;
        }
        return served;
    }

    // `uid`'s ping of the server (`count` echo requests), plainly or through nfxrun.
    std::unique_ptr<ChildProcess> Ping(std::uint32_t uid, int count, bool fed = false) {
        std::vector<std::string> command;
        if (fed) {
            command = {
                "env",
                "NFX_TDI_FEED=" + nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.feed",
                NFX_TDI_RUN};
        }
        command.insert(command.end(), {"ping", "-n", "-q", "-c", std::to_string(count), "-i", "0.2",
                                       "-W", "2", kServer});
        return AsUser(uid, command);
    }

    static constexpr const char* kEcho = "ICMP echo request";
    std::unique_ptr<ChildProcess> echoes_;
};

}  // namespace

// A user's ping, started plainly, is asked about as the program's datagram send of protocol 1 to
// the server (no ports) while the service decides: refused, its echo request is dropped (nothing
// on the wire) and ping fails; allowed, its first echo request goes and the later ones of its
// flow go unasked. Root's ping is not asked about. Before, a user's echo requests went on unasked.
TEST_F(AppControlIcmpLiveTest, AUsersPingIsAskedAboutAndRefusedOrAllowedRootsGoesOn) {
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    struct Case {
        const char* name;
        std::uint32_t uid;
        int count;
        bool allow;
        int exit_code;
        std::size_t asked;
        int on_the_wire;
    } const cases[] = {
        {"a user's ping, refused", kNobody, 1, false, 1, 1, 0},
        {"a user's ping of three, allowed", kNobody, 3, true, 0, 1, 3},
        {"root's ping, which would be refused", 0, 1, false, 0, 0, 1},
    };
    int echoes = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto ping = Ping(c.uid, c.count);
        const pid_t pid = ping->pid();
        const Served served = Serve(service, std::move(ping), c.allow);
        EXPECT_EQ(served.exit_code, c.exit_code);
        ASSERT_EQ(served.asked.size(), c.asked);
        for (const DriverMessage& asked : served.asked) {
            EXPECT_STREQ(asked.name, "ping");
            EXPECT_EQ(std::uint32_t{asked.pid},
                      static_cast<std::uint32_t>(pid));  // each runner execs the next
            EXPECT_EQ(std::uint32_t{asked.remoteAddress}, 0x0A520002u);
            EXPECT_EQ(int{asked.remotePort}, 0);
            EXPECT_EQ(int{asked.localPort}, 0);
        }
        echoes += c.on_the_wire;
    }
    // The refused echo request would have come first.
    const std::vector<std::string> wire = LinesToEnd(*echoes_, kEcho, echoes);
    EXPECT_EQ(Holding(wire, kEcho), echoes);
}

// Under nfxrun a user's ping's sends on its ping socket are asked about as datagram sends of
// protocol 1, not as UDP ones: refused, the send fails (nothing on the wire) and ping fails;
// allowed, ping is answered. Before, they were asked about as UDP sends to port 0.
TEST_F(AppControlIcmpLiveTest, UnderNfxrunAUsersPingIsAskedAboutAsSendsOfProtocolOne) {
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0711));
    std::filesystem::permissions(nfx::platform::CurrentStatePaths().run_dir,
                                 std::filesystem::perms(0711));
    ServiceLink service(nfx::platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl");
    OpenAsHoldingService(service);
    const Served refused = Serve(service, Ping(kNobody, 1, true), false);
    EXPECT_NE(refused.exit_code.value_or(0), 0);
    EXPECT_FALSE(refused.asked.empty());
    const Served allowed = Serve(service, Ping(kNobody, 1, true), true);
    EXPECT_EQ(allowed.exit_code, 0);
    EXPECT_FALSE(allowed.asked.empty());
    for (const Served* served : {&refused, &allowed}) {
        for (const DriverMessage& asked : served->asked) {
            EXPECT_STREQ(asked.name, "ping");
            EXPECT_EQ(std::uint32_t{asked.remoteAddress}, 0x0A520002u);
            EXPECT_EQ(int{asked.remotePort}, 0);
        }
    }
    const std::vector<std::string> wire = LinesToEnd(*echoes_, kEcho, 1);
    EXPECT_EQ(Holding(wire, kEcho), 1);
}

// A user's ping socket that sent an echo request, started plainly, shows in the console's
// Application Activity as a user's UDP socket that sent a datagram does: the program, its address
// and the peer (with no ports), in the same state, its protocol ICMP.
TEST_F(AppControlTrustingLiveTest, AUsersPingSocketShowsInApplicationActivityAsAUdpSendDoes) {
    ASSERT_EQ(Shell("ip netns exec " + client_->name() +
                    " sh -c 'echo 0 2147483647 >/proc/sys/net/ipv4/ping_group_range'"),
              0);
    nfx::common::SharedMemoryView block;
    ASSERT_NO_FATAL_FAILURE(OpenActivityView(block));

    // Sends one echo request to the server, reads its answer and keeps its socket until its
    // input ends.
    constexpr const char kPinger[] =
        "import socket, sys\n"
        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_ICMP)\n"
        "s.sendto(b'\\x08\\x00\\x00\\x00\\x00\\x00\\x00\\x01asked', (sys.argv[1], 0))\n"
        "s.settimeout(10)\n"
        "print('answered' if s.recv(64)[0] == 0 else 'other', flush=True)\n"
        "sys.stdin.read()\n";
    auto pinger = AsUser(65534, {kPython, "-c", kPinger, kServer});
    auto sender = AsUser(65534, {kPython, "-c", kUdpSender, kServer});
    EXPECT_EQ(pinger->ReadLine(Scaled(30000)), "answered");
    EXPECT_EQ(sender->ReadLine(Scaled(30000)), "sent");
    // Each program's row: "<local> <remote> <protocol> <state>".
    const auto row_of =
        [&](const std::vector<std::array<std::string, nfx::console::kAppColumns>>& rows,
            pid_t pid) {
            for (const auto& row : rows) {
                if (row[0].starts_with("python3") && row[0].ends_with(":" + std::to_string(pid))) {
                    return row[1] + " " + row[2] + " " + row[3] + " " + row[5];
                }
            }
            return std::string();
        };
    std::string echo_row, udp_row, seen;
    EXPECT_TRUE(WaitUntil(
        [&] {
            const auto rows = ActivityRows(block);
            seen.clear();
            for (const auto& row : rows) {
                seen += row[0] + " " + row[1] + " " + row[2] + " " + row[3] + " " + row[5] + "\n";
            }
            echo_row = row_of(rows, pinger->pid());
            udp_row = row_of(rows, sender->pid());
            // A row may show before the send that gives it its remote end has been told.
            const auto udp = udp_row.find(" UDP ");
            return udp != std::string::npos &&
                   udp_row.find(" " + kServer + ":") != std::string::npos &&
                   echo_row == kClient + ":0 " + kServer + ":0 ICMP " + udp_row.substr(udp + 5);
        },
        Scaled(10000)))
        << seen;
    EXPECT_TRUE(udp_row.starts_with(kClient + ":")) << udp_row;
    pinger->CloseInput();
    sender->CloseInput();
    EXPECT_EQ(pinger->Wait(Scaled(20000)), 0);
    EXPECT_EQ(sender->Wait(Scaled(20000)), 0);
}
