// The work thread's watches of the daemons' sockets: which socket files count as new, and what
// the run folder's watch reports.
#include "service/host/runtime/socket_watch.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/testing/scoped_state_root.h"

namespace nfx::host {
namespace {

// Long enough for the watcher to have reported something (kobj waits scale it).
constexpr std::uint32_t kReportMs = 10000;
// How long a report that should not come is waited for.
constexpr std::uint32_t kQuietMs = 200;

// A listening socket at `path`, made as a daemon makes it (-1 when it could not be).
int BindSocket(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return -1;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(SocketWatch, ARefusedSocketIsGivenAgainOnlyWhileItSettles) {
    struct Case {
        const char* name;
        std::chrono::milliseconds settle;
        bool given_again;
    } const cases[] = {
        {"found just now: its daemon may not listen yet", std::chrono::minutes(1), true},
        {"found longer ago than the settle time", std::chrono::milliseconds(0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::ScopedStateRoot root;
        const std::string path = root.path() + "/daemon.sock";
        SocketWatch watch(c.settle);
        const int first = BindSocket(path);
        ASSERT_GE(first, 0);
        EXPECT_TRUE(watch.TakeNew(path));
        EXPECT_FALSE(watch.given_again());
        EXPECT_EQ(watch.Refused(), c.given_again);
        EXPECT_EQ(watch.TakeNew(path), c.given_again);
        if (c.given_again) {
            EXPECT_TRUE(watch.given_again());
            // Taken up this time: it stays tried.
            EXPECT_FALSE(watch.TakeNew(path));
        }
        // The daemon starts again: a new socket under the same name is new, and its own first try.
        ::close(first);
        ASSERT_EQ(::unlink(path.c_str()), 0);
        const int second = BindSocket(path);
        ASSERT_GE(second, 0);
        EXPECT_TRUE(watch.TakeNew(path));
        EXPECT_FALSE(watch.given_again());
        EXPECT_FALSE(watch.TakeNew(path));
        ::close(second);
    }
}

// A daemon sets its socket's mode after binding it (the hosts bind under a umask, then chmod):
// the watch, woken by the socket's making, may have taken it up before. The same socket is not new
// again then, also when its daemon has ended and left it: the service would connect to a dying
// daemon's listener, which accepts until the process's last descriptor closes.
TEST(SocketWatch, ASocketsModeSetAfterItWasTakenLeavesItTried) {
    platform::ScopedStateRoot root;
    const std::string path = root.path() + "/daemon.sock";
    SocketWatch watch;
    const int listener = BindSocket(path);
    ASSERT_GE(listener, 0);
    EXPECT_TRUE(watch.TakeNew(path));
    // Set until the file's change time moved on from its making (file times follow a coarse
    // clock: a mode set in the same tick leaves it as it was).
    struct stat made {};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (struct stat now = made; now.st_ctim.tv_sec == made.st_ctim.tv_sec &&
                                 now.st_ctim.tv_nsec == made.st_ctim.tv_nsec;) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
    }
    EXPECT_FALSE(watch.TakeNew(path)) << "the same socket, its mode set";
    ::close(listener);
    EXPECT_FALSE(watch.TakeNew(path)) << "the same socket, left by its daemon";
    // The daemon starts again: its socket is new, whatever inode number it was given.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    const int again = BindSocket(path);
    ASSERT_GE(again, 0);
    EXPECT_TRUE(watch.TakeNew(path));
    ::close(again);
}

TEST(SocketWatch, OnlySocketsCount) {
    platform::ScopedStateRoot root;
    const std::string path = root.path() + "/daemon.sock";
    SocketWatch watch;
    EXPECT_FALSE(watch.TakeNew(path));  // nothing there
    { std::ofstream(path) << "x"; }
    EXPECT_FALSE(watch.TakeNew(path));  // a plain file
    EXPECT_FALSE(watch.Refused());      // nothing was given
}

class RunFolderWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = root_.path() + "/run";
        std::filesystem::create_directories(folder_ + "/sub");
        ASSERT_EQ(watch_.Start(folder_, {"daemon.ctl"}), 0);
    }
    void TearDown() override {
        for (const int fd : kept_) ::close(fd);
    }
    bool Reported(std::uint32_t within_ms) { return watch_.event().WaitFor(within_ms); }
    // A descriptor closed at the test's end; -1 stays -1.
    int Keep(int fd) {
        if (fd >= 0) kept_.push_back(fd);
        return fd;
    }

    std::vector<int> kept_;

    platform::ScopedStateRoot root_;
    std::string folder_;
    RunFolderWatch watch_;
};

TEST_F(RunFolderWatchTest, ReportsEachSocketMadeUnderTheWatchedName) {
    EXPECT_FALSE(Reported(0));
    const std::string path = folder_ + "/daemon.ctl";
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("socket " + std::to_string(round));
        const int fd = BindSocket(path);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(Reported(kReportMs));
        ::close(fd);
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    // One made under another name and moved into place.
    const int fd = Keep(BindSocket(folder_ + "/daemon.ctl.new"));
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Reported(kQuietMs));
    ASSERT_EQ(::rename((folder_ + "/daemon.ctl.new").c_str(), path.c_str()), 0);
    EXPECT_TRUE(Reported(kReportMs));
}

TEST_F(RunFolderWatchTest, ReportsNothingElse) {
    struct Case {
        const char* name;
        std::function<bool()> make;
    } const cases[] = {
        {"a socket of another name", [&] { return Keep(BindSocket(folder_ + "/other.ctl")) >= 0; }},
        {"a name that begins with the watched one",
         [&] { return Keep(BindSocket(folder_ + "/daemon.ctl.new")) >= 0; }},
        {"a file of another name", [&] { return std::ofstream(folder_ + "/daemon.txt").good(); }},
        {"the watched name in a subfolder",
         [&] { return Keep(BindSocket(folder_ + "/sub/daemon.ctl")) >= 0; }},
        {"the watched socket removed",
         [&] {
             const int fd = BindSocket(folder_ + "/daemon.ctl");
             if (fd < 0 || !Reported(kReportMs)) return false;  // its making is reported
             ::close(fd);
             return ::unlink((folder_ + "/daemon.ctl").c_str()) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.make());
        EXPECT_FALSE(Reported(kQuietMs));
    }
}

TEST_F(RunFolderWatchTest, ReportsAConnectionsHangUpOnce) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(watch_.WatchHangUp(pair[0]), 0);
    EXPECT_FALSE(Reported(kQuietMs));  // the peer is there
    ::close(pair[1]);
    EXPECT_TRUE(Reported(kReportMs));
    EXPECT_FALSE(Reported(kQuietMs));  // once
    // Watched again (the descriptor is still open): reported at once, it hung up already.
    ASSERT_EQ(watch_.WatchHangUp(pair[0]), 0);
    EXPECT_TRUE(Reported(kReportMs));
    ::close(pair[0]);

    // A connection its owner closes is no longer watched: its peer's end is not reported.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(watch_.WatchHangUp(pair[0]), 0);
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(Reported(kQuietMs));
}

TEST(RunFolderWatch, WatchesNothingUnlessStarted) {
    platform::ScopedStateRoot root;
    RunFolderWatch watch;
    EXPECT_NE(watch.Start(root.path() + "/missing", {"daemon.ctl"}), 0);
    EXPECT_FALSE(watch.running());
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_NE(watch.WatchHangUp(pair[0]), 0);
    ::close(pair[0]);
    ::close(pair[1]);
}

}  // namespace
}  // namespace nfx::host
