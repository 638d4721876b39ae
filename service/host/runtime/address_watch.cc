#include "service/host/runtime/address_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace nfx::host {

AddressChangeWatch::~AddressChangeWatch() { Stop(); }

platform::Status AddressChangeWatch::Start() {
    if (running()) return 0;
    if (!event_.IsValid()) {
        if (const platform::Status s = kobj::Event::Create("", false, false, nullptr, event_);
            s != 0) {
            return s;
        }
    }
    if (const platform::Status s = notifier_.Open(); s != 0) return s;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return platform::StatusFromErrno(errno);
    thread_ = std::thread([this] { Watch(); });
    return 0;
}

void AddressChangeWatch::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
    notifier_ = net::AddressChangeNotifier();
}

void AddressChangeWatch::Watch() {
    for (;;) {
        pollfd fds[2] = {{notifier_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLNVAL) != 0) return;
        // An overrun (POLLERR, ENOBUFS) lost changes: the drain counts it as one.
        if (notifier_.Wait(0)) (void)event_.Set();
    }
}

}  // namespace nfx::host
