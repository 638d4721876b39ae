#include "platform/nfxsdk/device_protocol.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/little_endian.h"
#include "platform/base/state_root.h"

namespace nfx::nfxsdk::device {
namespace {

using platform::Le32;
using platform::PutLe32;

bool SendWithFd(int socket, const iovec* parts, std::size_t count, int fd) {
    msghdr message{};
    message.msg_iov = const_cast<iovec*>(parts);
    message.msg_iovlen = count;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent >= 0;
}

bool ReadAll(int fd, std::vector<std::uint8_t>& out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool Send(int socket, std::uint8_t header[16], std::size_t size_at,
          std::span<const std::uint8_t> payload, int extra_fd) {
    PutLe32(header + size_at, static_cast<std::uint32_t>(payload.size()));
    if (payload.size() <= kInlineLimit) {
        PutLe32(header + 12, Le32(header + 12) & ~1u);
        const iovec parts[2] = {{header, 16},
                                {const_cast<std::uint8_t*>(payload.data()), payload.size()}};
        return SendWithFd(socket, parts, payload.empty() ? 1 : 2, extra_fd);
    }
    if (extra_fd >= 0) return false;
    const int memfd = ::memfd_create("nfxdrvs-message", MFD_CLOEXEC);
    if (memfd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < payload.size()) {
        const ssize_t n = ::write(memfd, payload.data() + done, payload.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    PutLe32(header + 12, Le32(header + 12) | 1u);
    const iovec part = {header, 16};
    ok = ok && SendWithFd(socket, &part, 1, memfd);
    ::close(memfd);
    return ok;
}

std::optional<Message> Receive(int socket, std::size_t size_at, std::uint32_t max_payload) {
    std::vector<std::uint8_t> data(16 + kInlineLimit);
    iovec part = {data.data(), data.size()};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    int fd = -1;
    bool extra_fds = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received;
            std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof received);
            if (fd < 0) {
                fd = received;
            } else {
                ::close(received);
                extra_fds = true;
            }
        }
    }
    auto fail = [&]() -> std::optional<Message> {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
    };
    if (n < 16 || extra_fds || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) return fail();
    Message out;
    std::memcpy(out.header, data.data(), 16);
    const std::uint32_t size = Le32(out.header + size_at);
    if (size > max_payload) return fail();
    if ((Le32(out.header + 12) & 1u) == 0) {
        if (static_cast<std::size_t>(n) - 16 != size) return fail();
        out.payload.assign(data.begin() + 16, data.begin() + n);
        out.fd = fd;
        return out;
    }
    struct stat st {};
    if (fd < 0 || n != 16 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size < static_cast<off_t>(size)) {
        return fail();
    }
    out.payload.resize(size);
    const bool read = ReadAll(fd, out.payload);
    ::close(fd);
    fd = -1;
    if (!read) return std::nullopt;
    return out;
}

std::string SocketPath() { return platform::CurrentStatePaths().run_dir + "/" + kSocketName; }

}  // namespace nfx::nfxsdk::device
