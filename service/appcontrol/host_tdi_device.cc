#include "service/appcontrol/host_tdi_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/state_root.h"

namespace nfx::appcontrol {
namespace {

// A host answers every message at once (only programs' operations wait for verdicts); one that
// does not answer in this time is taken as gone.
constexpr int kAnswerSeconds = 10;
// A host whose queue of connections is full is busy or stuck: the caller is not held longer.
constexpr int kConnectSeconds = 2;

}  // namespace

int HostTdiDevice::Connect(const std::string& socket_path, std::shared_ptr<HostTdiDevice>& out) {
    sockaddr_un address{};
    if (socket_path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const timeval timeout{kAnswerSeconds, 0};
    const timeval connect_timeout{kConnectSeconds, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &connect_timeout, sizeof connect_timeout) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return error;
    }
    out.reset(new HostTdiDevice(fd));
    return 0;
}

HostTdiDevice::~HostTdiDevice() { ::close(fd_); }

bool HostTdiDevice::Control(std::uint32_t code, std::span<std::uint8_t> in_out) {
    return link_.Exchange(code, in_out);
}

bool HostTdiDevice::HostGone() const {
    pollfd watched{fd_, POLLRDHUP, 0};
    if (::poll(&watched, 1, 0) < 0) return false;
    return (watched.revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0;
}

std::string HostTdiControlPath() { return platform::CurrentStatePaths().run_dir + "/nfxtdi.ctl"; }

int RegisterHostTdiDevice(std::shared_ptr<HostTdiDevice>* registered) {
    std::shared_ptr<HostTdiDevice> device;
    if (const int error = HostTdiDevice::Connect(HostTdiControlPath(), device); error != 0) {
        return error;
    }
    if (registered != nullptr) *registered = device;
    RegisterTdiDevice(kTdiDevicePath, device);
    return 0;
}

void UnregisterHostTdiDevice() { RegisterTdiDevice(kTdiDevicePath, nullptr); }

}  // namespace nfx::appcontrol
