#include "platform/net/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
              offsetof(inet_diag_msg, idiag_inode) == 68);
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

DiagParse ParseInetDiagDatagram(std::span<const std::uint8_t> datagram,
                                std::vector<TcpSocketEnds>& out) {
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
            if (message.idiag_family == AF_INET) {
                TcpSocketEnds ends;
                ends.inode = message.idiag_inode;
                ends.state = message.idiag_state;
                ends.local_address = ntohl(message.id.idiag_src[0]);
                ends.local_port = Port(message.id.idiag_sport);
                ends.remote_address = ntohl(message.id.idiag_dst[0]);
                ends.remote_port = Port(message.id.idiag_dport);
                ends.uid = message.idiag_uid;
                out.push_back(ends);
            }
        }
        // Messages start on 4-byte boundaries; the last one's padding may be missing.
        const std::size_t aligned = NLMSG_ALIGN(std::size_t{header.nlmsg_len});
        datagram = datagram.subspan(aligned < datagram.size() ? aligned : datagram.size());
    }
    return datagram.empty() ? DiagParse::kMore : DiagParse::kError;
}

int DumpTcpSockets(std::vector<TcpSocketEnds>& out) {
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
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;  // every state
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    std::vector<TcpSocketEnds> sockets;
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
        const DiagParse parsed =
            ParseInetDiagDatagram(std::span(buffer).first(static_cast<std::size_t>(n)), sockets);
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

std::string_view TcpStateName(std::uint8_t state) {
    static constexpr std::array<std::string_view, 12> kNames = {
        "UNKNOWN",   "ESTAB",  "SYN-SENT",   "SYN-RECV", "FIN-WAIT-1", "FIN-WAIT-2",
        "TIME-WAIT", "UNCONN", "CLOSE-WAIT", "LAST-ACK", "LISTEN",     "CLOSING"};
    return state < kNames.size() ? kNames[state] : kNames[0];
}

}  // namespace nfx::net
