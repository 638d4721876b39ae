#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "platform/base/clock.h"
#include "platform/registry/internal/hive.h"
#include "platform/registry/registry.h"

namespace nfx::reg {

namespace {

using internal::Query;
using platform::kErrorAccessDenied;
using platform::kErrorInvalidHandle;
using platform::kErrorInvalidParameter;
using platform::kErrorKeyDeleted;
using platform::kSuccess;
using platform::kWaitTimeout;

// Reads every queued event; only their arrival matters.
void Drain(int fd) {
    alignas(inotify_event) char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

Status Key::Watch(bool watch_subtree, std::uint32_t filter, ChangeWatch& out) const {
    if (!open_) return kErrorInvalidHandle;
    if (!internal::HasRead(access_)) return kErrorAccessDenied;
    if (hive_ == nullptr) return platform::kErrorNotSupported;  // HKU itself never changes
    if (filter == 0 || (filter & ~(kNotifyName | kNotifyLastSet)) != 0) {
        return kErrorInvalidParameter;
    }
    ChangeWatch watch;
    watch.fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch.fd_ < 0) return platform::LastErrorStatus();
    // The watch is in place before the starting point is read, so no later change is missed.
    if (::inotify_add_watch(watch.fd_, hive_->location().notify_path.c_str(), IN_MODIFY) < 0) {
        return platform::LastErrorStatus();
    }
    watch.hive_ = hive_;
    watch.id_ = id_;
    watch.subtree_ = watch_subtree;
    watch.filter_ = filter;
    const Status s = hive_->Read([&]() -> Status {
        if (!Query(*hive_, "SELECT 1 FROM keys WHERE id = ?1").Bind(id_).Step()) {
            return kErrorKeyDeleted;
        }
        Query q(*hive_, "SELECT change_seq FROM hive");
        watch.seen_ = q.Step() ? q.Int(0) : 0;
        return kSuccess;
    });
    if (s != kSuccess) return s;
    out = std::move(watch);
    return kSuccess;
}

ChangeWatch::ChangeWatch(ChangeWatch&& other) noexcept
    : hive_(std::move(other.hive_)),
      id_(other.id_),
      subtree_(other.subtree_),
      filter_(other.filter_),
      seen_(other.seen_),
      deleted_(other.deleted_),
      fd_(std::exchange(other.fd_, -1)) {}

ChangeWatch& ChangeWatch::operator=(ChangeWatch&& other) noexcept {
    if (this != &other) {
        Close();
        hive_ = std::move(other.hive_);
        id_ = other.id_;
        subtree_ = other.subtree_;
        filter_ = other.filter_;
        seen_ = other.seen_;
        deleted_ = other.deleted_;
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ChangeWatch::~ChangeWatch() { Close(); }

void ChangeWatch::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    hive_.reset();
}

Status ChangeWatch::CheckForChange(bool& changed) {
    return hive_->Read([&]() -> Status {
        Query key(*hive_,
                  "SELECT name_seq, value_seq, tree_name_seq, tree_value_seq FROM keys "
                  "WHERE id = ?1");
        Query hive(*hive_, "SELECT change_seq FROM hive");
        const std::int64_t now = hive.Step() ? hive.Int(0) : 0;
        if (!key.Bind(id_).Step()) {
            changed = true;  // the watched key was deleted
            deleted_ = true;
            return kSuccess;
        }
        std::int64_t last = 0;
        if ((filter_ & kNotifyName) != 0) last = std::max(last, key.Int(subtree_ ? 2 : 0));
        if ((filter_ & kNotifyLastSet) != 0) last = std::max(last, key.Int(subtree_ ? 3 : 1));
        changed = last > seen_;
        seen_ = std::max(seen_, now);
        return kSuccess;
    });
}

Status ChangeWatch::Wait(std::uint32_t timeout_ms) {
    if (fd_ < 0) return kErrorInvalidHandle;
    if (deleted_) return kErrorKeyDeleted;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Drained before the check: a change committed after the check leaves a new event.
        Drain(fd_);
        bool changed = false;
        if (const Status s = CheckForChange(changed); s != kSuccess) return s;
        if (changed) return kSuccess;
        int wait_ms = -1;
        if (timeout_ms != platform::kInfinite) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return kWaitTimeout;
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, wait_ms);
        if (n < 0 && errno != EINTR) return platform::LastErrorStatus();
        if (n == 0) return kWaitTimeout;
    }
}

}  // namespace nfx::reg
