#include "common/helpers.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"

namespace nfx::common {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDeadlineMs = 10'000;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& content, fs::perms perms) {
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, perms);
}

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.path() + "/dir with blank";
        fs::create_directories(folder_);
        // Records its arguments and whether descriptor 100 reached it, then exits with 3.
        const std::string script =
            "#!/bin/sh\n"
            "out=\"$(dirname \"$0\")/args.txt\"\n"
            ": > \"$out\"\n"
            "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$out\"; done\n"
            "[ -e /proc/$$/fd/100 ] && printf 'inherited' >> \"$out\"\n"
            "exit 3\n";
        WriteFile(folder_ + "/prog.exe", script, fs::perms(0755));
        WriteFile(folder_ + "/tool x", script, fs::perms(0755));
    }

    platform::ScopedStateRoot root_;
    std::string folder_;
};

TEST_F(ProcessTest, StartProgramKeepsBlanksInTheProgramPath) {
    // A descriptor without close-on-exec that the children must not inherit.
    ASSERT_EQ(::dup2(STDERR_FILENO, 100), 100);
    const struct {
        std::string name, command, recorded;
    } cases[] = {
        {"path with a blank, .exe, one argument", folder_ + "/prog.exe first", "[first]"},
        {"arguments split at blanks", "  " + folder_ + "/prog.exe one  two", "[one][two]"},
        {"quoted program, quoted arguments", "\"" + folder_ + "/prog.exe\" \"a b\" c\\\"d",
         "[a b][c\"d]"},
        {"without .exe the whole line is the program", folder_ + "/tool x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(folder_ + "/args.txt");
        std::optional<proc::ProcessHandle> process = StartProgram(c.command);
        ASSERT_TRUE(process.has_value());
        ASSERT_TRUE(process->IsValid()) << std::strerror(errno);
        ASSERT_TRUE(process->WaitFor(kDeadlineMs));
        EXPECT_EQ(process->ExitCode(), 3u);
        EXPECT_EQ(ReadFile(folder_ + "/args.txt"), c.recorded);
    }
    ::close(100);
}

TEST_F(ProcessTest, StartProgramFailures) {
    EXPECT_FALSE(StartProgram("").has_value());
    const struct {
        std::string name, command;
    } cases[] = {
        {"blanks only", "   "},
        {"missing program", root_.path() + "/missing.exe a"},
        {"arguments of a program without .exe belong to its path", folder_ + "/tool x -v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        errno = 0;
        std::optional<proc::ProcessHandle> process = StartProgram(c.command);
        ASSERT_TRUE(process.has_value());
        EXPECT_FALSE(process->IsValid());
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST_F(ProcessTest, HasProcessEnded) {
    proc::ProcessHandle running, zombie, reaped;
    ASSERT_EQ(proc::SpawnProcess({"sleep", "1000"}, running), 0u);
    ASSERT_EQ(proc::SpawnProcess({"true"}, zombie), 0u);
    ASSERT_EQ(proc::SpawnProcess({"true"}, reaped), 0u);
    ASSERT_TRUE(zombie.WaitFor(kDeadlineMs));
    ASSERT_TRUE(reaped.WaitFor(kDeadlineMs));
    ASSERT_TRUE(reaped.ExitCode().has_value());

    std::ifstream pid_max_file("/proc/sys/kernel/pid_max");
    std::uint32_t pid_max = 0;
    pid_max_file >> pid_max;
    ASSERT_GT(pid_max, 0u);

    EXPECT_FALSE(HasProcessEnded(static_cast<std::uint32_t>(::getpid())));
    EXPECT_FALSE(HasProcessEnded(static_cast<std::uint32_t>(running.pid())));
    EXPECT_TRUE(HasProcessEnded(static_cast<std::uint32_t>(zombie.pid())));
    EXPECT_TRUE(HasProcessEnded(static_cast<std::uint32_t>(reaped.pid())));
    EXPECT_TRUE(HasProcessEnded(pid_max));  // ids stay below pid_max
    EXPECT_TRUE(HasProcessEnded(0));
    EXPECT_TRUE(HasProcessEnded(0xFFFFFFFFu));
    ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
}

TEST(HasProcessEnded, ProcessOfAnotherUserIsAlive) {
    // Process 1 belongs to root. An unprivileged caller has no right over it and must still see it
    // running; when the test runs as root, a child that gave up root asks.
    if (::geteuid() != 0) {
        EXPECT_FALSE(HasProcessEnded(1));
        return;
    }
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
            ::setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        ::_exit(HasProcessEnded(1) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported ended; 2: could not drop root";
}

TEST(FormatIPv4Address, FitsOrWritesNothing) {
    const std::uint8_t bytes[4] = {192, 168, 0, 1};
    std::uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof address);
    const struct {
        std::size_t size;
        const char* text;  // nullptr: nothing written
    } cases[] = {
        {16, "192.168.0.1"}, {12, "192.168.0.1"}, {11, nullptr}, {10, nullptr}, {0, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        const char* result = FormatIPv4Address(address, std::span(buffer, c.size));
        if (c.text == nullptr) {
            EXPECT_EQ(result, nullptr);
            EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
        } else {
            EXPECT_EQ(result, buffer);
            EXPECT_STREQ(buffer, c.text);
        }
    }
    char widest[16];
    EXPECT_STREQ(FormatIPv4Address(0xFFFFFFFFu, widest), "255.255.255.255");
}

TEST(DeleteFilesInDirectory, DeletesFilesAndKeepsFolders) {
    const platform::ScopedStateRoot root;
    const std::string folder = root.path() + "/temp/";
    const std::string outside = root.path() + "/outside.txt";
    fs::create_directories(folder + "sub");
    WriteFile(folder + "a.txt", "a", fs::perms(0644));
    WriteFile(folder + "noext", "b", fs::perms(0000));
    WriteFile(folder + "sub/kept.txt", "c", fs::perms(0644));
    WriteFile(outside, "d", fs::perms(0644));
    fs::create_symlink(outside, folder + "link");
    fs::create_directory_symlink(root.path(), folder + "dirlink");

    DeleteFilesInDirectory(folder);

    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        left.push_back(fs::relative(entry.path(), folder).string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"sub", "sub/kept.txt"}));
    EXPECT_TRUE(fs::exists(outside));  // a link goes, its target stays
    EXPECT_TRUE(DirectoryExists(folder));
    EXPECT_FALSE(DirectoryExists(folder + "missing"));
    EXPECT_FALSE(DirectoryExists(outside));
    DeleteFilesInDirectory(folder + "missing/");  // nothing to list, nothing happens
}

TEST(TextHelpers, FindLastCharAndGetFileName) {
    EXPECT_EQ(FindLastChar("a.b.c", '.'), 3u);
    EXPECT_EQ(FindLastChar("abc", '.'), std::nullopt);
    EXPECT_EQ(FindLastChar("", '.'), std::nullopt);
    EXPECT_EQ(GetFileName("/usr/sbin/nfxsvc"), "nfxsvc");
    EXPECT_EQ(GetFileName("nfxsvc"), "nfxsvc");
    EXPECT_EQ(GetFileName("/var/lib/nfx/"), "");
    EXPECT_EQ(GetFileName("/tmp/odd\\name"), "odd\\name");
}

}  // namespace
}  // namespace nfx::common
