#include "drivers/vxd/host/dispatcher.h"

#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>

namespace nfx::vxd {

Dispatcher::Dispatcher(Host& host) : host_(host) { host_.SetLiveClock(true); }

Dispatcher::~Dispatcher() {
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
        thread_.join();
    }
    for (int fd : {epoll_, timer_, wake_}) {
        if (fd >= 0) close(fd);
    }
}

void Dispatcher::AddSource(int fd, std::function<void()> on_readable) {
    sources_.emplace_back(fd, std::move(on_readable));
}

void Dispatcher::AddFlush(std::function<void()> flush) { flushes_.push_back(std::move(flush)); }

bool Dispatcher::Start() {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || timer_ < 0 || wake_ < 0) return false;
    auto add = [&](int fd, std::uint64_t tag) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        return epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    };
    const std::uint64_t kTimer = std::numeric_limits<std::uint64_t>::max();
    if (!add(timer_, kTimer) || !add(wake_, kTimer - 1)) return false;
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        if (!add(sources_[i].first, i)) return false;
    }
    thread_ = std::jthread([this](std::stop_token stop) {
        (void)pthread_setname_np(pthread_self(), "engine");
        Loop(stop);
    });
    return true;
}

void Dispatcher::Call(const std::function<void()>& fn) {
    std::promise<void> done;
    {
        std::lock_guard lock(posted_mutex_);
        posted_.push_back([&] {
            fn();
            done.set_value();
        });
    }
    const std::uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    done.get_future().wait();
}

void Dispatcher::RunPosted() {
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(posted_mutex_);
        calls.swap(posted_);
    }
    for (auto& call : calls) call();
}

void Dispatcher::ArmTimer() {
    const std::uint64_t delay = host_.NextTimerDelay();
    // Re-armed only when the deadline moved: most rounds leave the engine's timers as they were.
    const std::uint64_t deadline = delay == std::numeric_limits<std::uint64_t>::max()
                                       ? delay
                                       : host_.Now() + std::max<std::uint64_t>(delay, 1);
    if (deadline == armed_) return;
    armed_ = deadline;
    itimerspec due{};
    if (delay != std::numeric_limits<std::uint64_t>::max()) {
        const std::uint64_t ms = delay == 0 ? 1 : delay;
        due.it_value.tv_sec = static_cast<time_t>(ms / 1000);
        due.it_value.tv_nsec = static_cast<long>(ms % 1000 * 1'000'000);
    }
    timerfd_settime(timer_, 0, &due, nullptr);
}

void Dispatcher::Loop(std::stop_token stop) {
    epoll_event events[16];
    bool busy = false;  // the last round had frames (or calls)
    // When the thread last woke from a sleep of kQuiet or more: the rounds up to kQuiet after it
    // are a lone exchange's.
    std::chrono::steady_clock::time_point woke_after_pause{};
    while (!stop.stop_requested()) {
        host_.RunDueTimers();
        for (auto& flush : flushes_) flush();
        ArmTimer();
        int n = 0;
        if (busy) {
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + kSpin;
            const bool lone = start - woke_after_pause < kQuiet;
            for (;;) {
                n = epoll_wait(epoll_, events, 16, 0);
                if (n != 0 || std::chrono::steady_clock::now() >= until) break;
                if (lone) (void)sched_yield();  // see kSpin
            }
        }
        if (n == 0) {
            const auto asleep = std::chrono::steady_clock::now();
            n = epoll_wait(epoll_, events, 16, -1);
            const auto woke = std::chrono::steady_clock::now();
            if (woke - asleep >= kQuiet) woke_after_pause = woke;
        }
        busy = false;
        host_.RunDueTimers();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            std::uint64_t count = 0;
            if (tag == std::numeric_limits<std::uint64_t>::max()) {
                (void)!read(timer_, &count, sizeof count);
                armed_ = 0;  // it expired: armed again whatever the next deadline
            } else if (tag == std::numeric_limits<std::uint64_t>::max() - 1) {
                (void)!read(wake_, &count, sizeof count);
                RunPosted();
                busy = true;
            } else if (tag < sources_.size()) {
                sources_[tag].second();
                busy = true;
            }
        }
    }
    RunPosted();
    for (auto& flush : flushes_) flush();
}

}  // namespace nfx::vxd
