#include "service/host/runtime/socket_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace nfx::host {
namespace {

// What tells one socket file from the next one made under the same name, which the file system
// may give the old one's inode number: the number and the time the file was made, which is its
// modification time (nothing writes to a socket file). Not its change time: a daemon sets its
// socket's mode right after binding it, when the watch may already have taken the socket up, and
// the socket must not be new again for that. 0: no socket there.
std::uint64_t SocketIdentity(const std::string& path) {
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return 0;
    const std::uint64_t made = static_cast<std::uint64_t>(found.st_mtim.tv_sec) * 1'000'000'000u +
                               static_cast<std::uint64_t>(found.st_mtim.tv_nsec);
    const std::uint64_t identity =
        static_cast<std::uint64_t>(found.st_ino) * 0x9E3779B97F4A7C15u ^ made;
    return identity != 0 ? identity : 1;
}

// What the watcher's epoll entries stand for.
enum Source : std::uint64_t { kWake = 1, kFolder = 2, kConnection = 3 };

}  // namespace

bool SocketWatch::TakeNew(const std::string& path) {
    const std::uint64_t identity = SocketIdentity(path);
    if (identity == 0 || identity == tried_) return false;
    tried_ = identity;
    given_again_ = identity == given_;
    if (!given_again_) {
        given_ = identity;
        given_first_ = std::chrono::steady_clock::now();
    }
    return true;
}

bool SocketWatch::Refused() {
    if (tried_ == 0 || tried_ != given_ ||
        std::chrono::steady_clock::now() - given_first_ >= settle_) {
        return false;
    }
    tried_ = 0;
    return true;
}

void SocketWatch::MarkTried(const std::string& path) {
    if (const std::uint64_t identity = SocketIdentity(path); identity != 0) tried_ = identity;
}

RunFolderWatch::~RunFolderWatch() { Stop(); }

platform::Status RunFolderWatch::Start(const std::string& folder, std::vector<std::string> names) {
    if (running()) return 0;
    if (!event_.IsValid()) {
        if (const platform::Status s = kobj::Event::Create("", false, false, nullptr, event_);
            s != 0) {
            return s;
        }
    }
    names_ = std::move(names);
    const auto failed = [this] {
        const platform::Status status = platform::StatusFromErrno(errno);
        Stop();
        return status;
    };
    inotify_fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_fd_ < 0 || ::inotify_add_watch(inotify_fd_, folder.c_str(),
                                               IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        return failed();
    }
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (wake_fd_ < 0 || epoll_fd_ < 0) return failed();
    epoll_event wake{EPOLLIN, {.u64 = kWake}};
    epoll_event made{EPOLLIN, {.u64 = kFolder}};
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0 ||
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, inotify_fd_, &made) != 0) {
        return failed();
    }
    thread_ = std::thread([this] { Watch(); });
    return 0;
}

void RunFolderWatch::Stop() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    for (int* fd : {&epoll_fd_, &wake_fd_, &inotify_fd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

platform::Status RunFolderWatch::WatchHangUp(int descriptor) {
    if (!running()) return platform::kErrorInvalidHandle;
    // One report: the entry stays, disarmed, until the descriptor is closed, which removes it.
    epoll_event hang_up{EPOLLRDHUP | EPOLLONESHOT, {.u64 = kConnection}};
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, descriptor, &hang_up) == 0) return 0;
    if (errno == EEXIST && ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, descriptor, &hang_up) == 0) {
        return 0;
    }
    return platform::StatusFromErrno(errno);
}

void RunFolderWatch::Watch() {
    // A few at a time: the folder and the wake have one entry each, and a connection hung up
    // reports once.
    constexpr int kReadyAtOnce = 8;
    for (;;) {
        epoll_event ready[kReadyAtOnce];
        const int count = ::epoll_wait(epoll_fd_, ready, kReadyAtOnce, -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bool report = false;
        for (int i = 0; i < count; ++i) {
            switch (ready[i].data.u64) {
                case kWake:
                    return;
                case kFolder:
                    report = DrainFolder() || report;
                    break;
                default:
                    report = true;
                    break;
            }
        }
        if (report) (void)event_.Set();
    }
}

bool RunFolderWatch::DrainFolder() {
    bool made = false;
    alignas(inotify_event) std::uint8_t buffer[4096];
    for (;;) {
        const ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
        if (got <= 0) return made;  // drained (EAGAIN), or the watch is gone
        std::span<const std::uint8_t> left(buffer, static_cast<std::size_t>(got));
        while (left.size() >= sizeof(inotify_event)) {
            inotify_event header;
            std::memcpy(&header, left.data(), sizeof header);
            left = left.subspan(sizeof header);
            if (header.len > left.size()) break;
            const std::span<const std::uint8_t> field = left.first(header.len);
            left = left.subspan(header.len);
            if ((header.mask & IN_Q_OVERFLOW) != 0) made = true;
            // The name is padded with zeros to the record's length.
            const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
            const std::string name(field.begin(), end);
            if (!name.empty() && std::find(names_.begin(), names_.end(), name) != names_.end()) {
                made = true;
            }
        }
    }
}

}  // namespace nfx::host
