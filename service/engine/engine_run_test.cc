// The service program runs its engine: started through service control it creates the shared
// block and answers commands that other processes post; bit 0x10 of TaskMask switches it off.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

std::string RunProgram(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
    return out;
}

class EngineRun : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetTimeoutScale(0.2);
        ::setenv("NFX_TIMEOUT_SCALE", "0.2", 1);
        ASSERT_EQ(RunProgram(std::string(NFX_SVC) + " -i " + root_.path() + "/home"),
                  "nfxsvc Version 3.8.0.0 installed.\n");
        ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerAllAccess, manager_), 0u);
        ASSERT_EQ(manager_.OpenService("nfxsvc", scm::kServiceAllAccess, service_), 0u);
    }
    void TearDown() override {
        platform::SetTimeoutScale(0);
        ::unsetenv("NFX_TIMEOUT_SCALE");
    }
    std::uint32_t WaitFor(std::uint32_t state) {
        return scm::testing::WaitForState(service_, state).current_state;
    }
    void Stop() {
        scm::ServiceStatus s;
        ASSERT_EQ(service_.Control(128, s), 0u);
        ASSERT_EQ(WaitFor(scm::kServiceStopped), scm::kServiceStopped);
    }
    std::string ServiceLog() {
        std::string log;
        (void)cfb::testing::RunCommand("gsf cat '" + root_.path() + "/home/trace.dfl' nfxdbg.log",
                                       &log);
        return log;
    }
    static std::string Cmd(const std::string& args) {
        return RunProgram(std::string(NFXCMD) + " " + args);
    }

    platform::ScopedStateRoot root_;
    scm::ServiceManager manager_;
    scm::Service service_;
};

TEST_F(EngineRun, ServiceCreatesTheBlockAndAnswersCommands) {
    ASSERT_EQ(service_.Start(), 0u);
    ASSERT_EQ(WaitFor(scm::kServiceRunning), scm::kServiceRunning);
    // Another process reads the header once the engine has run its two start-up commands; the
    // timer task's first check may post the logged-on user's policy beside them (no adapter takes
    // the active user here), so a third command may follow.
    const auto number = [](const std::string& text, const std::string& label) {
        const std::size_t at = text.find(label);
        return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + label.size());
    };
    std::string shown;
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    do {
        shown = Cmd("show 2>/dev/null");
    } while (number(shown, "completed sequence") < 2 && platform::TickCount64() < deadline);
    EXPECT_GE(number(shown, "completed sequence"), 2) << shown;
    EXPECT_LE(number(shown, "post sequence"), 3) << shown;
    EXPECT_NE(shown.find("adapters           0 of 255\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("trust capacity     50\n"), std::string::npos) << shown;
    EXPECT_EQ(Cmd("status"), "running\n");
    // The service's handlers answer: a command for an adapter it does not have is refused.
    EXPECT_EQ(Cmd("post --param 9 56"), "9 0 80041019\nposted 1 matched 0\n");
    Stop();
    EXPECT_EQ(Cmd("status"), "stopped\n");
    const std::string log = ServiceLog();
    EXPECT_NE(log.find("\r\nVAZ thread created (0x"), std::string::npos);
    EXPECT_NE(log.find("\r\nVAZ thread terminated\r\n"), std::string::npos);
}

TEST_F(EngineRun, TaskMaskSwitchesTheEngineOff) {
    reg::Key key;
    ASSERT_EQ(
        reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key),
        0u);
    ASSERT_EQ(key.SetDword("TaskMask", 0x3C), 0u);
    ASSERT_EQ(service_.Start(), 0u);
    ASSERT_EQ(WaitFor(scm::kServiceRunning), scm::kServiceRunning);
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    while (ServiceLog().find("VAZ task disabled") == std::string::npos &&
           platform::TickCount64() < deadline) {
    }
    EXPECT_EQ(Cmd("status"), "stopped\n");
    Stop();
    EXPECT_NE(ServiceLog().find("\r\nVAZ task disabled\r\n"), std::string::npos);
}

}  // namespace
}  // namespace nfx::host
