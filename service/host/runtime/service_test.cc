#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "platform/base/profile.h"
#include "platform/base/testing/run_as_nobody.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/compound/testing/cfb_test_util.h"
#include "platform/kobj/objects.h"
#include "platform/proc/process.h"
#include "platform/registry/registry.h"
#include "platform/scm/event_log.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"
#include "platform/winsock/catalog.h"
#include "platform/wmi/security_center.h"
#include "service/host/runtime/lsp_installer.h"
#include "service/host/runtime/policy_service.h"
#include "service/host/runtime/service_entry.h"
#include "service/host/stores/service_settings.h"

namespace nfx::host {
namespace {

class RecordingSink final : public MessageSink {
public:
    void Show(std::string_view text) override { shown.emplace_back(text); }
    std::vector<std::string> shown;
};

bool RegistryWorks() {
    reg::Key key;
    return reg::Key::Create(reg::RootKey::kLocalMachine, "Software\\nfxtest",
                            reg::Access::kReadWrite, key) == 0;
}

std::string RunProgram(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
    return out;
}

std::vector<std::string> Messages(const std::vector<std::string>& args) {
    PolicyService service;
    RecordingSink sink;
    EXPECT_EQ(ExecuteCommandLine(service, args, sink), 1);
    return sink.shown;
}

TEST(ServiceEntry, QuietVersionStillPrintsTheVersionLine) {
    platform::ScopedStateRoot root;
    EXPECT_EQ(RunProgram(std::string(NFX_SVC) + " -q -v"),
              "nfxsvc Version 3.8.0.0 is not installed.\n");
    // An over-long argument (an installation folder of 200 characters) runs nothing, says so and
    // fails, whichever command it belongs to.
    for (const std::string& args : {std::string(128, 'a'), "-i /" + std::string(200, 'f')}) {
        SCOPED_TRACE(args.substr(0, 8));
        EXPECT_EQ(RunProgram(std::string(NFX_SVC) + " " + args + " 2>&1; echo $?"),
                  "nfxsvc: an argument is longer than 127 characters; nothing was done\n2\n");
    }
}

TEST(ServiceEntry, RefusesWithoutTheAuthorizationCode) {
    platform::ScopedStateRoot root;
    using V = std::vector<std::string>;
    EXPECT_EQ(Messages({"-x"}), V{"Request denied."});
    EXPECT_EQ(Messages({"-x", "qorbunde"}), V{"Request denied."});
    EXPECT_EQ(Messages({"-u", "wrong"}), V{"Request denied."});
    EXPECT_EQ(Messages({"-q", "-u", "wrong"}), V{});
    EXPECT_EQ(Messages({"start"}), V{});

    // The code is the administrator's setting; the built-in word is only its default.
    if (::geteuid() == 0 && WriteProtectedDefaults() == 0) {
        reg::Key key;
        ASSERT_EQ(
            reg::Key::Open(reg::RootKey::kProtected, kProtectedKey, reg::Access::kReadWrite, key),
            0u);
        ASSERT_EQ(key.SetString("AuthorizationCode", "zebrafinch"), 0u);
        EXPECT_EQ(Messages({"-u", "qorbundel"}), V{"Request denied."});
        EXPECT_EQ(Messages({"-u", "ZebraFinch"}), V{"nfxsvc is not installed."});
    }
}

using platform::RunAsNobody;

TEST(ServiceSettings, ProtectedSettingsMoveFromRootsHiveAndReachAdministratorsOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to the unprivileged user nobody";
    platform::ScopedStateRoot root;
    // What an older version left in root's own hive.
    const std::string old_path = reg::UserHiveName(0) + "\\" + std::string(kProtectedKey);
    reg::Key old;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kUsers, old_path, reg::Access::kReadWrite, old), 0u);
    ASSERT_EQ(old.SetString("AuthorizationCode", "zebrafinch"), 0u);
    const std::vector<std::uint8_t> line(16, 0x5A);
    ASSERT_EQ(old.SetBinary("LineCRCKey", line), 0u);
    old.Close();

    EXPECT_EQ(ReadAuthorizationCode(), "zebrafinch");  // moved on the first read
    ASSERT_EQ(WriteProtectedDefaults(), 0u);           // keeps what was moved
    EXPECT_EQ(reg::ReadString(reg::RootKey::kProtected, kProtectedKey, "AuthorizationCode"),
              "zebrafinch");
    EXPECT_TRUE(std::equal(line.begin(), line.end(), ReadCrcKeys().line.begin()));
    EXPECT_EQ(reg::Key::Open(reg::RootKey::kUsers, old_path, reg::Access::kRead, old),
              platform::kErrorFileNotFound);
    reg::Key config;
    EXPECT_EQ(
        reg::Key::Open(reg::RootKey::kProtected, kConsoleConfigKey, reg::Access::kRead, config),
        0u);

    // An administrator who is not root reads them; anyone else gets no code, which nothing
    // matches, and the default keys.
    EXPECT_EQ(RunAsNobody(true,
                          [&] {
                              const CrcKeys keys = ReadCrcKeys();
                              return ReadAuthorizationCode() == "zebrafinch" &&
                                             std::equal(line.begin(), line.end(), keys.line.begin())
                                         ? 0
                                         : 1;
                          }),
              0);
    EXPECT_EQ(RunAsNobody(false, [] { return ReadAuthorizationCode().empty() ? 0 : 1; }), 0);
}

TEST(ServiceSettings, AdapterBufferSizes) {
    EXPECT_EQ(ReadMeterBufferSize(60), 61u);
    EXPECT_EQ(ReadMeterBufferSize(90), 91u);
    EXPECT_EQ(ReadMeterBufferSize(61), 61u);
    EXPECT_EQ(ReadMeterBufferSize(200'000), 131'101u);
    EXPECT_EQ(ReadMeterBufferSize(3), 31u);
    EXPECT_EQ(ReadPacketBufferSize(7), 16u);
    EXPECT_EQ(WritePacketBufferSize(7), 8u);
    EXPECT_EQ(ReadAlertBufferSize(200), 16u);
    EXPECT_EQ(WriteAlertBufferSize(200), 128u);
    EXPECT_EQ(ClampTraceLogKB(1), 2u);
}

class ServiceProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!RegistryWorks()) GTEST_SKIP() << "the registry of this build cannot create keys";
        // The service's polls (the halt value every 5 s, -x once a second) run five times as
        // often; the scaled bounds (30 s for a start or a control, two minutes for -x) stay
        // long enough for sanitizer builds on a loaded machine.
        platform::SetTimeoutScale(0.2);
        ::setenv("NFX_TIMEOUT_SCALE", "0.2", 1);
    }
    void TearDown() override {
        platform::SetTimeoutScale(0);
        ::unsetenv("NFX_TIMEOUT_SCALE");
        platform::ResetPlatformProfile();
    }
    // Runs nfxsvc with the arguments and returns what it printed.
    std::string Svc(const std::string& args) {
        return RunProgram(std::string(NFX_SVC) + " " + args);
    }
    // Installs the service for the state root's home folder and opens it with every right.
    void InstallAndOpen(scm::Service& service) {
        ASSERT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
        scm::ServiceManager manager;
        ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerAllAccess, manager), 0u);
        ASSERT_EQ(manager.OpenService("nfxsvc", scm::kServiceAllAccess, service), 0u);
    }
    // The service's log, from its trace store.
    std::string ServiceLog() {
        std::string log;
        EXPECT_EQ(cfb::testing::RunCommand(
                      "gsf cat '" + root_.path() + "/home/trace.dfl' nfxdbg.log", &log),
                  0);
        return log;
    }
    static int CountLines(const std::string& log, const std::string& line) {
        int n = 0;
        for (std::size_t at = log.find(line); at != std::string::npos;
             at = log.find(line, at + 1)) {
            ++n;
        }
        return n;
    }

    platform::ScopedStateRoot root_;
};

TEST_F(ServiceProgram, InstallAndUninstallOnTheNtFamily) {
    EXPECT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    EXPECT_EQ(Svc("-i"), "The service is already installed.\n");
    EXPECT_EQ(Svc("-v"), "nfxsvc Version 3.8.0.0 is installed.\n");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, kParametersKey, "HomeDirectoryPath"),
              root_.path() + "/home");
    // Every program finds the others, the configuration folder and the product's name and version
    // where the installation wrote them.
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Program Folder"),
              std::string(NFX_SVC).substr(0, std::string(NFX_SVC).rfind('/') + 1));
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Home"),
              root_.path() + "/home");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Product"),
              "Haloway");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Version"),
              "3.8.0");
    EXPECT_EQ(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "MaxTraceLogKBSize"),
              256u);
    EXPECT_TRUE(reg::ReadString(reg::RootKey::kLocalMachine, kEventSourceKey, "EventMessageFile"));
    EXPECT_EQ(reg::ReadDword(reg::RootKey::kLocalMachine, kEventSourceKey, "TypesSupported"), 7u);
    const auto events = scm::ReadEventLog(scm::EventLogPath());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "The nfxsvc service was successfully installed.");
    // The firewall is registered with Security Center as on, and the uninstall removes it.
    wmi::Services security_center;
    ASSERT_EQ(wmi::Services::Connect(wmi::kSecurityCenterNamespace, security_center), 0);
    std::vector<wmi::FirewallProduct> products;
    ASSERT_EQ(security_center.ListFirewallProducts(products), 0);
    ASSERT_EQ(products.size(), 1u);
    EXPECT_TRUE(products[0].enabled);
    // Named by the product's name that the installation wrote.
    EXPECT_EQ(products[0].display_name, "Haloway");

    EXPECT_EQ(Svc("-u QORBUNDEL"), "nfxsvc uninstalled. You must delete the file " +
                                       std::string(NFX_SVC) + " yourself.\n");
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "MaxTraceLogKBSize"));
    ASSERT_EQ(security_center.ListFirewallProducts(products), 0);
    EXPECT_TRUE(products.empty());
    EXPECT_EQ(Svc("-u qorbundel"), "nfxsvc is not installed.\n");
    EXPECT_EQ(Svc("-v"), "nfxsvc Version 3.8.0.0 is not installed.\n");
}

// The installation folder (the current folder when none is given) holds the service's stores;
// the configuration folder it names when none is set is the state root's home folder, and an
// administrator's own choice stays.
TEST_F(ServiceProgram, TheConfigurationFolderIsTheStateRootsHomeUnlessSet) {
    const std::string stores = root_.path() + "/stores";
    ASSERT_EQ(Svc("-i " + stores), "nfxsvc Version 3.8.0.0 installed.\n");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, kParametersKey, "HomeDirectoryPath"),
              stores);
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Home"),
              root_.path() + "/home");
    const std::string chosen = root_.path() + "/chosen";
    ASSERT_TRUE(std::filesystem::create_directory(chosen));
    {
        reg::Key key;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, common::kProductKey,
                                 reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString("Home", chosen), 0u);
    }
    ASSERT_EQ(Svc("-I " + stores), "nfxsvc Version 3.8.0.0 installed.\n");
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine, common::kProductKey, "Home"), chosen);
}

TEST_F(ServiceProgram, StartsAndStopsThroughServiceControl) {
    scm::Service service;
    ASSERT_NO_FATAL_FAILURE(InstallAndOpen(service));

    const auto wait_for = [&](std::uint32_t state) {
        return scm::testing::WaitForState(service, state);
    };
    // Control 128 stops it; the stop is refused for a wrong code and for another user.
    ASSERT_EQ(service.Start(), 0u);
    ASSERT_EQ(wait_for(scm::kServiceRunning).current_state, scm::kServiceRunning);
    scm::ServiceStatus s;
    EXPECT_EQ(service.Control(scm::kControlStop, s), platform::kErrorInvalidServiceControl);
    EXPECT_EQ(Svc("-x nope"), "Request denied.\n");
    if (::geteuid() == 0) {
        const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups " +
                                      std::string(NFX_SVC) + " -x qorbundel";
        // nobody cannot read the protected key, so no code is right for it, the built-in one
        // included; the service keeps running.
        EXPECT_EQ(RunProgram(as_nobody), "Request denied.\n");
    }
    ASSERT_EQ(service.QueryStatus(s), 0u);
    EXPECT_EQ(s.current_state, scm::kServiceRunning);
    const std::uint64_t control_sent = platform::TickCount64();
    ASSERT_EQ(service.Control(128, s), 0u);
    const scm::ServiceStatus stopped = wait_for(scm::kServiceStopped);
    EXPECT_LT(platform::TickCount64() - control_sent, 15000u);
    EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
    EXPECT_EQ(stopped.win32_exit_code, 0u);

    // The service kept its log in its trace store, which other tools read.
    std::string log = ServiceLog();
    for (const char* line :
         {"\r\nService log for host ", "\r\nNFX service work thread created (0x",
          "\r\nSCM service termination event\r\n", "\r\nDFL thread terminated\r\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }

    // -x with the code stops it too.
    ASSERT_EQ(service.Start(), 0u);
    ASSERT_EQ(wait_for(scm::kServiceRunning).current_state, scm::kServiceRunning);
    EXPECT_EQ(Svc("-x qorbundel"), "Service stopped.\n");
    ASSERT_EQ(service.QueryStatus(s), 0u);
    EXPECT_EQ(s.current_state, scm::kServiceStopped);
    const auto events = scm::ReadEventLog(scm::EventLogPath());
    int started = 0;
    for (const auto& e : events) started += e.text == "The service was started." ? 1 : 0;
    EXPECT_EQ(started, 2);

    // A stop that comes while the service is still starting up (it reports running before its
    // log is up) is logged too, and the service reports stopped only once the log holds it.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(service.Start(), 0u);
        ASSERT_EQ(wait_for(scm::kServiceRunning).current_state, scm::kServiceRunning);
        ASSERT_EQ(service.Control(128, s), 0u);
        ASSERT_EQ(wait_for(scm::kServiceStopped).current_state, scm::kServiceStopped);
    }
    log = ServiceLog();
    EXPECT_EQ(CountLines(log, "\r\nSCM service termination event\r\n"), 5);
}

// A service manager stops the service with SIGTERM (a terminal with SIGINT): it stops as for its
// stop control, logs its stop and reports a clean stop; a second signal during the stop changes
// nothing.
TEST_F(ServiceProgram, TerminationSignalStopsLikeTheStopControl) {
    scm::Service service;
    ASSERT_NO_FATAL_FAILURE(InstallAndOpen(service));
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ASSERT_EQ(service.Start(), 0u);
        ASSERT_EQ(scm::testing::WaitForState(service, scm::kServiceRunning).current_state,
                  scm::kServiceRunning);
        const pid_t pid = scm::testing::ServiceProcessId("nfxsvc");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_EQ(::kill(pid, signal), 0);
        const scm::ServiceStatus stopped =
            scm::testing::WaitForState(service, scm::kServiceStopped);
        EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
        EXPECT_EQ(stopped.win32_exit_code, 0u);
    }
    // Each stop went through the service's stop and was written to its log, once.
    const std::string log = ServiceLog();
    EXPECT_EQ(CountLines(log, "\r\nSCM service termination event\r\n"), 2);
    EXPECT_EQ(CountLines(log, "\r\nDFL thread terminated\r\n"), 2);
}

// A stop that takes a while shows its progress: while the service's shut-down is held (a gate
// event only tests name), this process reads stop pending with a wait hint and checkpoints that
// advance; once the gate opens the service stops, well within 15 s of the control.
TEST_F(ServiceProgram, XpStopPendingCheckpointsSeenFromAnotherProcess) {
    ::setenv("NFX_PLATFORM", "xp", 1);
    ASSERT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    kobj::Event gate;
    ASSERT_EQ(kobj::Event::Create("Global\\nfxtest_stop_gate", true, false, nullptr, gate), 0u);
    ::setenv("NFX_STOP_GATE", "Global\\nfxtest_stop_gate", 1);
    // The service's own reports come every 3 s (its scale, 0.2); this side's control wait keeps
    // its full 30 s, so the control outlasts the held stop on a loaded machine.
    platform::SetTimeoutScale(1);
    scm::ServiceManager manager;
    scm::Service watcher;
    scm::Service controller;
    ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerAllAccess, manager), 0u);
    ASSERT_EQ(manager.OpenService("nfxsvc", scm::kServiceAllAccess, watcher), 0u);
    ASSERT_EQ(manager.OpenService("nfxsvc", scm::kServiceAllAccess, controller), 0u);
    ASSERT_EQ(controller.Start(), 0u);

    // Waits until pred holds for the status (or 20 s have passed); returns the last status seen.
    const auto wait_until = [&](const auto& pred) {
        return scm::testing::WaitForStatus(watcher, pred);
    };
    ASSERT_EQ(wait_until([](const scm::ServiceStatus& s) {
                  return s.current_state == scm::kServiceRunning;
              }).current_state,
              scm::kServiceRunning);

    const std::uint64_t control_sent = platform::TickCount64();
    platform::Status control_result = 1;
    std::thread control([&] {
        scm::ServiceStatus s;
        control_result = controller.Control(128, s);
    });
    const scm::ServiceStatus first = wait_until(
        [](const scm::ServiceStatus& s) { return s.current_state == scm::kServiceStopPending; });
    EXPECT_EQ(first.current_state, scm::kServiceStopPending);
    EXPECT_GT(first.checkpoint, 0u);
    EXPECT_EQ(first.wait_hint, 60000u);
    const scm::ServiceStatus later = wait_until([&](const scm::ServiceStatus& s) {
        return s.current_state != scm::kServiceStopPending || s.checkpoint > first.checkpoint;
    });
    EXPECT_EQ(later.current_state, scm::kServiceStopPending);
    EXPECT_GT(later.checkpoint, first.checkpoint);
    // The stop-pending state as a separate tool shows it.
    const std::string query = RunProgram(std::string(NFX_SC) + " query nfxsvc");
    EXPECT_NE(query.find("nfxsvc STOP_PENDING ("), std::string::npos) << query;
    EXPECT_NE(query.find(", wait hint 60000 ms)"), std::string::npos) << query;

    ASSERT_EQ(gate.Set(), 0u);
    control.join();
    EXPECT_EQ(control_result, 0u);
    const scm::ServiceStatus stopped = wait_until(
        [](const scm::ServiceStatus& s) { return s.current_state == scm::kServiceStopped; });
    EXPECT_EQ(stopped.current_state, scm::kServiceStopped);
    EXPECT_EQ(stopped.win32_exit_code, 0u);
    EXPECT_LT(platform::TickCount64() - control_sent, 15000u);
    std::string log;
    ASSERT_EQ(
        cfb::testing::RunCommand("gsf cat '" + root_.path() + "/home/trace.dfl' nfxdbg.log", &log),
        0);
    EXPECT_NE(log.find("\r\nShut-down held until Global\\nfxtest_stop_gate is set\r\n"),
              std::string::npos)
        << log;
    ::unsetenv("NFX_STOP_GATE");
    ::unsetenv("NFX_PLATFORM");
}

TEST_F(ServiceProgram, StopWithoutARunningServiceSaysSo) {
    ASSERT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    EXPECT_EQ(Svc("-x qorbundel"), "nfxsvc is not running.\n");

    // Windows 9x: no halt value is left to stop the next start, not even one an earlier request
    // left behind.
    ::setenv("NFX_PLATFORM", "win98", 1);
    ASSERT_EQ(Svc("-I " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    reg::Key key;
    ASSERT_EQ(
        reg::Key::Open(reg::RootKey::kLocalMachine, kParametersKey, reg::Access::kReadWrite, key),
        0u);
    ASSERT_EQ(key.SetDword("Halt9xService", ReadHaltValue()), 0u);
    EXPECT_EQ(Svc("-x qorbundel"), "nfxsvc is not running.\n");
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"));

    // A service process that does not end within the bound: the request is withdrawn.
    const std::string fake = root_.path() + "/nfxsvc";
    ASSERT_EQ(RunProgram("cp /bin/sleep '" + fake + "' && echo copied"), "copied\n");
    proc::ProcessHandle ignoring;
    ASSERT_EQ(proc::SpawnProcess({fake, "60"}, ignoring), 0u);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } guard{ignoring.pid()};
    EXPECT_EQ(RunProgram("NFX_TIMEOUT_SCALE=0.01 " + std::string(NFX_SVC) + " -x qorbundel"),
              "Failed to stop the service.\n");
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"));
    ::unsetenv("NFX_PLATFORM");
}

TEST_F(ServiceProgram, Win9xSecondInstanceExitsAndHaltValueStops) {
    ::setenv("NFX_PLATFORM", "win98", 1);
    ASSERT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    EXPECT_TRUE(reg::ReadString(reg::RootKey::kLocalMachine, kRunServicesKey, "nfxsvc"));
    proc::ProcessHandle first;
    ASSERT_EQ(proc::SpawnProcess({NFX_SVC}, first), 0u);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } guard{first.pid()};
    // The first instance holds the instance mutex once it runs.
    platform::ResetPlatformProfile();
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    for (;;) {
        kobj::Mutex instance;
        if (kobj::Mutex::Open("{00F70460-4746-11d6-8B28-00400559E7EC}", kobj::kSynchronize,
                              instance) == 0) {
            EXPECT_FALSE(instance.WaitFor(0));  // owned by the first instance
            break;
        }
        ASSERT_LT(platform::TickCount64(), deadline);
        ::usleep(10'000);
    }
    // The second start finds the instance and exits at once. (WaitFor scales its time-out:
    // 50 s read as 10 s here.)
    proc::ProcessHandle second;
    ASSERT_EQ(proc::SpawnProcess({NFX_SVC}, second), 0u) << std::strerror(errno);
    ASSERT_TRUE(second.WaitFor(50000));
    EXPECT_EQ(second.ExitCode(), 0u);
    EXPECT_FALSE(first.WaitFor(0));
    EXPECT_EQ(Svc("-x qorbundel"), "Service stopped.\n");
    EXPECT_TRUE(first.WaitFor(50000));
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"));
    ::unsetenv("NFX_PLATFORM");
}

// Windows 98 with the product's layered provider: another program's catalog edit while the
// service runs makes it stop itself through its halt value; the service's own edits do not.
TEST_F(ServiceProgram, Win98ForeignCatalogEditStopsTheService) {
    ::setenv("NFX_PLATFORM", "win98", 1);
    platform::ResetPlatformProfile();
    ASSERT_EQ(Svc("-i " + root_.path() + "/home"), "nfxsvc Version 3.8.0.0 installed.\n");
    ASSERT_EQ(winsock::SeedCatalog(), 0u);
    ASSERT_TRUE(InstallLsp());
    proc::ProcessHandle running;
    ASSERT_EQ(proc::SpawnProcess({NFX_SVC}, running), 0u);
    struct KillOnExit {
        pid_t pid;
        ~KillOnExit() { ::kill(pid, SIGKILL); }
    } guard{running.pid()};
    // The monitor runs once its edit events exist.
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    for (;;) {
        kobj::Event begin;
        if (kobj::Event::Open(std::string(kCatalogChangeBeginEvent), kobj::kModifyState, begin) ==
            0) {
            break;
        }
        ASSERT_LT(platform::TickCount64(), deadline);
        ASSERT_FALSE(running.WaitFor(0)) << "the service ended early";
        ::usleep(10'000);
    }
    // Our own installer's edit (framed by the edit events) leaves the service running.
    ASSERT_TRUE(RemoveLsp());
    ASSERT_TRUE(InstallLsp());
    EXPECT_FALSE(running.WaitFor(2000));

    winsock::ProtocolInfo foreign;
    foreign.chain_length = 0;
    foreign.protocol_name = "Foreign LSP";
    ASSERT_EQ(winsock::InstallProvider("{11111111-2222-4333-8444-555555555555}", "/opt/f.so",
                                       std::span(&foreign, 1)),
              0u);
    const bool ended = running.WaitFor(50000);  // scaled: 10 s
    std::string log;
    ASSERT_EQ(
        cfb::testing::RunCommand("gsf cat '" + root_.path() + "/home/trace.dfl' nfxdbg.log", &log),
        0);
    ASSERT_TRUE(ended) << log;
    EXPECT_FALSE(reg::ReadDword(reg::RootKey::kLocalMachine, kParametersKey, "Halt9xService"));
    for (const char* line :
         {"\r\nVelmora initiated WinSock2 protocol catalog change event\r\n",
          "\r\nWinSock2 protocol catalog change detected\r\n",
          "\r\nVelmora service stopped automatically\r\n",
          "\r\nNFX(9x) service shutdown on user request\r\n",
          "\r\nWinSock2 protocol catalog change monitor thread terminated (0x"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    ::unsetenv("NFX_PLATFORM");
}

}  // namespace
}  // namespace nfx::host
