// Starting and stopping a stand-in service program on a Windows 9x profile.
#include "console/shell/core/service_control.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "console/shell/core/service_link.h"
#include "platform/base/clock.h"
#include "platform/base/paths.h"
#include "platform/base/profile.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/registry/registry.h"

namespace nfx::console {
namespace {

class RecordingPrompter final : public Prompter {
public:
    void ShowMessage(std::string_view text, std::string_view caption, BoxIcon) override {
        boxes.push_back(std::string(caption) + ": " + std::string(text));
    }
    std::vector<std::string> boxes;
};

class ServiceControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
        platform::SetTimeoutScale(0.2);
        // The stand-in inherits the profile, so both name the objects alike.
        ::setenv("NFX_PLATFORM", "win98", 1);
        ASSERT_TRUE(platform::SetPlatformProfile("win98"));
        folder_ = root_.path() + "/program/";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        ::unsetenv("NFX_PLATFORM");
        platform::ResetPlatformProfile();
        platform::SetTimeoutScale(0);
    }

    // The start waits ten scaled seconds for the program; a loaded machine can need longer.
    static bool ActiveWithin(int ms) {
        for (int waited = 0; !ServiceLink::IsServiceActive(); waited += 10) {
            if (waited >= ms) return false;
            ::usleep(10'000);
        }
        return true;
    }

    platform::ScopedStateRoot root_;
    std::string folder_;
    RecordingPrompter prompter_;
};

// Programs start each other from the program folder the installation named; without one (a
// build tree) from their own folder.
TEST(ProgramFolder, TheInstalledFolderElseTheProgramsOwn) {
    platform::ScopedStateRoot root;
    const std::string own = platform::ProgramDirectory();
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(GetModuleFolder(), own);
    const std::string installed = root.path() + "/programs";
    ASSERT_TRUE(std::filesystem::create_directory(installed));
    const struct {
        std::string stored, expected;
    } cases[] = {
        {installed, installed + "/"},
        {installed + "/", installed + "/"},
        {root.path() + "/none", own},  // a folder that is not there
        {"", own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        reg::Key key;
        ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine, "Software\\Zanthor\\Velmora",
                                   reg::Access::kReadWrite, key),
                  0u);
        ASSERT_EQ(key.SetString("Program Folder", c.stored), 0u);
        EXPECT_EQ(GetModuleFolder(), c.expected);
    }
}

TEST_F(ServiceControlTest, Win9xStartsTheProgramAndHaltsIt) {
    std::filesystem::copy_file(NFX_STANDIN_SERVICE, folder_ + "nfxsvc");
    EXPECT_EQ(StopService(), 0u);  // not running: nothing to do
    ASSERT_EQ(StartService(prompter_, folder_), 0u);
    ASSERT_TRUE(ActiveWithin(30'000));
    // Without the service's parameters key the halt value cannot be written: a failure.
    EXPECT_EQ(StopService(), 1u);
    EXPECT_EQ(FindServiceProcess(), 1u);
    reg::Key key;
    ASSERT_EQ(reg::Key::Create(reg::RootKey::kLocalMachine,
                               "System\\CurrentControlSet\\Services\\nfxsvc\\Parameters",
                               reg::Access::kReadWrite, key),
              0u);
    EXPECT_TRUE(ServiceLink::IsServiceActive());
    EXPECT_EQ(FindServiceProcess(), 1u);
    EXPECT_TRUE(prompter_.boxes.empty());
    EXPECT_EQ(StartService(prompter_, folder_), 0u);  // already running
    EXPECT_EQ(FindServiceProcess(), 1u);
    EXPECT_EQ(StopService(), 0u);
    EXPECT_EQ(FindServiceProcess(), 0u);
}

// Each state root is a machine of its own: a service program of another root is not ours to
// find or to wait for.
TEST_F(ServiceControlTest, ServiceProgramsOfAnotherStateRootAreNotCounted) {
    std::filesystem::copy_file("/bin/sleep", folder_ + "nfxsvc");
    const auto start = [&](const std::string& root) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("NFX_STATE_ROOT", root.c_str(), 1);
            ::execl((folder_ + "nfxsvc").c_str(), "nfxsvc", "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    const std::uint32_t before = FindServiceProcess();
    const pid_t other = start(root_.path() + "/other");
    const pid_t ours = start(root_.path() + "/");
    ASSERT_GT(other, 0);
    ASSERT_GT(ours, 0);
    // The children show the program's name once they have exec'd.
    bool seen = false;
    for (int i = 0; i < 500 && !seen; ++i) {
        seen = FindServiceProcess() == before + 1;
        if (!seen) ::usleep(10'000);
    }
    EXPECT_TRUE(seen);
    ::kill(ours, SIGKILL);
    ::waitpid(ours, nullptr, 0);
    EXPECT_EQ(FindServiceProcess(), before);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
}

TEST_F(ServiceControlTest, Win9xFailuresAreShown) {
    EXPECT_EQ(StartService(prompter_, ""), 1u);
    EXPECT_EQ(StartService(prompter_, folder_), 1u);  // no program there
    ASSERT_EQ(prompter_.boxes.size(), 2u);
    EXPECT_EQ(prompter_.boxes[0],
              "Service: Unable to find the service program.\r Configuration information is "
              "corrupted.");
    EXPECT_EQ(prompter_.boxes[1],
              "Service: Error starting service [The specified file was not found.]");
}

}  // namespace
}  // namespace nfx::console
