// The /proc socket table reader over a table of rows, and the ping socket of this process found by
// its echo identifier in a network namespace of the test's own.
#include "platform/net/ping_sockets.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace nfx::net {
namespace {

constexpr const char kHeading[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode ref pointer drops             \n";
// A connected ping socket of uid 65534 as the kernel prints it: 10.99.0.1, identifier 0xD66F,
// to 10.99.0.8.
constexpr const char kConnected[] =
    "    8: 0100630A:D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 65534        0 "
    "65683 2 00000000bd3a5764 0         ";

TEST(SocketTableTest, ReadsEachRowAndSkipsWhatIsNotOne) {
    // The initialisers run inode, state, local address and port, remote address and port, uid. The
    // addresses are in host order, so 0100630A in the row must come out as 0x0A630001, which
    // assumes a little-endian machine.
    const TcpSocketEnds connected{65683, 1, 0x0A630001, 0xD66F, 0x0A630008, 0, 65534};
    // Covers the other shape of row: state 7, no addresses, and an identifier with leading zeros
    // (0001).
    const TcpSocketEnds unbound{4242, 7, 0, 0x0001, 0, 0, 0};
    const std::string unbound_row =
        "   12: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        "
        "0 4242 2 0000000000000000 0";
    struct Case {
        const char* name;
        std::string text;
        std::vector<TcpSocketEnds> expected;
    };
    // The later cases each spoil one thing in an otherwise readable row: an X among the digits, 9
    // address digits instead of 8, 5 port digits instead of 4, an inode of 2^32, one above the
    // largest accepted, and a line that stops after the timeout. The short row stands between two
    // good ones to show that reading goes on after a rejected line.
    const std::vector<Case> cases = {
        {"heading only", kHeading, {}},
        {"empty", "", {}},
        {"one row", std::string(kHeading) + kConnected + "\n", {connected}},
        {"no newline at the end", std::string(kHeading) + kConnected, {connected}},
        {"two rows",
         std::string(kHeading) + kConnected + "\n" + unbound_row + "\n",
         {connected, unbound}},
        {"a short row between two",
         std::string(kHeading) + kConnected + "\n    9: 0100630A:D66F\n" + unbound_row,
         {connected, unbound}},
        {"an address not hexadecimal",
         std::string(kHeading) +
             "    8: 0100630X:D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 0 0 "
             "65683 2 0 0",
         {}},
        {"an address too long",
         std::string(kHeading) +
             "    8: 10100630A:D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 0 0 "
             "65683 2 0 0",
         {}},
        {"a port too long",
         std::string(kHeading) +
             "    8: 0100630A:1D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 0 0 "
             "65683 2 0 0",
         {}},
        {"an inode beyond 32 bits",
         std::string(kHeading) +
             "    8: 0100630A:D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 0 0 "
             "4294967296 2 0 0",
         {}},
        {"no inode",
         std::string(kHeading) +
             "    8: 0100630A:D66F 0800630A:0000 01 00000000:00000340 00:00000000 00000000 0 0",
         {}},
    };
    for (const Case& c : cases) {
        std::vector<TcpSocketEnds> read;
        ParseSocketTable(c.text, read);
        // This must stop the test on a mismatch: the loop below indexes expected by the size of
        // read and could run past its end.
        ASSERT_EQ(read.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].inode, c.expected[i].inode) << c.name;
            EXPECT_EQ(read[i].state, c.expected[i].state) << c.name;
            EXPECT_EQ(read[i].local_address, c.expected[i].local_address) << c.name;
            EXPECT_EQ(read[i].local_port, c.expected[i].local_port) << c.name;
            EXPECT_EQ(read[i].remote_address, c.expected[i].remote_address) << c.name;
            EXPECT_EQ(read[i].remote_port, c.expected[i].remote_port) << c.name;
            EXPECT_EQ(read[i].uid, c.expected[i].uid) << c.name;
        }
    }
}

// In a child in a network namespace of its own where ping sockets are open to every group: the
// socket a ping socket's bind took is found by its identifier, with its inode (as /proc/<pid>/fd
// names it) and owner; an identifier nobody holds is not. The child's exit code says which check
// failed.
TEST(PingSocketsLive, APingSocketIsFoundByItsEchoIdentifier) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "skipped: a network namespace of the test's own needs root";
    // unshare changes just the process that calls it, so the work is done in a child and the test
    // runner keeps its own network namespace.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit on every path. A failed ASSERT would merely return from
    // the test body, and a second copy of the runner would carry on with the remaining tests.
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(10);
        // The range belongs to the network namespace, so it is written after unshare; earlier it
        // would have changed the host's setting.
        FILE* range = std::fopen("/proc/sys/net/ipv4/ping_group_range", "we");
        // fputs may only fill the stream's buffer, so a refusal by the kernel can first show when
        // fclose flushes it; both results are checked.
        if (range == nullptr || std::fputs("0 2147483647", range) < 0 || std::fclose(range) != 0) {
            ::_exit(11);
        }
        const int fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
        if (fd < 0) ::_exit(12);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        // The port is still 0, which asks the kernel to choose a free identifier; getsockname then
        // tells which one it took.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) ::_exit(13);
        socklen_t length = sizeof any;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) != 0) ::_exit(14);
        // sin_port is in network order, while FindPingSocket compares host-order numbers.
        const auto identifier = ntohs(any.sin_port);
        struct stat status {};
        if (::fstat(fd, &status) != 0) ::_exit(15);
        TcpSocketEnds found;
        if (FindPingSocket(0x0A000001, identifier, found) != 0) ::_exit(16);
        // fstat on a socket gives the inode number the table prints, which ties the row to this
        // very descriptor. The owner is 0 because the test goes on only as root.
        if (found.inode != status.st_ino || found.uid != 0 || found.local_address != 0) {
            ::_exit(17);
        }
        TcpSocketEnds none;
        // The cast wraps 65535 + 1 to 0. No other process shares this new namespace, so the
        // neighbouring identifier cannot be in use.
        if (FindPingSocket(0, static_cast<std::uint16_t>(identifier + 1), none) != ENOENT) {
            ::_exit(18);
        }
        std::vector<TcpSocketEnds> all;
        // The count of exactly 1 relies on the namespace being new: the socket opened above is the
        // only one in it.
        if (DumpPingSockets(all) != 0 || all.size() != 1) ::_exit(19);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to compare, so that case fails here; otherwise
    // codes 10 to 19 name the step that failed.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nfx::net
