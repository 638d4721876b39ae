#include "platform/scm/sd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace nfx::scm {

bool NotifySystemd(std::string_view message) {
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (path == nullptr || path[0] == '\0' || message.empty()) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return false;
    std::memcpy(address.sun_path, path, length);
    if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                  reinterpret_cast<const sockaddr*>(&address), size);
    ::close(fd);
    return sent == static_cast<ssize_t>(message.size());
}

std::string NotificationForStatus(const ServiceStatus& status) {
    const std::string extend =
        "EXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{status.wait_hint} * 1000u);
    switch (status.current_state) {
        case kServiceRunning:
            return "READY=1\nSTATUS=Running";
        case kServiceStartPending:
            return status.wait_hint != 0 ? "STATUS=Starting\n" + extend : std::string();
        case kServiceStopPending:
            return "STOPPING=1\nSTATUS=Stopping (checkpoint " + std::to_string(status.checkpoint) +
                   ")" + (status.wait_hint != 0 ? "\n" + extend : std::string());
        case kServiceStopped:
            return "STATUS=Stopped (exit code " + std::to_string(status.win32_exit_code) + ")";
        default:
            return std::string();
    }
}

}  // namespace nfx::scm
