// The installed service and the TDI filter host nfxtdid as systemd runs them: the host may start
// after the service, and may be killed and started again while the service runs. Each time the
// service takes the host up while it runs, as soon as the host serves rather than on the 5 s
// pass of its message loop: a program started through nfxrun is again refused, prompted and
// allowed per the trust store, and the service's log has one line per take-up and per loss.
// Needs root; skipped otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "drivers/tdi/host/testing/live_service.h"
#include "drivers/tdi/testing/free_port.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"

namespace {

using nfx::kobj::testing::ChildProcess;
using nfx::tdi_testing::LiveScaled;
using nfx::tdi_testing::LiveServiceLog;
using nfx::tdi_testing::LiveShell;

const nfx::tdi_testing::LivePrograms kPrograms{NFX_SVC, NFX_SC, NFX_NOTIFIER_STUB};

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t found = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++found;
    return found;
}

class TdiHostRestartLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: runs the installed service and its TDI filter host";
        }
        if (LiveShell("for t in curl python3 gsf; do command -v $t >/dev/null || exit 1; done") !=
            0) {
            GTEST_SKIP() << "curl, python3 or gsf missing";
        }
        home_ = root_.path() + "/home";
        ASSERT_TRUE(nfx::tdi_testing::InstallPromptingService(kPrograms, root_.path(), home_));
    }

    void TearDown() override {
        if (started_) {
            EXPECT_TRUE(nfx::tdi_testing::StopLiveService(kPrograms));
        }
        tdid_.reset();
    }

    // Starts a host and waits until it serves (it is ready then: it says so to systemd next).
    void StartHost() {
        tdid_ = std::make_unique<ChildProcess>(NFX_TDID, std::vector<std::string>{});
        const auto serving = tdid_->ReadLine(LiveScaled(20000));
        ASSERT_TRUE(serving && serving->starts_with("nfxtdid: serving")) << serving.value_or("");
        serving_since_ = std::chrono::steady_clock::now();
    }

    // Waits until the service's log says it connected to the host `count` times; the time from
    // the last host's readiness to the take-up in ms, or -1 when it did not come.
    std::int64_t MsUntilTakenUp(std::size_t count) {
        if (!nfx::kobj::testing::WaitUntil(
                [&] { return Count(ServiceLog(), "Connected to the TDI filter host") >= count; },
                LiveScaled(15000))) {
            return -1;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - serving_since_)
            .count();
    }

    // Starts the service through service control, without waiting for a host.
    void StartService() {
        ChildProcess start(NFX_SC, {"start", "nfxsvc"});
        ASSERT_EQ(start.Wait(LiveScaled(60000)), 0);
        started_ = true;
    }

    bool Refuses(std::uint32_t within_ms) {
        return nfx::tdi_testing::WaitUntilApplicationControlRefuses(NFX_TDI_RUN, root_.path(),
                                                                    LiveScaled(within_ms));
    }

    std::string ServiceLog() const { return LiveServiceLog(root_.path(), home_); }

    nfx::platform::ScopedStateRoot root_;
    std::string home_;
    std::unique_ptr<ChildProcess> tdid_;
    std::chrono::steady_clock::time_point serving_since_;
    bool started_ = false;
};

// The service takes a host up on its socket's making, not on the pass of its message loop that
// comes up to 5 s later: well within this of the host's readiness (reading the log takes some of
// it on a busy machine).
constexpr std::int64_t kTakeUpMs = 2000;

TEST_F(TdiHostRestartLiveTest, AHostStartedAfterTheServiceIsTakenUp) {
    ASSERT_NO_FATAL_FAILURE(StartService());
    // The engine runs, with no host to connect to.
    ASSERT_TRUE(nfx::kobj::testing::WaitUntil(
        [&] { return ServiceLog().find("VAZ thread created") != std::string::npos; },
        LiveScaled(30000)));
    EXPECT_EQ(Count(ServiceLog(), "Connected to the TDI filter host"), 0u);

    ASSERT_NO_FATAL_FAILURE(StartHost());
    const std::int64_t taken_up_ms = MsUntilTakenUp(1);
    EXPECT_GE(taken_up_ms, 0) << ServiceLog();
    EXPECT_LT(taken_up_ms, LiveScaled(kTakeUpMs)) << ServiceLog();
    EXPECT_TRUE(Refuses(15000)) << ServiceLog();
    EXPECT_EQ(Count(ServiceLog(), "Connected to the TDI filter host"), 1u) << ServiceLog();
}

TEST_F(TdiHostRestartLiveTest, AHostKilledAndStartedAgainIsTakenUpWithTheServicesState) {
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_NO_FATAL_FAILURE(StartService());
    ASSERT_TRUE(Refuses(30000)) << ServiceLog();

    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Killed as a crash kills it: its sockets' files stay, and the service still holds the
        // notification event it made. A new host starts at once, as systemd restarts one.
        tdid_->Kill();
        ASSERT_EQ(tdid_->Wait(LiveScaled(10000)), 128 + 9);
        ASSERT_NO_FATAL_FAILURE(StartHost());
        const std::int64_t taken_up_ms = MsUntilTakenUp(1 + round);
        EXPECT_GE(taken_up_ms, 0) << ServiceLog();
        EXPECT_LT(taken_up_ms, LiveScaled(kTakeUpMs)) << ServiceLog();
        // Decided by the service again soon after: its handler sets the new driver up, and a
        // probe takes a few hundred ms on a busy machine.
        EXPECT_TRUE(Refuses(2000)) << ServiceLog();
        const std::string log = ServiceLog();
        EXPECT_EQ(Count(log, "Connected to the TDI filter host"), 1u + round) << log;
        EXPECT_EQ(Count(log, "The TDI filter host ended"), round) << log;
        // One line for each loss and each take-up; the handler adds none.
        EXPECT_EQ(Count(log, "TDI driver"), 0u) << log;
    }

    // The trust store and the prompts work with the host taken up: curl is asked about, and the
    // notifier's "allow always" lets it reach the web server.
    const std::uint16_t port = nfx::tdi_testing::FreePort();
    ASSERT_NE(port, 0);
    ChildProcess web(
        "/bin/sh",
        {"-c", "cd / && PATH=/usr/bin:/bin exec python3 -u -m http.server --bind 127.0.0.2 " +
                   std::to_string(port) + " 2>&1"});
    const auto up = web.ReadLine(LiveScaled(20000));
    ASSERT_TRUE(up && up->starts_with("Serving HTTP")) << up.value_or("");
    auto notifier = nfx::tdi_testing::StartNotifierStub(kPrograms, root_.path(), {"1"});
    ASSERT_NE(notifier, nullptr);
    const std::vector<std::string> curl = {"curl",
                                           "-s",
                                           "-o",
                                           "/dev/null",
                                           "-w",
                                           "%{http_code}\n",
                                           "http://127.0.0.2:" + std::to_string(port) + "/"};
    {
        ChildProcess run(NFX_TDI_RUN, curl);
        const auto request = notifier->ReadLine(LiveScaled(20000));
        ASSERT_TRUE(request.has_value());
        EXPECT_NE(request->find(" curl "), std::string::npos) << *request;
        EXPECT_EQ(run.Wait(LiveScaled(10000)), 0);
        EXPECT_EQ(run.ReadLine(LiveScaled(2000)), "200");
    }
    {
        ChildProcess run(NFX_TDI_RUN, curl);  // allowed always: no prompt
        EXPECT_EQ(run.Wait(LiveScaled(10000)), 0);
        EXPECT_EQ(notifier->ReadLine(0), std::nullopt);
    }
    notifier.reset();
}

}  // namespace
