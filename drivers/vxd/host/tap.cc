#include "drivers/vxd/host/tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nfx::vxd {
namespace {

// The interface's MTU is pinned at 1,500 bytes, the longest payload the engine's frame copies
// hold; run inside the TAP's namespace.
bool PinMtu(const char* name) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq request{};
    std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name);
    request.ifr_mtu = 1500;
    const bool ok = ioctl(s, SIOCSIFMTU, &request) == 0;
    close(s);
    return ok;
}

}  // namespace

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
        } else if (!PinMtu(request.ifr_name)) {
            *error = "cannot set the MTU of TAP " + name + ": " + std::strerror(errno);
            close(fd);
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
    // Room for the longest frame a TAP hands out, so that an oversize frame arrives whole (and
    // is dropped whole by the host) instead of cut to a prefix that looks like a frame.
    Frame frame(65536 + 14);
    const ssize_t n = read(fd_, frame.data(), frame.size());
    if (n <= 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(n));
    return frame;
}

bool TapDevice::Write(std::span<const std::uint8_t> frame) {
    return write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

}  // namespace nfx::vxd
