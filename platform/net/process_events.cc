/*
 * Turns the kernel's process connector messages into ProcessEvent values. Open subscribes and
 * stores the descriptor, Read takes one datagram from it, and ParseProcessEventDatagram walks that
 * datagram's netlink messages, unwrapping two headers before AddEvent picks the ids out of the
 * record. The parsing half keeps no state and works on bytes alone; the listener's single piece of
 * state is fd_, where -1 means closed. Read gives EBADF until Open has succeeded.
 */
#include "platform/net/process_events.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace nfx::net {
namespace {

static_assert(sizeof(cn_msg) == 20 && offsetof(cn_msg, len) == 16);
static_assert(offsetof(proc_event, event_data) == 16);
static_assert(std::is_trivially_copyable_v<proc_event>);
constexpr std::size_t kHeaderSize = sizeof(nlmsghdr);
// proc_event's kinds (an enumeration inside the C struct, <linux/cn_proc.h>).
constexpr std::uint32_t kFork = 0x00000001;
constexpr std::uint32_t kExec = 0x00000002;
constexpr std::uint32_t kExit = 0x80000000;
// The part of proc_event every kind of event we read fits in: the header and the exit record.
constexpr std::size_t kEventHead = offsetof(proc_event, event_data);

// Copies the value out because records need not be aligned for T: the first proc_event starts at
// byte 16 + 20 = 36, which is no multiple of 8. Nothing is bounds-checked here, so the caller must
// know that at + sizeof(T) bytes exist.
template <class T>
T Field(std::span<const std::uint8_t> bytes, std::size_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

void AddEvent(std::span<const std::uint8_t> event, std::vector<ProcessEvent>& out) {
    if (event.size() < kEventHead) return;
    const auto what = Field<std::uint32_t>(event, 0);
    const std::span<const std::uint8_t> data = event.subspan(kEventHead);
    // Reads the index-th 4-byte id without a bounds check, so each case tests data.size() first:
    // id(5) needs 24 bytes.
    const auto id = [&](std::size_t index) {
        return static_cast<std::uint32_t>(Field<__kernel_pid_t>(data, index * 4));
    };
    switch (what) {
        // Equal child pid and tgid mark a new process rather than a thread: ids 10, 10, 20, 20
        // give a start of 20 with parent 10, while 10, 10, 21, 20 give nothing.
        case kFork:
            // parent_pid, parent_tgid, child_pid, child_tgid
            if (data.size() >= 16 && id(2) == id(3)) {
                out.push_back({ProcessEvent::Kind::kStart, id(3), id(1)});
            }
            break;
        case kExec:
            if (data.size() >= 8) out.push_back({ProcessEvent::Kind::kImage, id(1), 0});
            break;
        case kExit:
            // process_pid, process_tgid, exit_code, exit_signal, parent_pid, parent_tgid
            if (data.size() >= 24 && id(0) == id(1)) {
                out.push_back({ProcessEvent::Kind::kExit, id(1), id(5)});
            }
            break;
        default:
            break;
    }
}

}  // namespace

bool ParseProcessEventDatagram(std::span<const std::uint8_t> datagram,
                               std::vector<ProcessEvent>& out) {
    // Each message is at least a header long, so the datagram's length bounds the loop.
    while (datagram.size() >= kHeaderSize) {
        const auto header = Field<nlmsghdr>(datagram, 0);
        // A length below the header's would make the subtraction below wrap, and a length of 0
        // would never advance the loop.
        if (header.nlmsg_len < kHeaderSize || header.nlmsg_len > datagram.size()) return false;
        const std::span<const std::uint8_t> payload =
            datagram.subspan(kHeaderSize, header.nlmsg_len - kHeaderSize);
        // The connector sends its events with type NLMSG_DONE, so here that type marks a payload
        // to read and not the end of a dump.
        if (header.nlmsg_type == NLMSG_DONE && payload.size() >= sizeof(cn_msg)) {
            const auto message = Field<cn_msg>(payload, 0);
            const std::span<const std::uint8_t> body = payload.subspan(sizeof(cn_msg));
            // A record claiming more bytes than its message holds is skipped, and the walk goes
            // on; only bad netlink framing returns false.
            if (message.id.idx == CN_IDX_PROC && message.id.val == CN_VAL_PROC &&
                message.len <= body.size()) {
                AddEvent(body.first(message.len), out);
            }
        } else if (header.nlmsg_type == NLMSG_ERROR) {
            return false;
        }
        // Messages start on 4-byte boundaries, so a length of 77 advances by 80. The last
        // message's padding may be absent, hence the clamp to what is left.
        const std::size_t aligned = NLMSG_ALIGN(std::size_t{header.nlmsg_len});
        datagram = datagram.subspan(aligned < datagram.size() ? aligned : datagram.size());
    }
    // Leftover bytes, 1 to 15 of them, are a header cut short; an empty datagram is valid and adds
    // nothing.
    return datagram.empty();
}

ProcessEventListener::~ProcessEventListener() { Close(); }

namespace {

int OpenConnectorSocket() {
    return ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
}

// The socket in the initial network namespace: this thread enters it for the call and comes back.
int OpenInInitialNamespace() {
    // Opened before the move, since this descriptor is the way back. Namespaces belong to threads,
    // so it must be thread-self rather than self.
    const int here = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int initial = ::open("/proc/1/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = -1;
    int error = 0;
    if (here >= 0 && initial >= 0 && ::setns(initial, CLONE_NEWNET) == 0) {
        // A socket stays in the namespace it was created in, so it keeps working there after the
        // thread returns.
        fd = OpenConnectorSocket();
        error = errno;
        if (::setns(here, CLONE_NEWNET) != 0) {
            // This thread could not go back: it must not go on in the wrong namespace.
            std::abort();
        }
    } else {
        // Without both descriptors, or when setns is refused, the socket is opened in the thread's
        // current namespace.
        fd = OpenConnectorSocket();
        error = errno;
    }
    if (here >= 0) ::close(here);
    if (initial >= 0) ::close(initial);
    // The setns and close calls above may have changed errno, and Open reads it when fd is
    // negative.
    errno = error;
    return fd;
}

}  // namespace

int ProcessEventListener::Open() {
    Close();
    const int fd = OpenInInitialNamespace();
    if (fd < 0) return errno;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    // nl_groups is a bit mask; group 1 is bit 0, so the mask equals the group number here.
    address.nl_groups = CN_IDX_PROC;
    // The subscription: a connector message carrying PROC_CN_MCAST_LISTEN.
    std::array<std::uint8_t, kHeaderSize + sizeof(cn_msg) + 4> request{};
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(request.size());
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_pid = static_cast<std::uint32_t>(::getpid());
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = 4;
    const std::uint32_t operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(request.data(), &header, sizeof header);
    std::memcpy(request.data() + kHeaderSize, &message, sizeof message);
    std::memcpy(request.data() + kHeaderSize + sizeof message, &operation, sizeof operation);
    // Binding comes first, so the socket is already in the group when the subscription makes
    // events flow.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    // Stored only once everything has succeeded, so a failed Open leaves fd_ at -1.
    fd_ = fd;
    return 0;
}

int ProcessEventListener::Read(std::vector<ProcessEvent>& out) {
    if (fd_ < 0) return EBADF;
    std::array<std::uint8_t, 8192> buffer{};
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return errno;
    return ParseProcessEventDatagram(std::span(buffer).first(static_cast<std::size_t>(n)), out)
               ? 0
               : EPROTO;
}

void ProcessEventListener::Close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting makes a second Close harmless; the old number may by then belong to another open
    // file.
    fd_ = -1;
}

}  // namespace nfx::net
