// The recording of sockets' callers: the mountinfo reader over a table of lines, and (root, where
// the kernel takes the program) the callers the kernel's hooks record for connects and datagram
// sends, by the cookie sock_diag reports and the socket's own SO_COOKIE.
#include "platform/net/socket_callers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/sock_diag.h"
#include "platform/net/socket_owner.h"

namespace nfx::net {
namespace {

TEST(Cgroup2MountPoint, Cases) {
    struct Case {
        const char* name;
        std::string text;
        std::string point;
    } const cases[] = {
        {"hybrid: v1 mounts, then the unified one",
         "25 30 0:22 / /sys rw,nosuid - sysfs sysfs rw\n"
         "33 25 0:28 / /sys/fs/cgroup ro shared:9 - tmpfs tmpfs ro,mode=755\n"
         "34 33 0:29 / /sys/fs/cgroup/unified rw shared:10 - cgroup2 cgroup2 rw,nsdelegate\n"
         "35 33 0:30 / /sys/fs/cgroup/cpu rw shared:11 - cgroup cgroup rw,cpu\n",
         "/sys/fs/cgroup/unified"},
        {"unified alone, no optional fields", "34 33 0:29 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw",
         "/sys/fs/cgroup"},
        {"several optional fields", "34 33 0:29 / /cg rw shared:1 master:2 - cgroup2 none rw\n",
         "/cg"},
        {"an escaped space", "34 33 0:29 / /my\\040cgroups rw - cgroup2 cgroup2 rw\n",
         "/my cgroups"},
        {"a cut escape stays as written", "34 33 0:29 / /a\\04 rw - cgroup2 cgroup2 rw\n",
         "/a\\04"},
        {"v1 only", "35 33 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", ""},
        {"cgroup2 as a source, not a type", "35 33 0:30 / /x rw - tmpfs cgroup2 rw\n", ""},
        {"no separator", "34 33 0:29 / /cg rw shared:1 cgroup2 cgroup2 rw\n", ""},
        {"separator last", "34 33 0:29 / /cg rw -\n", ""},
        {"too few fields", "34 33 - cgroup2\n", ""},
        {"a relative point", "34 33 0:29 / cg rw - cgroup2 cgroup2 rw\n", ""},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Cgroup2MountPoint(c.text), c.point);
    }
}

std::uint64_t CookieOf(int fd) {
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    return ::getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &length) == 0 ? cookie : 0;
}

std::uint16_t LocalPort(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Runs `call` in a child process (which then ends) and returns the child's id once it has.
template <typename Call>
pid_t InChild(const Call& call) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(call() ? 0 : 1);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || status != 0) return -1;
    return child;
}

// A socket made by this process and connected by a child it shares it with is recorded as the
// child's; the same socket's later datagram send to an address by this process as this
// process's. sock_diag reports the cookie the socket itself names (SO_COOKIE). A socket no call
// was recorded for has no caller, and once stopped none is told.
TEST(SocketCallersLive, RecordsTheProcessThatConnectsOrSendsBySocketCookie) {
    if (::geteuid() != 0) GTEST_SKIP() << "loading a cgroup BPF program needs root";
    SocketCallers callers;
    if (const std::string failed = callers.Start(); !failed.empty()) GTEST_SKIP() << failed;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = Loopback(0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    const std::uint16_t server_port = LocalPort(listener);

    const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in server = Loopback(server_port);
    const pid_t connector = InChild([&] {
        return ::connect(stream, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0;
    });
    ASSERT_GT(connector, 0);
    TcpSocketEnds found;
    ASSERT_EQ(
        FindSocket(6, INADDR_LOOPBACK, LocalPort(stream), INADDR_LOOPBACK, server_port, found), 0);
    EXPECT_NE(found.cookie, 0u);
    EXPECT_EQ(found.cookie, CookieOf(stream));
    EXPECT_EQ(callers.Caller(found.cookie), connector);

    const int datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(receiver, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    const sockaddr_in peer = Loopback(LocalPort(receiver));
    EXPECT_EQ(callers.Caller(CookieOf(datagram)), std::nullopt);  // nothing sent yet
    const pid_t sender = InChild([&] {
        return ::sendto(datagram, "x", 1, 0, reinterpret_cast<const sockaddr*>(&peer),
                        sizeof peer) == 1;
    });
    ASSERT_GT(sender, 0);
    EXPECT_EQ(callers.Caller(CookieOf(datagram)), sender);
    ASSERT_EQ(::sendto(datagram, "y", 1, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer),
              1);
    EXPECT_EQ(callers.Caller(CookieOf(datagram)), ::getpid());  // the last caller
    TcpSocketEnds udp;
    ASSERT_EQ(FindSocket(17, INADDR_LOOPBACK, LocalPort(datagram), INADDR_LOOPBACK,
                         LocalPort(receiver), udp),
              0);
    EXPECT_EQ(udp.cookie, CookieOf(datagram));

    EXPECT_EQ(callers.Caller(CookieOf(listener)), std::nullopt);
    EXPECT_EQ(callers.Caller(0), std::nullopt);
    callers.Stop();
    EXPECT_EQ(callers.Caller(found.cookie), std::nullopt);
    // Detached, calls go on unrecorded.
    const int after = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(after, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    for (const int fd : {after, receiver, datagram, stream, listener}) ::close(fd);
}

// A process holding a socket among many descriptors tells the descriptor it holds it through,
// read to its last; one that holds it not, nothing.
TEST(SocketCallersLive, AKeptProcessTellsTheDescriptorItHoldsASocketThrough) {
    const int first = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int high = ::fcntl(first, F_DUPFD_CLOEXEC, 900);
    ASSERT_GE(high, 900);
    ::close(first);
    const auto self = KeptProcess::Open(::getpid());
    ASSERT_NE(self, nullptr);
    const std::optional<std::uint32_t> inode = self->DescriptorSocketInode(high);
    ASSERT_TRUE(inode.has_value());
    EXPECT_EQ(self->SocketDescriptor(*inode), high);
    const auto parent = KeptProcess::Open(::getppid());
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->SocketDescriptor(*inode), std::nullopt);
    ::close(high);
    EXPECT_EQ(self->SocketDescriptor(*inode), std::nullopt);
}

}  // namespace
}  // namespace nfx::net
