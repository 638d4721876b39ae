// Application control of a program started plainly: nfxtdid holds every new outbound TCP flow of
// its network namespace (--system-wide) while the service nfxsvc, started through service control,
// decides it. A curl run with nothing around it (no nfxrun, no interposer) in a namespace whose
// veth pair leads to a web server in another waits until the trust prompt is answered through the
// notifier stub; refused, it fails without a SYN on the wire (tcpdump on its veth end), and after
// "allow always" it is served without a prompt. Needs root; skipped otherwise.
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
const std::string kUrl = "http://" + kServer + ":8080/";

class AppControlLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string reason = LiveNetnsSkipReason(); !reason.empty()) {
            GTEST_SKIP() << reason;
        }
        if (Shell("for t in gsf tcpdump nft; do command -v $t >/dev/null || exit 1; done") != 0) {
            GTEST_SKIP() << "gsf, tcpdump or nft missing";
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

// A host that ends without removing its table (killed) leaves no program waiting: nobody reads
// the queue, so the kernel lets the flows go.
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
}

}  // namespace
