/*
 * Runs command-line splitting and process handling against real children such as sleep, true and
 * sh, and reads /proc to see what the kernel still holds. A handle comes either from a spawn,
 * which makes the test the parent, or from ProcessHandle::Open on a pid; several tests turn on the
 * difference, since a watcher that is not the parent gets no exit code. Long sleeps stand for a
 * process that keeps running until the test kills it, so no test depends on how fast a child
 * finishes.
 */
#include "platform/proc/process.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/testing/scoped_state_root.h"
#include "platform/kobj/testing/child_process.h"

namespace nfx::proc {
namespace {

namespace fs = std::filesystem;

// Bounds the waits that are expected to succeed: a child that never ends fails the test after ten
// seconds instead of hanging the run.
constexpr std::uint32_t kDeadlineMs = 10'000;

// Backslashes count only before a quote, and there in pairs. In a\\\"b the first two give one
// backslash and the third makes the quote literal, so the result is a\"b; with four backslashes,
// two remain and the quote opens a group. A doubled quote inside a group gives one literal quote,
// and in that example the group goes on to the end of the line.
TEST(SplitCommandLine, FollowsTheSystemParsingRules) {
    const struct {
        std::string line;
        std::vector<std::string> arguments;
    } cases[] = {
        // The published examples of the system's parser.
        {R"(p "a b c" d e)", {"p", "a b c", "d", "e"}},
        {R"(p "ab\"c" "\\" d)", {"p", "ab\"c", "\\", "d"}},
        {R"(p a\\\b d"e f"g h)", {"p", R"(a\\\b)", "de fg", "h"}},
        {R"(p a\\\"b c d)", {"p", R"(a\"b)", "c", "d"}},
        {R"(p a\\\\"b c" d e)", {"p", R"(a\\b c)", "d", "e"}},
        {R"(p a"b"" c d)", {"p", "ab\" c d"}},
        // The program: quotes group, backslashes stay, even before a quote.
        {R"("C:\Program Files\x.exe" -v)", {R"(C:\Program Files\x.exe)", "-v"}},
        {R"(C:\dir\"x y"\z.exe a)", {R"(C:\dir\x y\z.exe)", "a"}},
        {"  \tprog\t \targ  ", {"prog", "arg"}},
        {R"(p "" x)", {"p", "", "x"}},
        {R"(p "unclosed tail)", {"p", "unclosed tail"}},
        {"", {}},
        {" \t ", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(SplitCommandLine(c.line), c.arguments);
    }
}

class ProcessTest : public ::testing::Test {
protected:
    // The blanks in the folder name show that the path of a program started from here reaches the
    // system whole, not split into arguments.
    void SetUp() override {
        folder_ = root_.path() + "/dir with blank";
        fs::create_directories(folder_);
    }

    platform::ScopedStateRoot root_;
    std::string folder_;
};

TEST_F(ProcessTest, SpawnFailuresLeaveTheHandleAlone) {
    ProcessHandle process;
    // An empty argument list names no program and is answered like a missing one.
    EXPECT_EQ(SpawnProcess({}, process), platform::kErrorFileNotFound);
    EXPECT_EQ(SpawnProcess({root_.path() + "/missing"}, process), platform::kErrorFileNotFound);
    // Read right after the failed spawn, before another system call can replace it.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(process.IsValid());
    // A handle without a process counts as ended, yet has no exit code, so the two answers must be
    // read together with IsValid.
    EXPECT_TRUE(process.HasEnded());
    EXPECT_EQ(process.ExitCode(), std::nullopt);
    pid_t pid = 0;
    EXPECT_EQ(SpawnDetached({root_.path() + "/missing"}, pid), platform::kErrorFileNotFound);
    EXPECT_EQ(pid, 0);
}

TEST_F(ProcessTest, SpawnAsUserTakesTheIdentityAndNeverSearchesThePath) {
    const std::optional<UserIdentity> self = LookUpUser(::getpwuid(::geteuid())->pw_name);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->uid, ::geteuid());
    EXPECT_FALSE(LookUpUser("no-such-account-here").has_value());
    ProcessHandle process;
    // A bare name is refused here as a bad parameter, while SpawnProcess accepts "sleep" and finds
    // it through the search path.
    EXPECT_EQ(SpawnProcessAs({"sh", "-c", "exit 0"}, *self, process),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(SpawnProcessAs({root_.path() + "/missing"}, *self, process),
              platform::kErrorFileNotFound);
    EXPECT_FALSE(process.IsValid());

    // The child's ids, home and streams; as root, those of "nobody".
    const std::optional<UserIdentity> nobody = LookUpUser("nobody");
    // Only root can switch to another account, so only then does the child run under ids that
    // differ from the test's own; otherwise, or when there is no "nobody", the test's own identity
    // is used.
    const UserIdentity& user = ::geteuid() == 0 && nobody ? *nobody : *self;
    // The child checks itself: the tests are joined by &&, so the shell exits with 0 only when the
    // ids and home match and its standard input is not a terminal.
    const std::string check = "test \"$(id -u)\" = " + std::to_string(user.uid) +
                              " && test \"$(id -g)\" = " + std::to_string(user.gid) +
                              " && test \"$HOME\" = \"" + user.home + "\" && test ! -t 0";
    ASSERT_EQ(SpawnProcessAs({"/bin/sh", "-c", check}, user, process), 0u);
    ASSERT_TRUE(process.WaitFor(kDeadlineMs));
    EXPECT_EQ(process.ExitCode(), std::optional<std::uint32_t>(0u));
}

TEST_F(ProcessTest, WaitTimesOutWhileTheChildRunsAndReportsItsSignal) {
    ProcessHandle child;
    ASSERT_EQ(SpawnProcess({"sleep", "1000"}, child), 0u);
    EXPECT_FALSE(child.WaitFor(20));
    EXPECT_FALSE(child.HasEnded());
    EXPECT_EQ(child.ExitCode(), std::nullopt);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    ASSERT_TRUE(child.WaitFor(platform::kInfinite));
    EXPECT_TRUE(child.HasEnded());
    // A child ended by a signal reports 128 plus the signal's number, as shells do: SIGKILL is 9,
    // so the code is 137.
    EXPECT_EQ(child.ExitCode(), 128u + SIGKILL);
}

TEST_F(ProcessTest, ClosedHandlesLeaveNoZombies) {
    ProcessHandle child;
    ASSERT_EQ(SpawnProcess({"sleep", "1000"}, child), 0u);
    // Kept apart because the handle that knows the pid is replaced below.
    const pid_t pid = child.pid();
    ProcessHandle watcher;
    ASSERT_EQ(ProcessHandle::Open(pid, watcher), 0u);
    EXPECT_EQ(watcher.ExitCode(), std::nullopt);  // not its parent
    child = ProcessHandle();                      // closed while the child runs
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // The watcher sees the end without collecting the child, so the zombie keeps its /proc entry
    // until its parent reaps it.
    ASSERT_TRUE(watcher.WaitFor(kDeadlineMs));
    ASSERT_TRUE(fs::exists("/proc/" + std::to_string(pid)));  // ended, not yet reaped

    ProcessHandle next;
    ASSERT_EQ(SpawnProcess({"true"}, next), 0u);  // reaps the ended child
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    ProcessHandle gone;
    // Once reaped, the pid names no process, and Open refuses it without making the handle valid.
    EXPECT_EQ(ProcessHandle::Open(pid, gone), platform::kErrorInvalidParameter);
    EXPECT_FALSE(gone.IsValid());
    EXPECT_FALSE(IsProcessRunning(pid));
}

TEST_F(ProcessTest, HandlesWaitBesideOtherObjects) {
    // A process that is not our child, held by Open, wakes a wait on several objects when it ends.
    kobj::Event stop;
    ASSERT_EQ(kobj::Event::Create("", true, false, nullptr, stop), platform::kSuccess);
    kobj::testing::ChildProcess child("/bin/sleep", {"1000"});
    ProcessHandle process;
    ASSERT_EQ(ProcessHandle::Open(child.pid(), process), platform::kSuccess);
    EXPECT_EQ(process.pid(), child.pid());
    EXPECT_FALSE(process.HasEnded());
    // A timeout of 0 only polls: neither the event nor the process is signalled yet.
    EXPECT_EQ(kobj::WaitForMultiple({&stop, &process}, false, 0).status,
              kobj::WaitStatus::kTimeout);
    kobj::WaitResult result;
    std::thread waiter([&] {
        result = kobj::WaitForMultiple({&stop, &process}, false, kDeadlineMs);
    });
    // The kill may come before or after the thread starts to wait; both orders give the same
    // result, because an ended process stays signalled.
    child.Kill();
    waiter.join();
    // The result is read only after the join, so the thread's write is complete. Code 1 is the
    // position of the process in the list; 0 would be the event.
    EXPECT_EQ(result.Code(), 1u);
    EXPECT_TRUE(process.HasEnded());
    // Ended is for good: the handle stays signalled.
    EXPECT_TRUE(process.WaitFor(0));

    ProcessHandle moved = std::move(process);
    EXPECT_FALSE(process.IsValid());
    EXPECT_TRUE(moved.HasEnded());
    ProcessHandle none;
    // Zero and negative numbers address groups of processes in calls such as kill, so they are
    // refused as pids.
    EXPECT_EQ(ProcessHandle::Open(0, none), platform::kErrorInvalidParameter);
    EXPECT_EQ(ProcessHandle::Open(-1, none), platform::kErrorInvalidParameter);
    EXPECT_FALSE(IsProcessRunning(0));
    EXPECT_TRUE(IsProcessRunning(::getpid()));
}

TEST_F(ProcessTest, ListsRunningProcessesWithNameAndEnvironment) {
    // The kernel keeps at most 15 characters of the name; the environment is the one the process
    // was started with.
    ::setenv("NFX_LIST_TEST", "a b=c", 1);
    fs::copy_file("/bin/sleep", folder_ + "/sleep-long-program-name");
    ProcessHandle running, zombie;
    ASSERT_EQ(SpawnProcess({folder_ + "/sleep-long-program-name", "1000"}, running), 0u);
    // Both children start while the variable is set and inherit it; it is removed from the test's
    // own environment afterwards, which the last lookups rely on.
    ASSERT_EQ(SpawnProcess({"true"}, zombie), 0u);
    ::unsetenv("NFX_LIST_TEST");
    ASSERT_TRUE(zombie.WaitFor(kDeadlineMs));

    const auto find = [](pid_t pid) -> const RunningProcess* {
        // Static, so that the returned pointer outlives the call. The next call replaces the list
        // and invalidates earlier pointers, so each result must be checked before find runs again.
        static std::vector<RunningProcess> list;
        list = ListRunningProcesses();
        const auto it = std::find_if(list.begin(), list.end(),
                                     [pid](const RunningProcess& p) { return p.pid == pid; });
        return it == list.end() ? nullptr : &*it;
    };
    const RunningProcess* self = find(::getpid());
    ASSERT_NE(self, nullptr);
    // This ties the test to the name of its own executable; at 13 characters it fits the limit
    // whole.
    EXPECT_EQ(self->name, std::string("nfx_proc_test").substr(0, 15));
    const RunningProcess* child = find(running.pid());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->name, "sleep-long-prog");
    // A child that has ended is left out of the list although its handle is still open.
    EXPECT_EQ(find(zombie.pid()), nullptr);

    EXPECT_EQ(ReadProcessEnvironmentVariable(running.pid(), "NFX_LIST_TEST"), "a b=c");
    // The whole name must match, not just its beginning. A variable that is not set reads as an
    // empty string, while a process that cannot be read gives nullopt.
    EXPECT_EQ(ReadProcessEnvironmentVariable(running.pid(), "NFX_LIST_TES"), "");
    EXPECT_EQ(ReadProcessEnvironmentVariable(::getpid(), "NFX_LIST_TEST"), "");
    EXPECT_EQ(ReadProcessEnvironmentVariable(0, "PATH"), std::nullopt);
    ASSERT_EQ(::kill(running.pid(), SIGKILL), 0);
}

}  // namespace
}  // namespace nfx::proc
