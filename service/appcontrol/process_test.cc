// Process and module identification against real programs, checked with ps, md5sum and the
// kernel's own maps file.
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "common/md5.h"
#include "platform/kobj/testing/child_process.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/application_data.h"
#include "service/appcontrol/driver_channel.h"
#include "service/appcontrol/process_table.h"

namespace nfx::appcontrol {
namespace {

using kobj::testing::ChildProcess;
using kobj::testing::WaitUntil;

std::string Shell(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string Trim(std::string text) {
    text.erase(0, text.find_first_not_of(' '));
    return text;
}

bool RunsImage(pid_t pid, const std::string& image) {
    auto path = GetProcessImagePath(static_cast<std::uint32_t>(pid));
    return path && *path == image;
}

// FillProcessInfo once the image's digest is there (it is computed on a digest worker).
bool FillWhenDigested(DriverMessage& event) {
    return WaitUntil([&] { return ProcessTable::Instance().FillProcessInfo(event); }, 60000);
}

struct Program {
    const char* name;
    std::vector<std::string> args;
};

class ProcessIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        ApplicationData::Destroy();
        ProcessTable::Instance().Clear();
        dir_ = std::filesystem::temp_directory_path() / ("nfx_appctl_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        ProcessTable::Instance().Clear();
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

// Each AppControlState holds application control's whole state: what one service set is not seen
// while another one is installed, and is found again when it is back.
TEST(AppControlStateTest, TwoStatesShareNothing) {
    AppControlState& own = AppControlState::Instance();
    AppControlState first;
    AppControlState second;
    AppControlState::Install(first);
    ASSERT_EQ(&AppControlState::Instance(), &first);
    SetAppKeyModeValue(1);
    SetProviderPath(true);
    SetVersionInfoReader([](const std::string&) { return VersionInfo{"first", "", {1, 2, 3, 4}}; });
    const std::shared_ptr<ApplicationData> data = ApplicationData::Instance();
    const auto self = static_cast<std::uint32_t>(::getpid());
    ProcessTable::Instance().ScanProcesses(false);
    ASSERT_TRUE(ProcessTable::Instance().GetProcessRecord(self).has_value());

    AppControlState::Install(second);
    ASSERT_EQ(&AppControlState::Instance(), &second);
    EXPECT_EQ(AppKeyMode(), 0u);
    EXPECT_FALSE(ProviderPath());
    EXPECT_FALSE(ReadVersionInfo("/nonexistent/program").has_value());
    EXPECT_NE(ApplicationData::Instance(), data);
    EXPECT_FALSE(ProcessTable::Instance().GetProcessRecord(self).has_value());

    AppControlState::Remove(first);  // out of order: the latest one still installed stays
    EXPECT_EQ(&AppControlState::Instance(), &second);
    AppControlState::Remove(second);
    EXPECT_EQ(&AppControlState::Instance(), &own);

    AppControlState::Install(first);
    EXPECT_EQ(AppKeyMode(), 1u);
    EXPECT_TRUE(ProviderPath());
    const std::optional<VersionInfo> version = ReadVersionInfo("/nonexistent/program");
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(version->description, "first");
    EXPECT_EQ(ApplicationData::Instance(), data);
    EXPECT_TRUE(ProcessTable::Instance().GetProcessRecord(self).has_value());
    ProcessTable::Instance().Clear();
    AppControlState::Remove(first);
}

TEST_F(ProcessIdentityTest, RealProgramsMatchPsMd5sumAndTheirMaps) {
    const std::string sleep_path = std::filesystem::canonical(Shell("command -v sleep"));
    const std::string python_path = std::filesystem::canonical("/usr/bin/python3");
    const std::filesystem::path copy = dir_ / "renamed-sleeper";
    std::filesystem::copy_file(sleep_path, copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    const std::pair<std::string, std::vector<std::string>> programs[] = {
        {sleep_path, {"60"}},
        {python_path, {"-c", "import ssl, time; time.sleep(60)"}},
        {copy.string(), {"60"}},
    };
    for (const auto& program : programs) {
        const std::string& image = program.first;
        const std::vector<std::string>& args = program.second;
        SCOPED_TRACE(image);
        ChildProcess child(image, args);
        const auto pid = static_cast<std::uint32_t>(child.pid());
        ASSERT_TRUE(WaitUntil([&] { return RunsImage(child.pid(), image); }, 10000));

        DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
        event.pid = pid;
        ASSERT_TRUE(FillWhenDigested(event));
        EXPECT_EQ(MessageText(event), image);
        const std::string comm = Shell("ps -o comm= -p " + std::to_string(pid));
        EXPECT_EQ(MessageName(event).substr(0, 15), comm);
        const std::string md5 = Shell("md5sum '" + image + "' | cut -d' ' -f1");
        EXPECT_EQ(common::BytesToHex(MessageDigest(event)), md5);
        EXPECT_EQ(GetParentPid(pid), static_cast<std::uint32_t>(std::stoul(
                                         Trim(Shell("ps -o ppid= -p " + std::to_string(pid))))));

        // Wait until the program has loaded what it loads at start (python imports ssl): while it
        // loads, the loader maps files for a moment (its cache), so the two reads are compared
        // until they agree.
        std::string executable;
        std::vector<std::string> modules;
        const std::string maps_cmd = "awk '$6 ~ /^\\// {print $6}' /proc/" + std::to_string(pid) +
                                     "/maps | grep -vx '" + image + "' | sort -u";
        std::string expected;
        std::string got;
        bool enumerated = false;
        (void)WaitUntil(
            [&] {
                expected = Shell(maps_cmd);
                if (image == python_path && expected.find("ssl") == std::string::npos) return false;
                modules.clear();
                enumerated = EnumProcessModulesOf(pid, executable, modules);
                const std::set<std::string> sorted(modules.begin(), modules.end());
                got.clear();
                for (const std::string& m : sorted) got += (got.empty() ? "" : "\n") + m;
                return enumerated && got == expected;
            },
            20000);
        ASSERT_TRUE(enumerated);
        EXPECT_EQ(executable, image);
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(modules.empty());
    }
}

TEST_F(ProcessIdentityTest, UnreadableImagesGetAStableKeyedDigest) {
    const std::string path = (dir_ / "locked-program").string();
    std::ofstream(path) << "not readable";
    std::filesystem::permissions(path, std::filesystem::perms::none);
    const Digest first = ProcessImageDigest(0, path);
    EXPECT_EQ(first, ProcessImageDigest(0, path));
    if (geteuid() != 0) {
        EXPECT_EQ(first, KeyedPathDigest(path));  // root reads it anyway
    }
    EXPECT_NE(KeyedPathDigest(path), KeyedPathDigest(path + "2"));
    EXPECT_EQ(ProcessImageDigest(0, "/no/such/program"), KeyedPathDigest("/no/such/program"));
}

TEST_F(ProcessIdentityTest, EventsOfAPidThatCannotBeReadReadAsSystem) {
    DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
    event.pid = 0x7FFFFFF0;  // no such process
    ASSERT_TRUE(FillWhenDigested(event));
    EXPECT_EQ(MessageName(event), "System");
    EXPECT_EQ(MessageText(event), "System");
    EXPECT_EQ(MessageDigest(event), Digest{});
    EXPECT_FALSE(ProcessTable::Instance().GetProcessRecord(event.pid).has_value());
}

// A large image's digest is read on a digest worker: the caller is answered at once that it is
// not there yet (also when the image is an ancestor's), and once the listener is told it is the
// image's md5sum, the key trust is stored under.
TEST_F(ProcessIdentityTest, ALargeImagesDigestIsReadAwayFromTheCaller) {
    const std::filesystem::path padded = dir_ / "padded-sleep";
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sleep"), padded);
    std::filesystem::resize_file(padded, std::filesystem::file_size(padded) + (512u << 20));
    std::filesystem::permissions(padded, std::filesystem::perms::owner_all);
    ChildProcess slow(padded.string(), {"60"});
    ASSERT_TRUE(WaitUntil([&] { return RunsImage(slow.pid(), padded.string()); }, 10000));
    std::atomic<int> told{0};
    ProcessTable::Instance().SetDigestListener([&] { ++told; });

    DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
    event.pid = static_cast<std::uint32_t>(slow.pid());
    EXPECT_FALSE(ProcessTable::Instance().FillProcessInfo(event));
    EXPECT_EQ(MessageText(event), "");
    ProcessRecord child;
    child.pid = 0x7FFFFFF1;
    child.parent_pid = event.pid;
    std::uint8_t verdict = kNotEvaluated;
    std::set<ListedProcess> parents;
    EXPECT_FALSE(ProcessTable::Instance().GetParentChainVerdict(child, verdict, parents));
    EXPECT_EQ(verdict, kNotEvaluated);

    EXPECT_TRUE(WaitUntil([&] { return told > 0; }, 60000));
    EXPECT_TRUE(ProcessTable::Instance().FillProcessInfo(event));
    EXPECT_EQ(MessageText(event), padded.string());
    EXPECT_EQ(common::BytesToHex(MessageDigest(event)),
              Shell("md5sum '" + padded.string() + "' | cut -d' ' -f1"));
    EXPECT_TRUE(ProcessTable::Instance().GetParentChainVerdict(child, verdict, parents));
    EXPECT_NE(verdict, kNotEvaluated);
    ProcessTable::Instance().SetDigestListener({});
}

TEST_F(ProcessIdentityTest, DevicePathsExpandOnlyTheMapAndTheSystemRoot) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    const std::string long_name(300, 'a');
    const std::string too_long = "\\Device\\HarddiskVolume1\\" + long_name;
    const Case cases[] = {
        {"\\SystemRoot\\system32\\ws2_32.dll", true, "/system32/ws2_32.dll"},
        {"\\systemroot\\x", true, "/x"},
        {"/usr/lib/libc.so.6", true, "/usr/lib/libc.so.6"},
        {"\\Device\\HarddiskVolume1\\usr\\bin\\curl", true, "/usr/bin/curl"},
        {"\\DEVICE\\harddiskvolume1\\usr\\lib\\libc.so.6", true, "/usr/lib/libc.so.6"},
        {"C:\\usr\\bin\\curl", true, "/usr/bin/curl"},
        {"c:\\x", true, "/x"},
        // Nothing outside the map: other volumes, drives, redirectors, environment names.
        {"\\Device\\HarddiskVolume10\\x", false, "\\Device\\HarddiskVolume10\\x"},
        {"\\Device\\CdRom0\\x", false, "\\Device\\CdRom0\\x"},
        {"D:\\x", false, "D:\\x"},
        {"\\;LanmanRedirector\\;Z:0\\server\\share\\x", false,
         "\\;LanmanRedirector\\;Z:0\\server\\share\\x"},
        {"\\Device\\LanmanRedirector\\server\\share\\x", false,
         "\\Device\\LanmanRedirector\\server\\share\\x"},
        {"\\HOME\\.ssh\\id_rsa", false, "\\HOME\\.ssh\\id_rsa"},  // never an environment name
        {"%PATH%\\x", false, "%PATH%\\x"},
        // Nothing that climbs out of the folder its prefix names, nothing past 259 bytes.
        {"\\SystemRoot\\..\\..\\etc\\shadow", false, "\\SystemRoot\\..\\..\\etc\\shadow"},
        {"C:\\x\\..", false, "C:\\x\\.."},
        {too_long.c_str(), false, too_long.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string path = c.in;
        EXPECT_EQ(ConvertDevicePath(path), c.ok);
        EXPECT_EQ(path, c.out);
    }
    EXPECT_EQ(BaseName("/usr/bin/curl"), "curl");
    EXPECT_EQ(BaseName("C:\\x\\y.exe"), "y.exe");
    EXPECT_EQ(BaseName("plain"), "plain");
}

// A pid is one program only while it runs the same image since the same start: an exec, or a
// new process on a recycled pid, is identified again, not taken for what the pid ran before.
TEST_F(ProcessIdentityTest, APidThatRunsAnotherImageIsIdentifiedAgain) {
    ChildProcess child("/bin/sh", {"-c", "echo ready; read line; exec sleep 600"});
    ASSERT_EQ(child.ReadLine(20000), "ready");
    const auto pid = static_cast<std::uint32_t>(child.pid());
    DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
    event.pid = pid;
    ASSERT_TRUE(FillWhenDigested(event));
    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    EXPECT_EQ(MessageText(event), shell);

    child.CloseInput();  // the shell execs sleep under the same pid and start time
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    ASSERT_TRUE(WaitUntil([&] { return RunsImage(child.pid(), sleep); }, 20000));
    ASSERT_TRUE(FillWhenDigested(event));
    EXPECT_EQ(MessageText(event), sleep);
    EXPECT_EQ(MessageName(event), "sleep");
    common::Md5Digest digest;
    ASSERT_TRUE(common::Md5File(sleep, digest));
    EXPECT_EQ(MessageDigest(event), digest);

    // A record with another start time stands for an earlier process on a recycled pid.
    auto record = ProcessTable::Instance().GetProcessRecord(pid);
    ASSERT_TRUE(record.has_value());
    record->created -= 1;
    record->name = "earlier";
    ProcessTable::Instance().StoreProcessRecord(*record);
    ASSERT_TRUE(FillWhenDigested(event));
    EXPECT_EQ(MessageName(event), "sleep");
}

// A new process given `pid` (clone3 with a chosen id, root only) that runs `program` with `first`
// and `second`; -1 when the kernel would not give that id.
pid_t StartOnPid(pid_t pid, const char* program, const char* first, const char* second) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&pid);
    args.set_tid_size = 1;
    const long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
        ::execl(program, program, first, second, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return static_cast<pid_t>(made);
}

// A process that ended leaves its pid to whatever the kernel starts next on it: an event of the
// new process is never given the ended one's identity, though its record was made for that pid.
TEST_F(ProcessIdentityTest, AnEndedProcesssPidGivenToAnotherProgramIsIdentifiedAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (a process started on a chosen pid)";
    const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
    const std::string tail = std::filesystem::canonical("/usr/bin/tail").string();
    pid_t pid = 0;
    {
        ChildProcess first(sleep, {"600"});
        pid = first.pid();
        // Asked once it runs sleep (until its exec it runs this test's program).
        ASSERT_TRUE(WaitUntil([&] { return RunsImage(pid, sleep); }, 20000));
        DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
        event.pid = static_cast<std::uint32_t>(pid);
        ASSERT_TRUE(FillWhenDigested(event));
        EXPECT_EQ(MessageText(event), sleep);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        (void)first.Wait(20000);
    }
    const pid_t again = StartOnPid(pid, tail.c_str(), "-f", "/dev/null");
    if (again < 0) GTEST_SKIP() << "the pid was taken meanwhile: " << std::strerror(errno);
    ASSERT_EQ(again, pid);
    // The child runs this test's program until its exec: ask once it runs tail.
    const bool runs = WaitUntil([&] { return RunsImage(pid, tail); }, 20000);
    DriverMessage event = NewMessage(MSG_GET_NEXT_EVENT);
    event.pid = static_cast<std::uint32_t>(pid);
    const bool filled = FillWhenDigested(event);
    (void)::kill(again, SIGKILL);
    (void)::waitpid(again, nullptr, 0);
    ASSERT_TRUE(runs);
    ASSERT_TRUE(filled);
    EXPECT_EQ(MessageText(event), tail);
    EXPECT_EQ(MessageName(event), "tail");
}

TEST_F(ProcessIdentityTest, EndedAncestorsStayWhileADescendantRuns) {
    auto attach = [](std::uint32_t pid, std::uint32_t parent) {
        DriverMessage m = NewMessage(0);
        m.flags = EVT_PROCESS_ATTACH;
        m.localAddress = pid;
        m.remoteAddress = parent;
        ProcessTable::Instance().TrackProcessEvent(m);
    };
    auto detach = [](std::uint32_t pid) {
        DriverMessage m = NewMessage(0);
        m.flags = EVT_PROCESS_DETACH;
        m.localAddress = pid;
        ProcessTable::Instance().TrackProcessEvent(m);
    };
    ProcessTable& table = ProcessTable::Instance();
    attach(0x7FFF0001, 1);
    attach(0x7FFF0002, 0x7FFF0001);
    attach(0x7FFF0003, 1);
    detach(0x7FFF0001);
    EXPECT_TRUE(table.IsEnded(0x7FFF0001));
    detach(0x7FFF0002);  // its parent is still needed while it ends
    EXPECT_TRUE(table.IsEnded(0x7FFF0001));
    detach(0x7FFF0003);  // the next end after the last descendant trims it
    EXPECT_FALSE(table.IsEnded(0x7FFF0001));
    EXPECT_FALSE(table.IsEnded(0x7FFF0002));
}

}  // namespace
}  // namespace nfx::appcontrol
