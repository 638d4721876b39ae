#include "drivers/vxd/host/tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace nfx::vxd {

std::unique_ptr<TapDevice> TapDevice::Open(const std::string& netns, const std::string& name,
                                           std::string* error) {
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) {
        *error = "cannot enter namespace " + netns + ": " + std::strerror(errno);
    } else {
        fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        ifreq request{};
        request.ifr_flags = IFF_TAP | IFF_NO_PI;
        std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
        if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
            *error = "cannot create TAP " + name + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            fd = -1;
        }
        if (setns(own, CLONE_NEWNET) != 0) std::abort();  // this thread must not stay inside
    }
    if (own >= 0) close(own);
    if (target >= 0) close(target);
    if (fd < 0) return nullptr;
    return std::unique_ptr<TapDevice>(new TapDevice(fd));
}

TapDevice::~TapDevice() { close(fd_); }

std::optional<Frame> TapDevice::Read() {
    Frame frame(2048);
    const ssize_t n = read(fd_, frame.data(), frame.size());
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

bool TapDevice::Write(std::span<const std::uint8_t> frame) {
    return write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

}  // namespace nfx::vxd
