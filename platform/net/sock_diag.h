#pragma once
// The kernel's table of IPv4 TCP sockets through sock_diag (NETLINK_SOCK_DIAG, inet_diag): each
// socket's local and remote end, TCP state and inode, the inode being what /proc/<pid>/fd/<n>
// names ("socket:[inode]"), so a socket a program holds is found by its descriptor.
//
// Threads: any; each call opens and closes its own netlink socket, except through a
// SockDiagSocket (its owner thread only).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace nfx::net {

// One socket as the kernel reports it. Addresses and ports in host byte order.
struct TcpSocketEnds {
    std::uint32_t inode = 0;
    std::uint8_t state = 0;  // TCP_ESTABLISHED (1) .. TCP_CLOSING (11), as <netinet/tcp.h>
    std::uint32_t local_address = 0;
    std::uint16_t local_port = 0;
    std::uint32_t remote_address = 0;
    std::uint16_t remote_port = 0;
    std::uint32_t uid = 0;
    // The kernel's number for the socket, unique for as long as the machine runs (never given
    // again, unlike an inode); 0 where none was reported.
    std::uint64_t cookie = 0;
};

enum class DiagParse {
    kMore,   // every message read; the dump goes on in the next datagram
    kDone,   // the dump's end (NLMSG_DONE) was read
    kError,  // the kernel answered with an error, or the bytes are not netlink messages
};

// Reads the netlink messages of one datagram of an inet_diag dump and appends the IPv4 sockets
// it reports to out (messages before a malformed one are kept). Each message's length is checked
// against the header and against the bytes left; a message shorter than its record is refused.
[[nodiscard]] DiagParse ParseInetDiagDatagram(std::span<const std::uint8_t> datagram,
                                              std::vector<TcpSocketEnds>& out);

// An IPv6 socket as the kernel reports it: its bound address (all zeros: any) and port (host byte
// order), its owner and inode.
struct Inet6Socket {
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t uid = 0;
    std::uint32_t inode = 0;
};
// A listening IPv6 TCP socket.
using Tcp6Listener = Inet6Socket;

// As ParseInetDiagDatagram, for the IPv6 sockets of the dump (IPv4 ones are passed over).
[[nodiscard]] DiagParse ParseInet6DiagDatagram(std::span<const std::uint8_t> datagram,
                                               std::vector<Tcp6Listener>& out);

// Every listening IPv6 TCP socket of the calling thread's network namespace (those bound to any
// address too): 0, or an errno (out untouched).
[[nodiscard]] int DumpTcp6Listeners(std::vector<Tcp6Listener>& out);

// The local socket of one IPv4 flow, TCP (protocol 6) or UDP (17), found by its ends as the kernel
// matches an arriving packet (a UDP socket bound to no peer matches any remote end): 0, or an
// errno (out untouched): ENOENT when no socket has those ends.
[[nodiscard]] int FindSocket(std::uint8_t protocol, std::uint32_t local_address,
                             std::uint16_t local_port, std::uint32_t remote_address,
                             std::uint16_t remote_port, TcpSocketEnds& out);

// The local IPv6 UDP socket the kernel delivers a datagram from `remote_address`:`remote_port` to
// `local_address`:`local_port` to, having arrived on the device whose index is `device` (0: none
// named, which passes over a socket bound to a device): one bound to that address or to any, or
// connected to that peer. 0, or an errno (out untouched): ENOENT when no socket would take it.
[[nodiscard]] int FindUdp6Socket(const std::array<std::uint8_t, 16>& local_address,
                                 std::uint16_t local_port,
                                 const std::array<std::uint8_t, 16>& remote_address,
                                 std::uint16_t remote_port, std::uint32_t device, Inet6Socket& out);

// A netlink socket kept for one thread's FindSocket and FindUdp6Socket calls, which then open none
// of their own. It
// asks in the network namespace its owner thread was in at its first call, for as long as it
// lives: a thread that may move to another namespace must not keep one.
//
// Threads: its owner thread only.
class SockDiagSocket {
public:
    SockDiagSocket() = default;
    ~SockDiagSocket();
    SockDiagSocket(const SockDiagSocket&) = delete;
    SockDiagSocket& operator=(const SockDiagSocket&) = delete;

    // As FindSocket, through the kept socket (opened at the first call, and again after a
    // failed exchange).
    [[nodiscard]] int Find(std::uint8_t protocol, std::uint32_t local_address,
                           std::uint16_t local_port, std::uint32_t remote_address,
                           std::uint16_t remote_port, TcpSocketEnds& out);
    // As FindUdp6Socket, through the kept socket.
    [[nodiscard]] int FindUdp6(const std::array<std::uint8_t, 16>& local_address,
                               std::uint16_t local_port,
                               const std::array<std::uint8_t, 16>& remote_address,
                               std::uint16_t remote_port, std::uint32_t device, Inet6Socket& out);

private:
    // One exchange `ask(fd, sequence)` through the kept socket, opened first where none is; the
    // socket is closed after an error other than ENOENT.
    template <typename Ask>
    int Kept(const Ask& ask);

    int fd_ = -1;
    std::uint32_t sequence_ = 0;
};

// Ends that socket as `ss -K` does (the kernel's SOCK_DESTROY): a connect() still waiting on it
// fails with ECONNABORTED. 0, or an errno (ENOENT: no such socket; EOPNOTSUPP: the kernel was
// built without it).
[[nodiscard]] int DestroySocket(std::uint8_t protocol, std::uint32_t local_address,
                                std::uint16_t local_port, std::uint32_t remote_address,
                                std::uint16_t remote_port);

// Every IPv4 TCP socket of the machine's network namespace: 0, or an errno (out untouched).
[[nodiscard]] int DumpTcpSockets(std::vector<TcpSocketEnds>& out);
// Every IPv4 socket of `protocol` (6 TCP, 17 UDP) of the namespace, as DumpTcpSockets. A UDP
// socket's state is TCP_ESTABLISHED when it is connected to a peer, else TCP_CLOSE.
[[nodiscard]] int DumpSockets(std::uint8_t protocol, std::vector<TcpSocketEnds>& out);
// As DumpSockets, without the TCP connections in TIME_WAIT (which no process holds, and which a
// busy machine has by the thousand).
[[nodiscard]] int DumpHeldSockets(std::uint8_t protocol, std::vector<TcpSocketEnds>& out);

// The IPv4 TCP socket whose inode is `inode` (as /proc/<pid>/fd names it): 0, or an errno (out
// untouched): ENOENT when the kernel has no such socket (closed, or not IPv4 TCP).
[[nodiscard]] int FindTcpSocketByInode(std::uint32_t inode, TcpSocketEnds& out);

// The state's name as ss prints it ("ESTAB", "LISTEN", ...); "UNKNOWN" for other numbers.
[[nodiscard]] std::string_view TcpStateName(std::uint8_t state);

}  // namespace nfx::net
