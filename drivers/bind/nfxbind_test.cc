#include "drivers/bind/nfxbind.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/bind/testing/nt4_registry.h"
#include "drivers/ntk/ntk_reg.h"
#include "installers/nfxinst.h"
#include "platform/base/clock.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_manager.h"
#include "platform/scm/testing/wait_status.h"
#include "service/host/adapters/adapters.h"

namespace nfx::bind {
namespace {

using testing::CompareGolden;
using testing::DumpMachine;
using testing::kServices;
using testing::Nt4RegistryFixture;

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

void SetString(const std::string& path, const std::string& name, std::string_view value) {
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, path, reg::Access::kReadWrite, key),
              0u);
    ASSERT_EQ(key.SetString(name, value), 0u);
}

class NfxBind : public ::testing::Test {
protected:
    void SetUp() override {
        NtkFailRegistryCallAfter(-1);
        NtkFailAllocationAfter(-1);
        fixture_.AddDriverFile("nfxbind.sys");
        fixture_.AddDriverFile("nfxim.sys");
        std::ostringstream out;
        ASSERT_EQ(installers::RunNfxInst({"-i", "nfxim", "qorbundel"}, out), 0);
    }

    // One boot: the driver's entry; the registry writes it made.
    std::uint64_t Boot() {
        NtkResetRegistryWriteCount();
        PDRIVER_OBJECT driver = nullptr;
        EXPECT_EQ(NtkLoadDriver("\\Driver\\NfxBind", NfxBindDriverEntry, &driver), STATUS_SUCCESS);
        EXPECT_NE(driver->DriverUnload, nullptr);
        driver->DriverUnload(driver);
        std::free(driver);
        return NtkRegistryWriteCount();
    }

    std::string Log(const char* extension) const {
        return Read(fixture_.DriversDirectory() + "/NfxBind" + extension);
    }
    void EnableLogging() const { std::ofstream(fixture_.DriversDirectory() + "/nfxbind.LOG"); }
    std::string Log() const { return Read(fixture_.DriversDirectory() + "/nfxbind.LOG"); }
    std::string Errors() const { return Read(fixture_.DriversDirectory() + "/NfxBind.err"); }
    bool HasErrors() const {
        return std::filesystem::exists(fixture_.DriversDirectory() + "/NfxBind.err");
    }
    std::string TcpipLinkage() const {
        return DumpMachine(std::string(kServices) + "\\tcpip\\Linkage");
    }

    Nt4RegistryFixture fixture_;
};

TEST_F(NfxBind, TheInstallersLayoutPassesTheCheckWithoutAWrite) {
    EnableLogging();
    EXPECT_EQ(Boot(), 0u);
    EXPECT_FALSE(HasErrors());
    const std::string log = Log();
    EXPECT_NE(log.find("E100B  E100B1  0  0\r\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  NfxImMP5  5  1\r\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("VerifyPreviousBindings: Return true\r\n"), std::string::npos) << log;
}

TEST_F(NfxBind, ACardAddedIsBoundAtTheNextBootAndTheBootAfterWritesNothing) {
    fixture_.AddCard(7, "E100B2", "E100B");
    EXPECT_GT(Boot(), 0u);
    EXPECT_FALSE(std::filesystem::exists(fixture_.DriversDirectory() + "/NfxBind.log"));
    EXPECT_EQ(
        CompareGolden(std::string(NFX_BIND_TESTDATA) + "/boot_card_added.dump", DumpMachine()), "");
    EXPECT_EQ(Boot(), 0u);
}

TEST_F(NfxBind, TwoAdaptersOnOneVirtualAdapterAreBoundAgain) {
    EnableLogging();
    SetString(std::string(kServices) + "\\NdisWan5\\Parameters\\NfxIm", "Device", "NfxImMP5");
    EXPECT_GT(Boot(), 0u);
    EXPECT_NE(Log().find("VerifyPreviousBindings: Double binding\r\n"), std::string::npos);
    EXPECT_NE(Errors().find("Multiple real adapters bound to same NfxImMP adapter"),
              std::string::npos);
    EXPECT_NE(TcpipLinkage().find("\\\\Device\\\\NfxImMP6"), std::string::npos) << TcpipLinkage();
    EXPECT_EQ(Boot(), 0u);
}

TEST_F(NfxBind, AVirtualAdapterIsKnownByItsWholeName) {
    // Virtual adapter 50 beside 5: "NfxImMP50" begins with "NfxImMP5" but is another adapter.
    const std::string cards(testing::kNetworkCards);
    SetString(cards + "\\50", "ServiceName", "NfxImMP50");
    SetString(std::string(kServices) + "\\NfxImMP50", "DisplayName", "");
    fixture_.AddCard(51, "E100B51", "E100B");
    SetString(std::string(kServices) + "\\E100B51\\Parameters\\NfxIm", "Device", "NfxImMP50");
    reg::Key linkage;
    ASSERT_EQ(
        reg::Key::Open(reg::RootKey::kLocalMachine, std::string(kServices) + "\\tcpip\\Linkage",
                       reg::Access::kReadWrite, linkage),
        0u);
    for (const auto& [name, element] :
         {std::pair<const char*, std::string>{"Bind", "\\Device\\NfxImMP50"},
          {"Export", "\\Device\\Tcpip\\NfxImMP50"},
          {"Route", "\"NfxImMP\" \"NfxImMP50\""}}) {
        std::vector<std::string> list;
        ASSERT_EQ(linkage.GetMultiString(name, list), 0u);
        list.push_back(element);
        ASSERT_EQ(linkage.SetMultiString(name, list), 0u);
    }
    EnableLogging();
    EXPECT_EQ(Boot(), 0u) << Log();
}

TEST_F(NfxBind, WhatTheDriverDoesNotHandleIsLeftAlone) {
    struct Case {
        const char* name;
        int cards;          // cards added (each with TCP/IP)
        const char* csd;    // "CSDVersion", or nullptr for the fixture's
        const char* error;  // the error log's line
    };
    const Case cases[] = {
        {"service pack 2", 1, "Service Pack 2",
         "GetBindAdapters: Service pack Service Pack 2 not supported\r\n"},
        {"sixteen entries", 12, nullptr,
         "GetBindableAdapters: Exceeded maximum of 16 adapters\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nt4RegistryFixture fixture;
        fixture.AddDriverFile("nfxbind.sys");
        fixture.AddDriverFile("nfxim.sys");
        std::ostringstream out;
        ASSERT_EQ(installers::RunNfxInst({"-i", "nfxim", "qorbundel"}, out), 0);
        for (int i = 0; i < c.cards; i++) {
            fixture.AddCard(static_cast<unsigned>(20 + i), "E100B" + std::to_string(20 + i),
                            "E100B");
        }
        if (c.csd != nullptr) {
            SetString("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CSDVersion", c.csd);
        }
        const std::string before = DumpMachine();
        EXPECT_EQ(Boot(), 0u);
        EXPECT_EQ(DumpMachine(), before);
        EXPECT_EQ(Read(fixture.DriversDirectory() + "/NfxBind.err"), c.error);
    }
}

TEST_F(NfxBind, AMissingDriverFileRemovesTheLayoutAndKeepsTcpipOnTheRealAdapters) {
    EnableLogging();
    std::filesystem::remove(fixture_.DriversDirectory() + "/nfxim.sys");
    EXPECT_GT(Boot(), 0u);
    const std::string linkage = TcpipLinkage();
    EXPECT_NE(
        linkage.find("Bind = MULTI_SZ \"\\\\Device\\\\E100B1\\0\\\\Device\\\\NdisWan5\\0\\0\""),
        std::string::npos)
        << linkage;
    EXPECT_EQ(DumpMachine(std::string(testing::kNetworkCards) + "\\5"), "");
    EXPECT_NE(Errors().find("Driver file NfxIm.sys not found"), std::string::npos);
}

TEST_F(NfxBind, AFailureAtAnyCallOrAllocationIsMendedByTheNextBoot) {
    fixture_.AddCard(7, "E100B2", "E100B");
    ASSERT_GT(Boot(), 0u);
    const std::string bound = DumpMachine();
    for (const bool allocation : {false, true}) {
        for (const std::int64_t call : {0, 2, 5, 10, 20, 40, 70, 110, 160, 230, 320}) {
            SCOPED_TRACE((allocation ? "allocation " : "registry call ") + std::to_string(call));
            // Stale again: two adapters on one virtual adapter.
            SetString(std::string(kServices) + "\\E100B2\\Parameters\\NfxIm", "Device", "NfxImMP5");
            if (allocation) {
                NtkFailAllocationAfter(call);
            } else {
                NtkFailRegistryCallAfter(call);
            }
            (void)Boot();
            NtkFailRegistryCallAfter(-1);
            NtkFailAllocationAfter(-1);
            (void)Boot();
            EXPECT_EQ(Boot(), 0u);
            const std::string linkage = TcpipLinkage();
            EXPECT_EQ(linkage.find("Device\\\\E100B"), std::string::npos) << linkage;
            std::size_t bound_count = 0;
            for (std::size_t at = linkage.find("Tcpip\\\\NfxImMP"); at != std::string::npos;
                 at = linkage.find("Tcpip\\\\NfxImMP", at + 1)) {
                bound_count++;
            }
            EXPECT_EQ(bound_count, 3u) << linkage;
        }
    }
    (void)bound;
}

}  // namespace
}  // namespace nfx::bind

namespace nfx::bind {
namespace {

// Runs a program of the build with arguments; its output and exit code.
std::pair<int, std::string> RunProgram(const std::string& command) {
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return {-1, {}};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(NfxBoot, InstallBootAndTheServiceFindsTheVirtualAdapters) {
    Nt4RegistryFixture fixture;
    fixture.AddDriverFile("nfxbind.sys");
    fixture.AddDriverFile("nfxim.sys");
    fixture.AddCard(7, "E100B2", "E100B");
    setenv("NFX_PLATFORM", "nt4", 1);
    const std::string bin = NFX_BIN_DIR;
    // Nothing installed yet: the harness says so and ends.
    EXPECT_EQ(
        RunProgram(bin + "/nfxboot"),
        (std::pair<int, std::string>{0, "nfxboot: no automatic-start driver is installed\n"}));
    const auto installed = RunProgram(bin + "/nfxinst -i nfxim qorbundel");
    ASSERT_EQ(installed.first, 0) << installed.second;

    pid_t boot = 0;
    char* const argv[] = {const_cast<char*>("nfxboot"), nullptr};
    ASSERT_EQ(posix_spawn(&boot, (bin + "/nfxboot").c_str(), nullptr, nullptr, argv, environ), 0);
    scm::ServiceManager manager;
    scm::Service service;
    ASSERT_EQ(scm::ServiceManager::Open(scm::kScManagerConnect, manager), 0u);
    ASSERT_EQ(manager.OpenService("NfxBind", scm::kServiceQueryStatus, service), 0u);
    EXPECT_EQ(scm::testing::WaitForState(service, scm::kServiceRunning).current_state,
              scm::kServiceRunning);
    const auto query = RunProgram(bin + "/nfxsc query NfxBind");
    EXPECT_EQ(query.second.rfind("NfxBind RUNNING", 0), 0u) << query.second;

    // The virtual adapters of the layout, as the service finds them.
    const std::uint8_t ids[] = {5, 6, 8};
    const std::vector<host::DiscoveredAdapter> adapters = host::DiscoverAdapters(ids);
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_FALSE(adapters[0].dial_up);
    EXPECT_TRUE(adapters[1].dial_up);  // NfxImMP6 traps the WAN wrapper
    EXPECT_EQ(reg::ReadString(reg::RootKey::kLocalMachine,
                              std::string(kServices) + "\\NfxImMP8\\Parameters",
                              "TrappedAdapterInstance"),
              "E100B2");

    // The uninstall stops the running binding driver before it removes its service.
    const auto removed = RunProgram(bin + "/nfxinst -u qorbundel");
    EXPECT_EQ(removed.first, 0) << removed.second;
    // The harness ends once its driver has stopped; a harness still there after the deadline is
    // ended by the test.
    int status = 0;
    pid_t ended = 0;
    const std::uint64_t deadline = platform::TickCount64() + 20000;
    while ((ended = waitpid(boot, &status, WNOHANG)) == 0 && platform::TickCount64() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ended == 0) {
        kill(boot, SIGKILL);
        (void)waitpid(boot, &status, 0);
    }
    EXPECT_EQ(ended, boot);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(manager.OpenService("NfxBind", scm::kServiceQueryStatus, service),
              platform::kErrorServiceDoesNotExist);
    unsetenv("NFX_PLATFORM");
}

}  // namespace
}  // namespace nfx::bind
