/*
 * Hands out eventfds as bare numbers that carry no type, so setting and closing first ask /proc
 * what the descriptor is and return kErrorInvalidHandle for anything but an eventfd. Creation
 * keeps 0 free to mean failure.
 */
#include "platform/kobj/handle_events.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace nfx::kobj {
namespace {

bool IsEventHandle(std::uint32_t handle) {
    // Values above INT_MAX would turn negative when cast to a descriptor.
    if (handle == 0 || handle > 0x7FFFFFFFu) return false;
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    char target[64];
    // readlink adds no terminator, so one byte is kept for it.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::strcmp(target, "anon_inode:[eventfd]") == 0;
}

}  // namespace

std::uint32_t CreateHandleEvent() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd == 0) {  // 0 means "no handle": move it up
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        // A failed duplicate leaves -1 here, which is returned as 0.
        fd = moved;
    }
    return fd < 0 ? 0u : static_cast<std::uint32_t>(fd);
}

platform::Status SetHandleEvent(std::uint32_t handle) {
    if (!IsEventHandle(handle)) return platform::kErrorInvalidHandle;
    const std::uint64_t one = 1;
    // A full counter (2^64 - 2 signals unread) is still signalled: nothing is lost.
    (void)!::write(static_cast<int>(handle), &one, sizeof one);
    return platform::kSuccess;
}

platform::Status CloseHandleEvent(std::uint32_t handle) {
    if (!IsEventHandle(handle)) return platform::kErrorInvalidHandle;
    ::close(static_cast<int>(handle));
    return platform::kSuccess;
}

}  // namespace nfx::kobj
