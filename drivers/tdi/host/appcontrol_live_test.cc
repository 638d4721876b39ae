// Application control of a program started plainly: nfxtdid holds every new outbound TCP and UDP
// flow and every offer to a listener of its network namespace (--system-wide) while the service
// nfxsvc, started through service control, decides it. A curl run with nothing around it (no
// nfxrun, no interposer) in a namespace whose veth pair leads to a web server in another waits
// until the trust prompt is answered through the notifier stub; refused, it fails without a SYN on
// the wire (tcpdump on its veth end), and after "allow always" it is served without a prompt. A
// plain UDP sender's datagram and a plain listener's first offer are held, refused and allowed the
// same way. Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/object_names.h"
#include "drivers/tdi/host/testing/live_service.h"
#include "drivers/vxd/host/testing/netns_scope.h"
#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/objects.h"
#include "platform/kobj/testing/child_process.h"
#include "protocol/reports/alert_share.h"
#include "storage/records/adapter_group.h"
#include "storage/storage_manager.h"
#include "tools/demo_config.h"

namespace {

using nfx::kobj::testing::ChildProcess;
using nfx::kobj::testing::WaitUntil;
using nfx::tdi_testing::InstallPromptingService;
using nfx::tdi_testing::LiveServiceLog;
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

// Listens on <address>:<port> and takes offers until its input ends.
constexpr const char kListener[] =
    "import socket, sys, threading\n"
    "l = socket.socket(socket.AF_INET, socket.SOCK_STREAM)\n"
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
        client_ = std::make_unique<ScratchNetns>("nfxacc" + tag);
        server_ = std::make_unique<ScratchNetns>("nfxacs" + tag);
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
        tdid_ = std::make_unique<ChildProcess>(
            "/usr/sbin/ip",
            std::vector<std::string>{"netns", "exec", client_->name(), NFX_TDID, "--system-wide"});
        const auto serving = tdid_->ReadLine(Scaled(20000));
        ASSERT_TRUE(serving && serving->starts_with("nfxtdid: serving")) << serving.value_or("");
        const auto path = tdid_->ReadLine(Scaled(20000));
        ASSERT_TRUE(path.has_value());
        if (path->starts_with("nfxtdid: no system-wide path")) GTEST_SKIP() << *path;
        ASSERT_TRUE(path->starts_with("nfxtdid: system-wide path on")) << *path;
        EXPECT_NE(
            Shell("ip netns exec " + client_->name() + " nft list table ip nfxtdi | grep -q stale"),
            0);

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

        // The notifier's answers: block once, then allow always.
        notifier_ = StartNotifierStub(kPrograms, root_.path(), {"32", "1"});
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

// A host that ends without removing its table (killed) leaves no program waiting: nobody reads
// the queue, so the kernel lets the flows go, connects, datagrams and offers alike.
TEST_F(AppControlLiveTest, WithNoHostReadingTheQueueProgramsConnectAsBefore) {
    ASSERT_EQ(::kill(tdid_->pid(), SIGKILL), 0);
    EXPECT_EQ(tdid_->Wait(Scaled(20000)), 128 + SIGKILL);
    tdid_.reset();
    EXPECT_EQ(Shell("ip netns exec " + client_->name() + " nft list table ip nfxtdi >/dev/null"),
              0);
    ChildProcess run("/bin/sh", {"-c", "ip netns exec " + client_->name() +
                                           " curl -s --max-time 10 -o /dev/null -w "
                                           "'%{http_code}\\n' " +
                                           kUrl + "; exit $?"});
    EXPECT_EQ(run.Wait(Scaled(20000)), 0);
    EXPECT_EQ(run.ReadLine(Scaled(2000)), "200");

    // A datagram and an offer to a listener go as well.
    auto capture =
        Capture(client_->name(), "nfxac0", "udp and dst host " + kServer + " and dst port 9999");
    ASSERT_NE(capture, nullptr) << "tcpdump did not start";
    const auto sender = Python(client_->name(), kUdpSender, {kServer});
    EXPECT_EQ(sender->ReadLine(Scaled(20000)), "sent");
    const auto line = capture->ReadLine(Scaled(10000));
    ASSERT_TRUE(line.has_value());
    EXPECT_NE(line->find(" > " + kServer + ".9999: UDP"), std::string::npos) << *line;
    const auto listener = Python(client_->name(), kListener, {kClient, "7003"});
    ASSERT_EQ(listener->ReadLine(Scaled(20000)), "listening");
    const auto peer = ConnectFromServer(7003);
    EXPECT_EQ(listener->ReadLine(Scaled(20000)), "accepted");
    EXPECT_NE(peer->Wait(Scaled(20000)).value_or(28), 28);
}

}  // namespace
