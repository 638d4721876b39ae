// The inet_diag reply parser over built datagrams, and the dump checked against ss for a listener
// and an established connection of this process.
#include "platform/net/sock_diag.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/socket_owner.h"

namespace nfx::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One netlink message: header (the length given, else the real one) and payload, padded.
Bytes Message(std::uint16_t type, const Bytes& payload, std::size_t length = 0) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(length != 0 ? length : 16 + payload.size());
    header.nlmsg_type = type;
    Bytes bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    return bytes;
}

Bytes DiagRecord(std::uint8_t family, std::uint32_t inode) {
    inet_diag_msg message{};
    message.idiag_family = family;
    message.idiag_state = 1;
    message.id.idiag_sport = htons(8080);
    message.id.idiag_dport = htons(443);
    message.id.idiag_src[0] = htonl(0x0A000005);
    message.id.idiag_dst[0] = htonl(0x5DB8D822);
    message.idiag_inode = inode;
    Bytes bytes(sizeof message);
    std::memcpy(bytes.data(), &message, sizeof message);
    return bytes;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(SockDiagParse, Cases) {
    const Bytes record = DiagRecord(AF_INET, 77);
    const Bytes short_record(record.begin(), record.begin() + 40);
    const struct Case {
        const char* name;
        Bytes datagram;
        DiagParse result;
        std::size_t sockets;
    } cases[] = {
        {"two records, then more to come",
         Join({Message(SOCK_DIAG_BY_FAMILY, record), Message(SOCK_DIAG_BY_FAMILY, record)}),
         DiagParse::kMore, 2},
        {"records, then the end",
         Join({Message(SOCK_DIAG_BY_FAMILY, record), Message(NLMSG_DONE, {0, 0, 0, 0})}),
         DiagParse::kDone, 1},
        {"an IPv6 record is skipped", Message(SOCK_DIAG_BY_FAMILY, DiagRecord(AF_INET6, 5)),
         DiagParse::kMore, 0},
        {"the kernel's error", Message(NLMSG_ERROR, {0xF3, 0xFF, 0xFF, 0xFF}), DiagParse::kError,
         0},
        {"a length below the header", Message(SOCK_DIAG_BY_FAMILY, record, 8), DiagParse::kError,
         0},
        {"a length beyond the bytes", Message(SOCK_DIAG_BY_FAMILY, record, 16 + 72 + 4),
         DiagParse::kError, 0},
        {"a record shorter than its kind", Message(SOCK_DIAG_BY_FAMILY, short_record),
         DiagParse::kError, 0},
        {"a torn header after a record",
         Join({Message(SOCK_DIAG_BY_FAMILY, record), Bytes{16, 0, 0, 0}}), DiagParse::kError, 1},
        {"nothing", {}, DiagParse::kMore, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TcpSocketEnds> sockets;
        EXPECT_EQ(ParseInetDiagDatagram(c.datagram, sockets), c.result);
        ASSERT_EQ(sockets.size(), c.sockets);
        if (!sockets.empty()) {
            EXPECT_EQ(sockets[0].inode, 77u);
            EXPECT_EQ(sockets[0].local_address, 0x0A000005u);
            EXPECT_EQ(sockets[0].local_port, 8080);
            EXPECT_EQ(sockets[0].remote_address, 0x5DB8D822u);
            EXPECT_EQ(sockets[0].remote_port, 443);
            EXPECT_EQ(TcpStateName(sockets[0].state), "ESTAB");
        }
    }
}

std::uint32_t InodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::uint32_t>(st.st_ino) : 0;
}

std::string EndText(std::uint32_t address, std::uint16_t port) {
    in_addr in{htonl(address)};
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &in, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// ss's line for the socket with this inode: "STATE LOCAL PEER" (ss -tnaeH prints ino:N).
std::string SsLine(std::uint32_t inode) {
    std::unique_ptr<FILE, int (*)(FILE*)> ss(::popen("ss -4 -t -n -a -e -H 2>/dev/null", "r"),
                                             ::pclose);
    if (!ss) return {};
    char line[1024];
    const std::string mark = "ino:" + std::to_string(inode) + " ";
    while (std::fgets(line, sizeof line, ss.get()) != nullptr) {
        const std::string text(line);
        if (text.find(mark) == std::string::npos) continue;
        char state[32], recv_q[32], send_q[32], local[80], peer[80];
        if (std::sscanf(line, "%31s %31s %31s %79s %79s", state, recv_q, send_q, local, peer) != 5)
            return {};
        return std::string(state) + " " + local + " " + peer;
    }
    return {};
}

// A stream socket listening on a loopback port the kernel chose; closed with the object.
struct LoopbackListener {
    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
        }
    }
    ~LoopbackListener() {
        if (fd >= 0) ::close(fd);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int Connect(int client) const {
        return ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }

    int fd = -1;
    sockaddr_in address{};
};

// The IPv6 reader takes the IPv6 records of a datagram (address, port, owner, inode) and passes
// the IPv4 ones over, with the framing checks of the IPv4 reader.
TEST(SockDiagParse, Ipv6Cases) {
    Bytes record6 = DiagRecord(AF_INET6, 91);
    inet_diag_msg message;
    std::memcpy(&message, record6.data(), sizeof message);
    const std::uint8_t address[16] = {0xfd, 0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(message.id.idiag_src, address, sizeof address);
    message.idiag_uid = 65534;
    std::memcpy(record6.data(), &message, sizeof message);
    const struct Case {
        const char* name;
        Bytes datagram;
        DiagParse result;
        std::size_t listeners;
    } cases[] = {
        {"an IPv6 record among IPv4 ones",
         Join({Message(SOCK_DIAG_BY_FAMILY, DiagRecord(AF_INET, 7)),
               Message(SOCK_DIAG_BY_FAMILY, record6), Message(NLMSG_DONE, {0, 0, 0, 0})}),
         DiagParse::kDone, 1},
        {"a record cut short",
         Message(SOCK_DIAG_BY_FAMILY, Bytes(record6.begin(), record6.end() - 4)), DiagParse::kError,
         0},
        {"a length beyond the bytes", Message(SOCK_DIAG_BY_FAMILY, record6, 16 + 72 + 4),
         DiagParse::kError, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Tcp6Listener> listeners;
        EXPECT_EQ(ParseInet6DiagDatagram(c.datagram, listeners), c.result);
        ASSERT_EQ(listeners.size(), c.listeners);
        if (!listeners.empty()) {
            EXPECT_TRUE(std::equal(listeners[0].address.begin(), listeners[0].address.end(),
                                   std::begin(address)));
            EXPECT_EQ(listeners[0].port, 8080);
            EXPECT_EQ(listeners[0].uid, 65534u);
            EXPECT_EQ(listeners[0].inode, 91u);
        }
    }
}

// The dump of IPv6 listeners names this process's listeners on ::1 and on any address, with their
// ports and owner, and neither its IPv4 listener nor a connected IPv6 socket.
TEST(SockDiagLive, DumpsIpv6ListenersWithTheirAddressesAndOwners) {
    const auto listen6 = [](const in6_addr& address) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 at{};
        at.sin6_family = AF_INET6;
        at.sin6_addr = address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
            ::listen(fd, 4) != 0) {
            return -1;
        }
        return fd;
    };
    const int loopback = listen6(in6addr_loopback);
    const int any = listen6(in6addr_any);
    if (loopback < 0 || any < 0) GTEST_SKIP() << "no IPv6 here";
    const LoopbackListener ipv4;
    ASSERT_GE(ipv4.fd, 0);
    std::vector<Tcp6Listener> listeners;
    ASSERT_EQ(DumpTcp6Listeners(listeners), 0);
    const auto port_of = [](int fd) {
        sockaddr_in6 at{};
        socklen_t length = sizeof at;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
        return ntohs(at.sin6_port);
    };
    for (const auto& [fd, address] :
         {std::pair{loopback, in6addr_loopback}, std::pair{any, in6addr_any}}) {
        SCOPED_TRACE(fd);
        const auto found = std::ranges::find(listeners, InodeOf(fd), &Tcp6Listener::inode);
        ASSERT_NE(found, listeners.end());
        EXPECT_EQ(found->port, port_of(fd));
        EXPECT_EQ(found->uid, ::geteuid());
        EXPECT_EQ(std::memcmp(found->address.data(), &address, 16), 0);
    }
    EXPECT_EQ(std::ranges::find(listeners, InodeOf(ipv4.fd), &Tcp6Listener::inode),
              listeners.end());
    ::close(loopback);
    ::close(any);
}

TEST(SockDiagLive, AgreesWithSsForAListenerAndAnEstablishedConnection) {
    if (std::system("command -v ss >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "skipped: ss (iproute2) is not installed";
    }
    const LoopbackListener server;
    ASSERT_GE(server.fd, 0);
    const int listener = server.fd;
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(server.Connect(client), 0);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);

    std::vector<TcpSocketEnds> sockets;
    ASSERT_EQ(DumpTcpSockets(sockets), 0);
    for (int fd : {listener, client}) {
        const std::uint32_t inode = InodeOf(fd);
        SCOPED_TRACE(inode);
        const TcpSocketEnds* found = nullptr;
        for (const TcpSocketEnds& s : sockets) {
            if (s.inode == inode) found = &s;
        }
        ASSERT_NE(found, nullptr);
        const std::string peer =
            found->state == 10 ? "0.0.0.0:*" : EndText(found->remote_address, found->remote_port);
        EXPECT_EQ(std::string(TcpStateName(found->state)) + " " +
                      EndText(found->local_address, found->local_port) + " " + peer,
                  SsLine(inode));
    }
    EXPECT_EQ(TcpStateName(5), "FIN-WAIT-2");
    ::close(accepted);
    ::close(client);
}

// A connection's client socket found by its ends (and then its holder, this process, by its
// inode), and ended as ss -K ends it; a flow with no socket is not found.
TEST(SockDiagLive, FindsASocketByItsEndsAndItsOwnerAndEndsIt) {
    const LoopbackListener server;
    ASSERT_GE(server.fd, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(server.Connect(client), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::uint16_t server_port = ntohs(server.address.sin_port);
    const std::uint16_t client_port = ntohs(local.sin_port);

    TcpSocketEnds found;
    ASSERT_EQ(FindSocket(6, INADDR_LOOPBACK, client_port, INADDR_LOOPBACK, server_port, found), 0);
    EXPECT_EQ(found.inode, InodeOf(client));
    EXPECT_EQ(found.state, 1);  // established
    EXPECT_EQ(found.uid, ::geteuid());
    EXPECT_EQ(FindSocketOwner(found.inode), ::getpid());
    const pid_t first[] = {1, ::getpid()};
    int descriptor = -1;
    EXPECT_EQ(FindSocketOwner(found.inode, first, &descriptor), ::getpid());
    EXPECT_EQ(descriptor, client);
    EXPECT_EQ(DescriptorSocketInode(::getpid(), descriptor), found.inode);
    EXPECT_EQ(FindSocketOwner(0xFFFFFFF0u), std::nullopt);
    EXPECT_EQ(ProcessStartTime(::getpid()).has_value(), true);

    TcpSocketEnds untouched;
    untouched.inode = 99;
    EXPECT_EQ(FindSocket(6, INADDR_LOOPBACK, client_port, INADDR_LOOPBACK,
                         static_cast<std::uint16_t>(server_port + 1), untouched),
              ENOENT);
    EXPECT_EQ(untouched.inode, 99u);

    if (::geteuid() != 0) {
        ::close(client);
        GTEST_SKIP() << "ending a socket needs root (CAP_NET_ADMIN)";
    }
    ASSERT_EQ(DestroySocket(6, INADDR_LOOPBACK, client_port, INADDR_LOOPBACK, server_port), 0);
    char byte = 0;
    EXPECT_EQ(::recv(client, &byte, 1, 0), -1);
    EXPECT_EQ(errno, ECONNABORTED);
    ::close(client);
}

// A process holding a great many descriptors (a user's may hold as many as its limit lets it, a
// million on many systems) is read a slice at a time, as every other process is: a holder that
// lists the socket among its first descriptors is found before the rest of that process is read,
// even when that process is looked at first and holds the socket too, past all of them; held by
// that process alone, the socket is found there.
TEST(SockDiagLive, FindsAHolderBeforeReadingAllOfAProcessWithManyDescriptors) {
    const LoopbackListener server;
    ASSERT_GE(server.fd, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(server.Connect(client), 0);
    const std::uint32_t inode = InodeOf(client);
    // As many as the limit lets a process hold (root may raise it), up to 100,000.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 4096) {
        ::close(client);
        GTEST_SKIP() << "too few descriptors allowed (" << limit.rlim_max << ")";
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t hoarder = ::fork();
    ASSERT_GE(hoarder, 0);
    if (hoarder == 0) {
        // The socket only at its last descriptor, after as many of /dev/null as it may hold.
        rlimit raised{100000, std::max<rlim_t>(100000, limit.rlim_max)};
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
            raised = {std::min<rlim_t>(100000, limit.rlim_max), limit.rlim_max};
            if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) ::_exit(1);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        const int last = static_cast<int>(raised.rlim_cur) - 1;
        if (null < 0 || ::dup2(client, last) != last || ::close(client) != 0) ::_exit(1);
        for (int fd = 0; fd < last; ++fd) {
            if (fd != null && fd != ready[1] && ::dup2(null, fd) != fd) ::_exit(1);
        }
        if (::write(ready[1], &last, sizeof last) != sizeof last) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    int last = -1;
    const bool hoarding = ::read(ready[0], &last, sizeof last) == sizeof last;
    ::close(ready[0]);
    if (hoarding) {
        EXPECT_EQ(DescriptorSocketInode(hoarder, last), inode);
        const pid_t first[] = {hoarder};
        int descriptor = -1;
        EXPECT_EQ(FindSocketOwner(inode, first, &descriptor), ::getpid());
        EXPECT_EQ(descriptor, client);
        // Held by that process alone, the socket is found there, past all the others.
        ::close(client);
        descriptor = -1;
        EXPECT_EQ(FindSocketOwner(inode, {}, &descriptor), hoarder);
        EXPECT_EQ(descriptor, last);
    } else {
        ::close(client);
    }
    ::kill(hoarder, SIGKILL);
    int status = 0;
    ::waitpid(hoarder, &status, 0);
    ASSERT_TRUE(hoarding) << "the hoarding child could not set up";
}

// A connection whose side closed first waits in TIME_WAIT, held by no process: the whole dump has
// it, the dump of held sockets does not, while it still has the listener.
TEST(SockDiagLive, TheDumpOfHeldSocketsLeavesTimeWaitOut) {
    const LoopbackListener server;
    ASSERT_GE(server.fd, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(server.Connect(client), 0);
    const int accepted = ::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    const std::uint16_t client_port = ntohs(local.sin_port);
    ::close(client);  // the client's side: FIN_WAIT, then TIME_WAIT once the server closes
    ::close(accepted);
    const auto waiting = [&](const std::vector<TcpSocketEnds>& dump) {
        return std::ranges::any_of(dump, [&](const TcpSocketEnds& s) {
            return s.state == 6 && s.local_port == client_port;
        });
    };
    std::vector<TcpSocketEnds> all, held;
    for (int tries = 0; tries < 200; ++tries) {
        all.clear();
        ASSERT_EQ(DumpSockets(6, all), 0);
        if (waiting(all)) break;
        ::usleep(5000);
    }
    ASSERT_TRUE(waiting(all)) << "no TIME_WAIT entry for port " << client_port;
    ASSERT_EQ(DumpHeldSockets(6, held), 0);
    EXPECT_FALSE(waiting(held));
    EXPECT_TRUE(std::ranges::any_of(
        held, [&](const TcpSocketEnds& s) { return s.inode == InodeOf(server.fd); }));
}

// A program's socket found from its descriptor: the descriptor's inode, and the kernel's ends for
// it once it connected; a socket not yet connected is in none of the kernel's tables, and a
// descriptor that names no socket has no inode.
TEST(SockDiagLive, FindsADescriptorsSocketByItsInode) {
    const LoopbackListener server;
    ASSERT_GE(server.fd, 0);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    const std::optional<std::uint32_t> inode = DescriptorSocketInode(::getpid(), client);
    ASSERT_TRUE(inode.has_value());
    EXPECT_EQ(*inode, InodeOf(client));
    TcpSocketEnds found;
    found.inode = 99;
    EXPECT_EQ(FindTcpSocketByInode(*inode, found), ENOENT) << "not connected yet";
    EXPECT_EQ(found.inode, 99u);

    ASSERT_EQ(server.Connect(client), 0);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length), 0);
    ASSERT_EQ(FindTcpSocketByInode(*inode, found), 0);
    EXPECT_EQ(found.inode, *inode);
    EXPECT_EQ(found.state, 1);  // established
    EXPECT_EQ(found.local_address, INADDR_LOOPBACK);
    EXPECT_EQ(found.local_port, ntohs(local.sin_port));
    EXPECT_EQ(found.remote_address, INADDR_LOOPBACK);
    EXPECT_EQ(found.remote_port, ntohs(server.address.sin_port));

    EXPECT_TRUE(InOwnNetworkNamespace(::getpid()));
    EXPECT_FALSE(InOwnNetworkNamespace(0x3FFFFFFF)) << "no such process";
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    EXPECT_EQ(DescriptorSocketInode(::getpid(), pipe_ends[0]), std::nullopt);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(DescriptorSocketInode(::getpid(), pipe_ends[0]), std::nullopt) << "closed";
    ::close(client);
}

// The socket a packet belongs to, found by the packet's ends as the kernel would deliver it: a
// datagram socket bound to no peer (any remote end), one connected to its peer, and for an
// offer's ends the listener (no connection has those ends yet); each is in the dump of its
// protocol. A kept socket's answers (one socket for every lookup, a failed one among them) are
// the same.
TEST(SockDiagLive, FindsDatagramSocketsAndListenersByAPacketsEnds) {
    const auto bound = [](int type, std::uint32_t at) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(at);
        (void)::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        return fd;
    };
    const auto port_of = [](int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    };
    constexpr std::uint32_t kLoopback2 = 0x7F000002;
    const int unconnected = bound(SOCK_DGRAM, INADDR_ANY);
    const int connected = bound(SOCK_DGRAM, INADDR_LOOPBACK);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(kLoopback2);
    peer.sin_port = htons(9);
    ASSERT_EQ(::connect(connected, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    const int listener = bound(SOCK_STREAM, INADDR_ANY);
    ASSERT_EQ(::listen(listener, 4), 0);

    struct Case {
        const char* name;
        int fd;
        std::uint8_t protocol;
        std::uint16_t remote_port;
        std::uint8_t state;  // 7: a datagram socket, 10: listening
    } const cases[] = {
        {"unbound peer", unconnected, 17, 53, 7},
        {"connected peer", connected, 17, 9, 1},
        {"offer to a listener", listener, 6, 40000, 10},
    };
    SockDiagSocket kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpSocketEnds found;
        ASSERT_EQ(FindSocket(c.protocol, INADDR_LOOPBACK, port_of(c.fd), kLoopback2, c.remote_port,
                             found),
                  0);
        EXPECT_EQ(found.inode, InodeOf(c.fd));
        TcpSocketEnds found_kept;
        ASSERT_EQ(kept.Find(c.protocol, INADDR_LOOPBACK, port_of(c.fd), kLoopback2, c.remote_port,
                            found_kept),
                  0);
        EXPECT_EQ(found_kept.inode, found.inode);
        EXPECT_EQ(found_kept.state, found.state);
        EXPECT_EQ(found.state, c.state);
        std::vector<TcpSocketEnds> dump;
        ASSERT_EQ(DumpSockets(c.protocol, dump), 0);
        EXPECT_TRUE(std::ranges::any_of(
            dump, [&](const TcpSocketEnds& s) { return s.inode == found.inode; }));
    }
    // A connected datagram socket answers no other peer.
    TcpSocketEnds other;
    EXPECT_EQ(FindSocket(17, INADDR_LOOPBACK, port_of(connected), kLoopback2, 10, other), ENOENT);
    EXPECT_EQ(kept.Find(17, INADDR_LOOPBACK, port_of(connected), kLoopback2, 10, other), ENOENT);
    TcpSocketEnds again;
    ASSERT_EQ(kept.Find(17, INADDR_LOOPBACK, port_of(connected), kLoopback2, 9, again), 0);
    EXPECT_EQ(again.inode, InodeOf(connected)) << "after a failed lookup";
    ::close(unconnected);
    ::close(connected);
    ::close(listener);
}

// The IPv6 datagram socket a datagram from [::1]:9 is delivered to, found by its ends: one bound
// to ::1 before one bound to any address on another port, one connected to that peer (and not
// for another peer), and one bound to a device only when the device it arrived on is named; the
// same through a kept socket.
TEST(SockDiagLive, FindsTheIpv6DatagramSocketADatagramIsDeliveredTo) {
    const auto bound = [](const in6_addr& at, const char* device) {
        const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        if (device != nullptr && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device,
                                              static_cast<socklen_t>(std::strlen(device))) != 0) {
            ::close(fd);
            return -1;
        }
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = at;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    const auto port_of = [](int fd) {
        sockaddr_in6 address{};
        socklen_t length = sizeof address;
        (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin6_port);
    };
    std::array<std::uint8_t, 16> loopback{};
    std::memcpy(loopback.data(), &in6addr_loopback, 16);
    const int any = bound(in6addr_any, nullptr);
    const int local = bound(in6addr_loopback, nullptr);
    const int connected = bound(in6addr_loopback, nullptr);
    if (any < 0 || local < 0 || connected < 0) GTEST_SKIP() << "no IPv6 here";
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_addr = in6addr_loopback;
    peer.sin6_port = htons(9);
    ASSERT_EQ(::connect(connected, reinterpret_cast<const sockaddr*>(&peer), sizeof peer), 0);
    const unsigned lo = ::if_nametoindex("lo");
    // Binding to a device needs CAP_NET_RAW.
    const int on_lo = bound(in6addr_loopback, "lo");

    struct Case {
        const char* name;
        int fd;
        std::uint16_t remote_port;
        std::uint32_t device;
        int found;  // 0, or the errno
    } const cases[] = {
        {"bound to any address", any, 9, 0, 0},
        {"bound to the address", local, 9, 0, 0},
        {"the same, the device named", local, 9, lo, 0},
        {"connected to the peer", connected, 9, 0, 0},
        {"connected to another peer", connected, 10, 0, ENOENT},
        {"bound to the device, none named", on_lo, 9, 0, ENOENT},
        {"bound to the device, named", on_lo, 9, lo, 0},
    };
    // Each asked afresh, and through one kept socket (which goes on answering after a miss).
    SockDiagSocket kept;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fd < 0) {
            EXPECT_NE(::geteuid(), 0u) << "root could not bind a socket to lo";
            continue;
        }
        Inet6Socket found;
        ASSERT_EQ(FindUdp6Socket(loopback, port_of(c.fd), loopback, c.remote_port, c.device, found),
                  c.found);
        Inet6Socket found_kept;
        ASSERT_EQ(
            kept.FindUdp6(loopback, port_of(c.fd), loopback, c.remote_port, c.device, found_kept),
            c.found);
        if (c.found != 0) continue;
        EXPECT_EQ(found.inode, InodeOf(c.fd));
        EXPECT_EQ(found.port, port_of(c.fd));
        EXPECT_EQ(found.uid, ::geteuid());
        EXPECT_EQ(found_kept.inode, found.inode);
        EXPECT_EQ(found_kept.port, found.port);
    }
    for (const int fd : {any, local, connected, on_lo}) {
        if (fd >= 0) ::close(fd);
    }
}

// A process's real user and whether it shares the caller's network namespace, as read for each
// call a feeder reports: a child whose real user alone was changed (its effective user stays
// root), and one in a namespace of its own, asked after the caller's namespace was read once.
TEST(SocketOwnerLive, TellsAProcesssRealUserAndWhetherItSharesTheNetworkNamespace) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the children change their user and namespace";
    EXPECT_EQ(ProcessRealUser(::getpid()), ::getuid());
    EXPECT_TRUE(InOwnNetworkNamespace(::getpid()));
    struct Case {
        const char* name;
        int (*change)();
        std::optional<std::uint32_t> user;
        bool same_namespace;
    };
    const Case cases[] = {
        {"real user changed", [] { return ::setresuid(65534, 0, 0); }, 65534, true},
        {"own namespace", [] { return ::unshare(CLONE_NEWNET); }, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const char done = c.change() == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &done, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char done = 0;
        ASSERT_EQ(::read(ready[0], &done, 1), 1);
        ::close(ready[0]);
        EXPECT_EQ(done, 'y');
        EXPECT_EQ(ProcessRealUser(child), c.user);
        EXPECT_EQ(InOwnNetworkNamespace(child), c.same_namespace);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        EXPECT_EQ(ProcessRealUser(child), std::nullopt) << "reaped";
        EXPECT_FALSE(InOwnNetworkNamespace(child)) << "reaped";
    }
}

// A process's kept /proc folder reads what the process is at each read: its user, its name and
// its program changed after the opening are seen, its descriptors still name the socket it holds,
// and once it has been reaped nothing is read through the folder any more; only its start, which
// never changes, is kept once read.
TEST(SocketOwnerLive, AKeptProcessIsReadAfreshAndNamesItsProcessOnly) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: a child changes its user";
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);  // inherited by the child, also by exec
    ASSERT_GE(socket, 0);
    const std::optional<std::uint32_t> inode = DescriptorSocketInode(::getpid(), socket);
    ASSERT_TRUE(inode.has_value());
    const std::optional<std::string> unchanged;  // the name the test's process has
    struct Case {
        const char* name;
        void (*change)(int done);  // in the child; writes 'y' to done once changed
        std::optional<std::string> image;
        std::uint32_t user;
    };
    const Case cases[] = {
        {"real user",
         [](int done) {
             const char answer = ::setresuid(65534, 0, 0) == 0 ? 'y' : 'n';
             (void)!::write(done, &answer, 1);
         },
         unchanged, 65534},
        {"name",
         [](int done) {
             const char answer = ::prctl(PR_SET_NAME, "renamed") == 0 ? 'y' : 'n';
             (void)!::write(done, &answer, 1);
         },
         "renamed", 0},
        {"program",
         [](int done) {
             // The shell answers once it runs, its descriptors (the socket's) kept.
             (void)::dup2(done, 1);
             ::execl("/bin/sh", "sh", "-c", "echo y; exec sleep 100", nullptr);
         },
         "sleep", 0},
    };
    const std::unique_ptr<KeptProcess> self = KeptProcess::Open(::getpid());
    ASSERT_NE(self, nullptr);
    const std::string own_name = self->Image();
    EXPECT_FALSE(own_name.empty());
    EXPECT_EQ(self->RealUser(), ::getuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int go[2], done[2];
        ASSERT_EQ(::pipe(go), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            char byte = 0;
            if (::read(go[0], &byte, 1) == 1) c.change(done[1]);
            ::pause();
            ::_exit(0);
        }
        ::close(go[0]);
        ::close(done[1]);
        const std::unique_ptr<KeptProcess> kept = KeptProcess::Open(child);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->pid(), child);
        EXPECT_EQ(kept->Image(), own_name) << "before the change";
        EXPECT_EQ(kept->RealUser(), 0u) << "before the change";
        const std::optional<std::uint64_t> started = ProcessStartTime(child);
        ASSERT_TRUE(started.has_value());
        EXPECT_EQ(kept->StartTime(), started);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        char answer = 0;
        ASSERT_EQ(::read(done[0], &answer, 1), 1);
        EXPECT_EQ(answer, 'y');
        if (std::string("program") == c.name) {
            // The shell's exec of sleep: its name is the last to change.
            for (int i = 0; i < 5000 && kept->Image() != "sleep"; ++i) ::usleep(1000);
        }
        EXPECT_EQ(kept->Image(), c.image.value_or(own_name));
        EXPECT_EQ(kept->RealUser(), c.user);
        EXPECT_EQ(ProcessStartTime(child), started) << "a process's start never changes";
        EXPECT_EQ(kept->DescriptorSocketInode(socket), inode);
        ::kill(child, SIGKILL);
        ASSERT_EQ(::waitpid(child, nullptr, 0), child);
        ::close(go[1]);
        ::close(done[0]);
        EXPECT_EQ(kept->Image(), "") << "reaped";
        EXPECT_EQ(kept->RealUser(), std::nullopt) << "reaped";
        EXPECT_EQ(kept->DescriptorSocketInode(socket), std::nullopt) << "reaped";
        // The start read while it ran still names it; none is read by its pid any more.
        EXPECT_EQ(kept->StartTime(), started) << "reaped";
        EXPECT_EQ(ProcessStartTime(child), std::nullopt) << "reaped";
    }
    // A process whose start was never read through its kept folder has none once reaped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const std::unique_ptr<KeptProcess> unread = KeptProcess::Open(child);
    ASSERT_NE(unread, nullptr);
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(unread->StartTime(), std::nullopt);
    ::close(socket);
}

}  // namespace
}  // namespace nfx::net
