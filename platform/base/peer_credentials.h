#pragma once
// Who is on the other side of a connected local (Unix) socket, as the kernel says (SO_PEERCRED),
// never as the peer says. Every door of ours that listens on a local socket asks this before it
// serves a connection: the service control socket, the logon socket, the driver hosts' device
// sockets. Any thread may call.

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <optional>

namespace nfx::platform {

// The peer's process, user and group ids; nullopt when the kernel does not give them whole.
[[nodiscard]] inline std::optional<ucred> PeerCredentials(int fd) {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        size != sizeof credentials) {
        return std::nullopt;
    }
    return credentials;
}

// True when the peer runs as root or as this process's effective user.
[[nodiscard]] inline bool PeerIsRootOrSelf(const ucred& peer) {
    return peer.uid == 0 || peer.uid == ::geteuid();
}

}  // namespace nfx::platform
