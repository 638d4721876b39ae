#include "drivers/vxd/host/tap.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "drivers/vxd/host/netns.h"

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
    int fd = -1;
    const bool made = RunInNetns(
        netns,
        [&](std::string* message) {
            fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
            ifreq request{};
            request.ifr_flags = IFF_TAP | IFF_NO_PI;
            std::snprintf(request.ifr_name, IFNAMSIZ, "%s", name.c_str());
            if (fd < 0 || ioctl(fd, TUNSETIFF, &request) != 0) {
                *message = "cannot create TAP " + name + ": " + std::strerror(errno);
                return false;
            }
            if (!PinMtu(request.ifr_name)) {
                *message = "cannot set the MTU of TAP " + name + ": " + std::strerror(errno);
                return false;
            }
            return true;
        },
        error);
    if (!made) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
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

std::size_t TapDevice::ReadBurst(std::size_t limit, const OnFrame& on_frame) {
    buffer_.resize(65536 + 14);  // as Read: an oversize frame arrives whole
    std::size_t count = 0;
    while (count < limit) {
        const ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n <= 0) break;
        ++count;
        on_frame(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)),
                 FrameOffload{}, ReceivedAt{0});
    }
    return count;
}

bool TapDevice::Write(std::span<const std::uint8_t> frame) {
    if (write(fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) return true;
    ++write_drops_;
    return false;
}

}  // namespace nfx::vxd
