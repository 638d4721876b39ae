#include "installers/nfxinst.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/bind/testing/nt4_registry.h"
#include "platform/base/profile.h"
#include "platform/registry/registry.h"

namespace nfx::installers {
namespace {

using bind::testing::CompareGolden;
using bind::testing::DumpMachine;
using bind::testing::Nt4RegistryFixture;

constexpr char kCode[] = "QorBundel";  // the default code, in another case

std::string Golden(const std::string& name) {
    return std::string(NFX_INSTALLERS_TESTDATA) + "/" + name;
}

// The first line where two dumps differ, or empty.
std::string FirstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream a(expected), b(actual);
    std::string x, y;
    while (true) {
        const bool more_a = static_cast<bool>(std::getline(a, x));
        const bool more_b = static_cast<bool>(std::getline(b, y));
        if (!more_a && !more_b) return {};
        if (!more_a || !more_b || x != y) return "expected \"" + x + "\", got \"" + y + "\"";
    }
}

// The dump without the line of one value.
std::string Without(const std::string& dump, const std::string& value_line) {
    std::istringstream in(dump);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.rfind(value_line, 0) != 0) out += line + "\n";
    }
    return out;
}

class NfxInst : public ::testing::Test {
protected:
    void SetUp() override {
        fixture_.AddDriverFile("NfxBind.SYS");
        fixture_.AddDriverFile("nfxim.sys");
        fixture_.AddDriverFile("NFXIMS.SYS");
    }

    int Run(const std::vector<std::string>& args, const InstallerFaults& faults = {}) {
        std::ostringstream out;
        const int code = RunNfxInst(args, out, faults);
        usage_ = out.str();
        return code;
    }

    std::string Log() const {
        std::ifstream in(fixture_.WindowsDirectory() + "/nfxinst.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }

    Nt4RegistryFixture fixture_;
    std::string usage_;
};

TEST_F(NfxInst, InstallWritesTheLayoutOfEachEdition) {
    const std::string before = DumpMachine();
    ASSERT_EQ(Run({"-i", "nfxims", kCode}), kInstDone) << Log();
    EXPECT_EQ(CompareGolden(Golden("install_bramble.dump"), DumpMachine()), "");
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone) << Log();
    const std::string enterprise = DumpMachine();
    EXPECT_EQ(CompareGolden(Golden("install_enterprise.dump"), enterprise), "");

    // Installing again replaces the layout: the same keys and numbers.
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone);
    EXPECT_EQ(DumpMachine(), enterprise);

    // Uninstalling gives the first registry back, but for the profile wait set to 30.
    ASSERT_EQ(Run({"-U", kCode}), kInstDone) << Log();
    const std::string wait = "  UserWaitInterval = DWORD 0x0000001e";
    const std::string after = DumpMachine();
    EXPECT_NE(after.find(wait), std::string::npos);
    EXPECT_EQ(Without(after, wait), before);
}

TEST_F(NfxInst, VirtualAdaptersTakeTheLowestFreeNumbers) {
    reg::Key cards;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine, bind::testing::kNetworkCards,
                             reg::Access::kReadWrite, cards),
              0u);
    ASSERT_EQ(cards.DeleteSubKey("3"), 0u);
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone) << Log();
    const std::string dump = DumpMachine(bind::testing::kNetworkCards);
    EXPECT_NE(dump.find("NetworkCards\\3\n  Description = SZ \"Velmora (Enterprise) Adapter\""),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("ServiceName = SZ \"NfxImMP5\""), std::string::npos) << dump;
    const std::string e100 =
        DumpMachine(std::string(bind::testing::kServices) + "\\E100B1\\Parameters\\NfxIm");
    EXPECT_NE(e100.find("Device = SZ \"NfxImMP3\\0\""), std::string::npos) << e100;
}

TEST_F(NfxInst, LongListsAndLargeValuesAreWrittenWhole) {
    for (unsigned n = 10; n < 22; n++) fixture_.AddCard(n, "E100B" + std::to_string(n), "E100B");
    const std::string long_name(70, 'N');
    const std::vector<std::uint8_t> large(300, 0xA5);
    reg::Key tcpip;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine,
                             std::string(bind::testing::kServices) + "\\E100B1\\Parameters\\Tcpip",
                             reg::Access::kReadWrite, tcpip),
              0u);
    ASSERT_EQ(tcpip.SetBinary(long_name, large), 0u);
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone) << Log();

    std::vector<std::string> bind;
    ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine,
                             std::string(bind::testing::kServices) + "\\tcpip\\Linkage",
                             reg::Access::kRead, tcpip),
              0u);
    ASSERT_EQ(tcpip.GetMultiString("Bind", bind), 0u);
    EXPECT_EQ(bind.size(), 14u);  // far beyond 256 bytes
    reg::Key copy;
    ASSERT_EQ(
        reg::Key::Open(reg::RootKey::kLocalMachine,
                       std::string(bind::testing::kServices) + "\\NfxImMP5\\Parameters\\Tcpip",
                       reg::Access::kRead, copy),
        0u);
    std::vector<std::uint8_t> copied;
    ASSERT_EQ(copy.GetBinary(long_name, copied), 0u);
    EXPECT_EQ(copied, large);
}

TEST_F(NfxInst, AFatSystemVolumeGetsNoProfile) {
    setenv("NFX_SYSTEM_FS", "FAT", 1);
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone) << Log();
    const std::string profiles = DumpMachine("SYSTEM\\CurrentControlSet\\Hardware Profiles");
    EXPECT_EQ(profiles.find("0002"), std::string::npos) << profiles;
    EXPECT_EQ(DumpMachine("SYSTEM\\CurrentControlSet\\Control\\IDConfigDB").find("UserWait"),
              std::string::npos);
}

TEST_F(NfxInst, ExitCodesAndTheirLogLines) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* setting;  // a platform profile or "CSD:<value>" or "" for none
        int code;
        const char* log;  // a line the log ends with, or "" for no new line
    };
    const std::string long_name(256, 'x');
    const Case cases[] = {
        {"no arguments: usage", {}, "", kInstUsage, ""},
        {"a first argument without '-': usage", {"i", kCode}, "", kInstUsage, ""},
        {"an argument of 256 characters", {"-i", long_name, kCode}, "", kInstUsage, ""},
        {"a driver path instead of a name", {"-i", "../nfxim", kCode}, "", kInstUsage, ""},
        {"a wrong code", {"-i", "nfxim", "qorbundle"}, "", kInstNoAuthorization, ""},
        {"-i without a code", {"-i"}, "", kInstNoAuthorization, ""},
        {"the code taken as the file name", {"-i", kCode}, "", kInstNoDriverFile, ""},
        {"another switch", {"-x", kCode}, "", kInstDone, ""},
        {"not NT 4.0", {"-i", "nfxim", kCode}, "xp", kInstNotNt4, ""},
        {"service pack 2",
         {"-i", "nfxim", kCode},
         "CSD:service pack 2",
         kInstServicePack,
         "Unsupported service pack service pack 2\r\n"},
        {"no service pack value",
         {"-i", "nfxim", kCode},
         "CSD:",
         kInstCsdVersion,
         "Querying Value CSDVersion\r\n"},
        {"no binding driver file", {"-i", "nfxim", kCode}, "NOBIND", kInstNoBindingDriver, ""},
        {"no bindable adapter",
         {"-i", "nfxim", kCode},
         "NOCARDS",
         kInstNoAdapter,
         "InstallIPAdapters: Failed\r\n"},
        {"install", {"-i", "nfxim", kCode}, "", kInstDone, "InstallIPAdapters: Successful\r\n"},
        {"uninstall", {"-u", kCode}, "", kInstDone, "UninstallIPAdapters: Successful\r\n"},
    };
    const std::regex stamp(R"(^\d{2}/\d{2}/\d{4}  \d{2}:\d{2} )");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Nt4RegistryFixture fixture;
        fixture.AddDriverFile("nfxim.sys");
        const std::string setting = c.setting;
        if (setting != "NOBIND") fixture.AddDriverFile("nfxbind.sys");
        if (setting == "xp") {
            ASSERT_TRUE(platform::SetPlatformProfile("xp"));
        }
        reg::Key version;
        ASSERT_EQ(reg::Key::Open(reg::RootKey::kLocalMachine,
                                 "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                 reg::Access::kReadWrite, version),
                  0u);
        if (setting == "CSD:") {
            ASSERT_EQ(version.DeleteValue("CSDVersion"), 0u);
        } else if (setting.rfind("CSD:", 0) == 0) {
            ASSERT_EQ(version.SetString("CSDVersion", setting.substr(4)), 0u);
        }
        if (setting == "NOCARDS") {
            reg::Key cards;
            ASSERT_EQ(version.OpenSubKey("NetworkCards", reg::Access::kReadWrite, cards), 0u);
            for (const char* n : {"1", "2", "3", "4"}) {
                reg::Key card;
                ASSERT_EQ(cards.OpenSubKey(n, reg::Access::kReadWrite, card), 0u);
                ASSERT_EQ(card.DeleteValue("ServiceName"), 0u);
                ASSERT_EQ(card.SetString("ServiceName", "AsyncMac9"), 0u);
            }
        }
        std::ostringstream out;
        EXPECT_EQ(RunNfxInst(c.args, out), c.code);
        EXPECT_EQ(!out.str().empty(), c.code == kInstUsage);
        std::ifstream in(fixture.WindowsDirectory() + "/nfxinst.log", std::ios::binary);
        const std::string log((std::istreambuf_iterator<char>(in)), {});
        if (c.log[0] == '\0') {
            EXPECT_EQ(log.find("InstallIPAdapters: Start"), std::string::npos) << log;
            continue;
        }
        ASSERT_GE(log.size(), std::string(c.log).size());
        EXPECT_EQ(log.substr(log.size() - std::string(c.log).size()), c.log) << log;
        const std::string last_line = log.substr(log.rfind("\r\n", log.size() - 3) + 2);
        EXPECT_TRUE(std::regex_search(last_line, stamp)) << last_line;
    }
}

TEST_F(NfxInst, AFailureAtAnyRegistryCallLeavesNoHalfLayout) {
    const std::string before = DumpMachine();
    std::uint64_t writes = 0, calls = 0;
    ASSERT_EQ(Run({"-i", "nfxim", kCode}, {-1, false, &writes, &calls}), kInstDone);
    ASSERT_GT(writes, 0u);
    const std::string installed = DumpMachine();
    ASSERT_EQ(Run({"-u", kCode}), kInstDone);
    const std::string wait = "  UserWaitInterval = DWORD 0x0000001e";
    const std::string baseline = Without(DumpMachine(), wait);
    ASSERT_EQ(baseline, before);
    // Calls spread over the whole run: the earlier uninstall, the search, every layout step, the
    // binding driver and the profile. A failure in the earlier uninstall is passed over.
    int failed_runs = 0;
    const std::uint64_t step = calls / 16 + 1;
    for (std::uint64_t call = step / 2; call < calls; call += step) {
        SCOPED_TRACE("failing call " + std::to_string(call) + " of " + std::to_string(calls));
        const int code = Run({"-i", "nfxim", kCode}, {static_cast<std::int64_t>(call)});
        if (code == kInstTcpipCopyFailed) {  // installed without one adapter's TCP/IP values
            ASSERT_EQ(Run({"-u", kCode}), kInstDone);
            continue;
        }
        if (code == kInstDone) {
            EXPECT_EQ(FirstDifference(Without(installed, "  UserWaitInterval"),
                                      Without(DumpMachine(), "  UserWaitInterval")),
                      "");
            ASSERT_EQ(Run({"-u", kCode}), kInstDone);
            continue;
        }
        failed_runs++;
        EXPECT_EQ(FirstDifference(baseline, Without(DumpMachine(), wait)), "") << code;
        ASSERT_NE(Log().rfind("InstallIPAdapters: Failed"), std::string::npos);
    }
    EXPECT_GT(failed_runs, 8);
    // A failed uninstall step is not reported as done.
    ASSERT_EQ(Run({"-i", "nfxim", kCode}), kInstDone);
    EXPECT_EQ(Run({"-u", kCode}, {0, false, nullptr, nullptr}), kInstUninstallFailed);
    EXPECT_NE(Log().rfind("UninstallIPAdapters: Failed"), std::string::npos);
    EXPECT_EQ(Run({"-i", "nfxim", kCode}, {-1, true, nullptr, nullptr}), kInstNoTable);
}

}  // namespace
}  // namespace nfx::installers
