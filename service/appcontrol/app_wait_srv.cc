/*
 * Turns the end of a watched process into a call of ApplicationData::ProcessEnded, using two
 * threads. Watch opens a pidfd and files it in watched_; the poller thread sleeps in poll on those
 * descriptors, moves the pids of ended processes to ended_ and sets ended_event_; Run empties that
 * queue and has the application filters applied again when some are marked changed. wake_fd_ gets
 * the poller out of poll when the set has grown or the task stops. Locks are taken in the order
 * repository main lock, running_tasks lock, lock_.
 */
#include "service/appcontrol/app_wait_srv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/trace_log.h"
#include "platform/base/clock.h"
#include "service/appcontrol/app_control_state.h"
#include "service/appcontrol/application_data.h"
#include "service/engine/command_channel.h"

namespace nfx::appcontrol {
AppWaitSrv::AppWaitSrv(engine::StopEvent stop_event, std::function<void()> apply_app_filters)
    : ServiceTask(std::move(stop_event)), apply_app_filters_(std::move(apply_app_filters)) {
    (void)kobj::Event::Create("", false, false, nullptr, ended_event_);
    // Non-blocking, so the read in Poll cannot stall the poller; several writes before that read
    // add up in the counter and cost one wake-up.
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

AppWaitSrv::~AppWaitSrv() {
    {
        // Watch holds this lock for the whole of AddWatch, so once this block is left no AddWatch
        // is running on this object and none can start.
        AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
        std::lock_guard lock(running.lock);
        if (running.wait_srv == this) running.wait_srv = nullptr;
    }
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }
    if (poller_.joinable()) poller_.join();
    for (const auto& [fd, pid] : watched_) close(fd);
    if (wake_fd_ >= 0) close(wake_fd_);
}

void AppWaitSrv::Watch(std::uint32_t pid) {
    AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
    std::lock_guard lock(running.lock);
    if (running.wait_srv) running.wait_srv->AddWatch(pid);
}

void AppWaitSrv::AddWatch(std::uint32_t pid) {
    // A pidfd stands for this very process, so a later process that gets the same number is not
    // mistaken for it. The call fails for pid 0, which is passed over without a trace line.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0) {
        if (pid != 0) {
            common::TraceLog(common::kTraceError,
                             "AppWatcher: Unable to open Handle for PID [%d] [%s]",
                             static_cast<int>(pid), std::strerror(errno));
        }
        return;
    }
    {
        std::lock_guard lock(lock_);
        watched_.emplace(fd, pid);
    }
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
}

std::size_t AppWaitSrv::watched() const {
    std::lock_guard lock(lock_);
    return watched_.size();
}

void AppWaitSrv::Poll() {
    std::vector<pollfd> set;
    while (true) {
        set.clear();
        set.push_back({wake_fd_, POLLIN, 0});
        {
            // The set is a copy, so poll can sleep without lock_ and AddWatch is not held up.
            // While the poller runs, only it closes watched descriptors, so those in the copy stay
            // valid.
            std::lock_guard lock(lock_);
            if (stopping_) return;
            for (const auto& [fd, pid] : watched_) set.push_back({fd, POLLIN, 0});
        }
        if (poll(set.data(), set.size(), -1) < 0) {
            if (errno == EINTR) continue;
            common::TraceLog(common::kTraceError, "AppWather: Closing due to wait failed [%s]",
                             std::strerror(errno));
            return;
        }
        if (set[0].revents) {
            std::uint64_t count = 0;
            (void)!read(wake_fd_, &count, sizeof count);
        }
        bool any = false;
        {
            std::lock_guard lock(lock_);
            for (std::size_t i = 1; i < set.size(); ++i) {
                if (set[i].revents == 0) continue;
                auto it = watched_.find(set[i].fd);
                if (it == watched_.end()) continue;
                ended_.push_back(it->second);
                close(it->first);
                watched_.erase(it);
                any = true;
            }
        }
        if (any) (void)ended_event_.Set();
    }
}

std::uint32_t AppWaitSrv::Run() {
    running_ = true;
    if (!ended_event_.IsValid() || wake_fd_ < 0) {
        common::TraceLog(common::kTraceError,
                         "AppWatcher: Closing due to invalid event handle for new pids");
        return 0;
    }
    {
        AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
        std::lock_guard lock(running.lock);
        running.wait_srv = this;
    }
    poller_ = std::thread([this] { Poll(); });
    common::TraceLog(common::kTraceInformation, "AppWatcher: Successfully initialized");
    while (true) {
        const kobj::WaitResult result =
            kobj::WaitForMultiple({&stop_event(), &ended_event_}, false, platform::kInfinite);
        if (result.status != kobj::WaitStatus::kSignalled) {
            common::TraceLog(common::kTraceError, "AppWather: Closing due to wait failed [%u]",
                             result.error);
            break;
        }
        if (result.index == 0) break;
        std::deque<std::uint32_t> ended;
        {
            std::lock_guard lock(lock_);
            // Taken out in one go so that ProcessEnded runs without lock_: it takes the
            // repository's main lock, under which Watch asks for lock_, and holding lock_ here
            // could deadlock the two threads.
            ended.swap(ended_);
        }
        auto data = ApplicationData::Instance();
        for (std::uint32_t pid : ended) data->ProcessEnded(pid);
        // The queue can be empty: a pid queued between the wake-up and the swap is handled in that
        // round, yet its Set wakes Run once more.
        if (!ended.empty() && data->AppFiltersChanged()) {
            if (apply_app_filters_) {
                apply_app_filters_();
            } else {
                (void)engine::PostConfig(1, engine::kAllInstances, 0,
                                         engine::kCmdApplicationFilters, &stop_event());
            }
        }
    }
    {
        // Unregistered before the descriptors are closed; a Watch after the clear would leave a
        // pidfd that no poller looks at.
        AppControlState::RunningTasks& running = AppControlState::Instance().running_tasks();
        std::lock_guard lock(running.lock);
        if (running.wait_srv == this) running.wait_srv = nullptr;
    }
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    if (poller_.joinable()) poller_.join();
    {
        std::lock_guard lock(lock_);
        for (const auto& [fd, pid] : watched_) close(fd);
        watched_.clear();
    }
    common::TraceLog(common::kTraceInformation, "AppWather: Ended");
    return 1;
}

}  // namespace nfx::appcontrol
