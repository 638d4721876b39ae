#include "platform/net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace nfx::net {
namespace {

static_assert(sizeof(nlmsghdr) == 16 && offsetof(nlmsghdr, nlmsg_type) == 4);
static_assert(sizeof(inet_diag_msg) == 72 && offsetof(inet_diag_msg, id) == 4 &&
              offsetof(inet_diag_msg, idiag_uid) == 64 &&
              offsetof(inet_diag_msg, idiag_inode) == 68 &&
              offsetof(inet_diag_msg, id) + offsetof(inet_diag_sockid, idiag_cookie) == 44);
static_assert(sizeof(inet_diag_req_v2) == 56);
static_assert(std::is_trivially_copyable_v<inet_diag_msg>);

constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
// One datagram of a dump: the kernel fills at most a page-sized buffer's worth per read, and more
// than 32 KiB never; a larger one comes truncated (MSG_TRUNC tells) and is refused.
constexpr std::size_t kDatagramSize = 32768;
// A dump that does not end is cut off: 1 << 20 sockets is beyond any table we show.
constexpr std::size_t kMaxSockets = std::size_t{1} << 20;

std::uint16_t Port(std::uint16_t network_order) { return ntohs(network_order); }

}  // namespace

namespace {

// Reads the netlink messages of one datagram of an inet_diag dump, handing each record to `take`.
template <typename Take>
DiagParse ParseDiagMessages(std::span<const std::uint8_t> datagram, const Take& take) {
    // Each message is at least a header long, so the datagram's length bounds the loop.
    while (datagram.size() >= kHeaderSize) {
        nlmsghdr header;
        std::memcpy(&header, datagram.data(), kHeaderSize);
        if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > datagram.size()) {
            return DiagParse::kError;
        }
        const std::span<const std::uint8_t> payload =
            datagram.subspan(kHeaderSize, header.nlmsg_len - kHeaderSize);
        if (header.nlmsg_type == NLMSG_DONE) return DiagParse::kDone;
        if (header.nlmsg_type == NLMSG_ERROR) return DiagParse::kError;
        if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            if (payload.size() < sizeof(inet_diag_msg)) return DiagParse::kError;
            inet_diag_msg message;
            std::memcpy(&message, payload.data(), sizeof message);
            take(message);
        }
        // Messages start on 4-byte boundaries; the last one's padding may be missing.
        const std::size_t aligned = NLMSG_ALIGN(std::size_t{header.nlmsg_len});
        datagram = datagram.subspan(aligned < datagram.size() ? aligned : datagram.size());
    }
    return datagram.empty() ? DiagParse::kMore : DiagParse::kError;
}

}  // namespace

DiagParse ParseInetDiagDatagram(std::span<const std::uint8_t> datagram,
                                std::vector<TcpSocketEnds>& out) {
    return ParseDiagMessages(datagram, [&](const inet_diag_msg& message) {
        if (message.idiag_family != AF_INET) return;
        TcpSocketEnds ends;
        ends.inode = message.idiag_inode;
        ends.state = message.idiag_state;
        ends.local_address = ntohl(message.id.idiag_src[0]);
        ends.local_port = Port(message.id.idiag_sport);
        ends.remote_address = ntohl(message.id.idiag_dst[0]);
        ends.remote_port = Port(message.id.idiag_dport);
        ends.uid = message.idiag_uid;
        // The cookie's low half first, as the kernel writes it.
        ends.cookie = std::uint64_t{message.id.idiag_cookie[1]} << 32 | message.id.idiag_cookie[0];
        out.push_back(ends);
    });
}

DiagParse ParseInet6DiagDatagram(std::span<const std::uint8_t> datagram,
                                 std::vector<Tcp6Listener>& out) {
    return ParseDiagMessages(datagram, [&](const inet_diag_msg& message) {
        if (message.idiag_family != AF_INET6) return;
        Tcp6Listener listener;
        static_assert(sizeof message.id.idiag_src == sizeof listener.address);
        std::memcpy(listener.address.data(), message.id.idiag_src, listener.address.size());
        listener.port = Port(message.id.idiag_sport);
        listener.uid = message.idiag_uid;
        listener.inode = message.idiag_inode;
        out.push_back(listener);
    });
}

namespace {

// Every socket of `family` and `protocol` in one of `states` (a mask of 1 << TCP state), as
// `parse` reads them.
template <typename Socket>
int DumpFamily(std::uint8_t family, std::uint8_t protocol, std::uint32_t states,
               DiagParse (*parse)(std::span<const std::uint8_t>, std::vector<Socket>&),
               std::vector<Socket>& out) {
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return errno;
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    static_assert(sizeof(Request) == kHeaderSize + sizeof(inet_diag_req_v2));
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.sdiag_family = family;
    request.body.sdiag_protocol = protocol;
    request.body.idiag_states = states;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    std::vector<Socket> sockets;
    std::vector<std::uint8_t> buffer(kDatagramSize);
    int error = 0;
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (static_cast<std::size_t>(n) > buffer.size()) {
            error = EMSGSIZE;
            break;
        }
        const DiagParse parsed = parse(
            std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n)), sockets);
        if (parsed == DiagParse::kDone) break;
        if (parsed == DiagParse::kError || sockets.size() > kMaxSockets || n == 0) {
            error = EPROTO;
            break;
        }
    }
    ::close(fd);
    if (error == 0) out = std::move(sockets);
    return error;
}

// Every IPv4 socket of `protocol` in one of `states`.
int DumpSocketsIn(std::uint8_t protocol, std::uint32_t states, std::vector<TcpSocketEnds>& out) {
    return DumpFamily(AF_INET, protocol, states, &ParseInetDiagDatagram, out);
}

}  // namespace

int DumpTcp6Listeners(std::vector<Tcp6Listener>& out) {
    constexpr std::uint32_t kListen = 10;
    return DumpFamily(AF_INET6, IPPROTO_TCP, 1u << kListen, &ParseInet6DiagDatagram, out);
}

int DumpTcpSockets(std::vector<TcpSocketEnds>& out) { return DumpSocketsIn(IPPROTO_TCP, ~0u, out); }

int DumpSockets(std::uint8_t protocol, std::vector<TcpSocketEnds>& out) {
    return DumpSocketsIn(protocol, ~0u, out);
}

int DumpHeldSockets(std::uint8_t protocol, std::vector<TcpSocketEnds>& out) {
    constexpr std::uint32_t kTimeWait = 6;
    return DumpSocketsIn(protocol, ~(1u << kTimeWait), out);
}

namespace {

// One request (`body`, of `type`), answered with one record (type SOCK_DIAG_BY_FAMILY), handed to
// `take` (the answer's message; false when it holds no single socket of the family asked), or an
// error; SOCK_DESTROY is answered with an error message only (0 on success). Asked through `fd`
// with the sequence number `sequence`: answers to other numbers (an earlier exchange's, left when
// it failed) are passed over.
template <typename Take>
int ExchangeRequest(int fd, std::uint32_t sequence, std::uint16_t type,
                    const inet_diag_req_v2& body, const Take& take) {
    struct Request {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
    request.header.nlmsg_seq = sequence;
    request.body = body;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        return errno;
    }
    std::array<std::uint8_t, 1024> buffer{};
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const auto reply = std::span<const std::uint8_t>(buffer).first(static_cast<std::size_t>(n));
        nlmsghdr header;
        if (reply.size() < kHeaderSize) return EPROTO;
        std::memcpy(&header, reply.data(), kHeaderSize);
        if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > reply.size()) return EPROTO;
        if (header.nlmsg_seq != sequence) continue;
        if (header.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr answer;
            if (header.nlmsg_len - kHeaderSize < sizeof answer) return EPROTO;
            std::memcpy(&answer, reply.data() + kHeaderSize, sizeof answer);
            return -answer.error;  // 0: done (an acknowledgement)
        }
        return take(reply.first(header.nlmsg_len)) ? 0 : EPROTO;
    }
}

// An answer's taker for ExchangeRequest: the one socket `parse` reads from the message, put in
// *found (false where it reads none or several, or found is nullptr).
template <typename Socket>
auto TakeOne(DiagParse (*parse)(std::span<const std::uint8_t>, std::vector<Socket>&),
             Socket* found) {
    return [parse, found](std::span<const std::uint8_t> message) {
        std::vector<Socket> sockets;
        (void)parse(message, sockets);
        if (found == nullptr || sockets.size() != 1) return false;
        *found = sockets.front();
        return true;
    };
}

// One request naming an IPv4 flow's ends (found: the one record of the answer, or nullptr where
// none is read).
int Exchange(int fd, std::uint32_t sequence, std::uint16_t type, std::uint8_t protocol,
             std::uint32_t local_address, std::uint16_t local_port, std::uint32_t remote_address,
             std::uint16_t remote_port, TcpSocketEnds* found) {
    inet_diag_req_v2 body{};
    body.sdiag_family = AF_INET;
    body.sdiag_protocol = protocol;
    body.idiag_states = ~0u;
    // The kernel's UDP lookup of one socket reads the request's source as the packet's source,
    // that is the remote end (its TCP lookup, and every SOCK_DESTROY, read it as the local end).
    const bool swapped = protocol == IPPROTO_UDP && type == SOCK_DIAG_BY_FAMILY;
    body.id.idiag_src[0] = htonl(swapped ? remote_address : local_address);
    body.id.idiag_sport = htons(swapped ? remote_port : local_port);
    body.id.idiag_dst[0] = htonl(swapped ? local_address : remote_address);
    body.id.idiag_dport = htons(swapped ? local_port : remote_port);
    return ExchangeRequest(fd, sequence, type, body, TakeOne(ParseInetDiagDatagram, found));
}

int OpenDiagSocket() { return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// The IPv6 UDP socket a datagram is delivered to (FindUdp6Socket), asked through `fd` (out
// untouched on an error).
int ExchangeUdp6(int fd, std::uint32_t sequence, const std::array<std::uint8_t, 16>& local_address,
                 std::uint16_t local_port, const std::array<std::uint8_t, 16>& remote_address,
                 std::uint16_t remote_port, std::uint32_t device, Inet6Socket& out) {
    inet_diag_req_v2 body{};
    body.sdiag_family = AF_INET6;
    body.sdiag_protocol = IPPROTO_UDP;
    body.idiag_states = ~0u;
    // As for IPv4, the UDP lookup reads the request's source as the packet's (the remote end).
    static_assert(sizeof body.id.idiag_src == 16 && sizeof body.id.idiag_dst == 16);
    std::memcpy(body.id.idiag_src, remote_address.data(), 16);
    body.id.idiag_sport = htons(remote_port);
    std::memcpy(body.id.idiag_dst, local_address.data(), 16);
    body.id.idiag_dport = htons(local_port);
    body.id.idiag_if = device;
    Inet6Socket found;
    const int error = ExchangeRequest(fd, sequence, SOCK_DIAG_BY_FAMILY, body,
                                      TakeOne(ParseInet6DiagDatagram, &found));
    if (error == 0) out = found;
    return error;
}

int ExchangeOne(std::uint16_t type, std::uint8_t protocol, std::uint32_t local_address,
                std::uint16_t local_port, std::uint32_t remote_address, std::uint16_t remote_port,
                TcpSocketEnds* found) {
    const int fd = OpenDiagSocket();
    if (fd < 0) return errno;
    const int error = Exchange(fd, 1, type, protocol, local_address, local_port, remote_address,
                               remote_port, found);
    ::close(fd);
    return error;
}

}  // namespace

SockDiagSocket::~SockDiagSocket() {
    if (fd_ >= 0) ::close(fd_);
}

template <typename Ask>
int SockDiagSocket::Kept(const Ask& ask) {
    if (fd_ < 0 && (fd_ = OpenDiagSocket()) < 0) return errno;
    const int error = ask(fd_, ++sequence_);
    if (error != 0 && error != ENOENT) {
        // The socket itself may be at fault (a lost answer, an overrun): the next call opens
        // another.
        ::close(fd_);
        fd_ = -1;
    }
    return error;
}

int SockDiagSocket::Find(std::uint8_t protocol, std::uint32_t local_address,
                         std::uint16_t local_port, std::uint32_t remote_address,
                         std::uint16_t remote_port, TcpSocketEnds& out) {
    TcpSocketEnds found;
    const int error = Kept([&](int fd, std::uint32_t sequence) {
        return Exchange(fd, sequence, SOCK_DIAG_BY_FAMILY, protocol, local_address, local_port,
                        remote_address, remote_port, &found);
    });
    if (error == 0) out = found;
    return error;
}

int SockDiagSocket::FindUdp6(const std::array<std::uint8_t, 16>& local_address,
                             std::uint16_t local_port,
                             const std::array<std::uint8_t, 16>& remote_address,
                             std::uint16_t remote_port, std::uint32_t device, Inet6Socket& out) {
    return Kept([&](int fd, std::uint32_t sequence) {
        return ExchangeUdp6(fd, sequence, local_address, local_port, remote_address, remote_port,
                            device, out);
    });
}

int FindSocket(std::uint8_t protocol, std::uint32_t local_address, std::uint16_t local_port,
               std::uint32_t remote_address, std::uint16_t remote_port, TcpSocketEnds& out) {
    TcpSocketEnds found;
    const int error = ExchangeOne(SOCK_DIAG_BY_FAMILY, protocol, local_address, local_port,
                                  remote_address, remote_port, &found);
    if (error == 0) out = found;
    return error;
}

int FindUdp6Socket(const std::array<std::uint8_t, 16>& local_address, std::uint16_t local_port,
                   const std::array<std::uint8_t, 16>& remote_address, std::uint16_t remote_port,
                   std::uint32_t device, Inet6Socket& out) {
    const int fd = OpenDiagSocket();
    if (fd < 0) return errno;
    const int error =
        ExchangeUdp6(fd, 1, local_address, local_port, remote_address, remote_port, device, out);
    ::close(fd);
    return error;
}

int DestroySocket(std::uint8_t protocol, std::uint32_t local_address, std::uint16_t local_port,
                  std::uint32_t remote_address, std::uint16_t remote_port) {
    return ExchangeOne(SOCK_DESTROY, protocol, local_address, local_port, remote_address,
                       remote_port, nullptr);
}

int FindTcpSocketByInode(std::uint32_t inode, TcpSocketEnds& out) {
    // Sockets in TIME_WAIT belong to no descriptor (their inode is 0) and are often most of the
    // table; they are left in the kernel.
    constexpr std::uint32_t kTimeWait = 6;
    std::vector<TcpSocketEnds> sockets;
    if (const int error = DumpSocketsIn(IPPROTO_TCP, ~(1u << kTimeWait), sockets); error != 0)
        return error;
    const auto found = std::find_if(sockets.begin(), sockets.end(),
                                    [&](const TcpSocketEnds& s) { return s.inode == inode; });
    if (inode == 0 || found == sockets.end()) return ENOENT;
    out = *found;
    return 0;
}

std::string_view TcpStateName(std::uint8_t state) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "UNKNOWN",   "ESTAB",  "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
        "TIME-WAIT", "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
    return state < kNames.size() ? kNames[state] : kNames[0];
}

}  // namespace nfx::net
