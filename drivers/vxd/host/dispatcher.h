#pragma once
// The engine's dispatcher thread for live use: an epoll loop over frame sources, a timerfd armed
// for the engine's next timer, and an eventfd for calls posted from other threads. Everything the
// engine does happens on this one thread, one callback at a time.

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "drivers/vxd/host/host.h"

namespace nfx::vxd {

class Dispatcher {
public:
    // The host must outlive the dispatcher; it is switched to the live clock.
    explicit Dispatcher(Host& host);
    ~Dispatcher();  // stops and joins the thread
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Registers a readable fd before Start; on_readable runs on the dispatcher thread.
    void AddSource(int fd, std::function<void()> on_readable);
    // Registers, before Start, a call made after every round of callbacks, before the thread
    // waits again (ports send what the round queued).
    void AddFlush(std::function<void()> flush);
    // Starts the thread. False when epoll, the timerfd or the eventfd cannot be made.
    [[nodiscard]] bool Start();
    // Runs fn on the dispatcher thread and waits for it. Callable from any other thread.
    void Call(const std::function<void()>& fn);

    // After a round with work the thread looks for more without sleeping for this long before
    // it sleeps: under traffic it seldom sleeps, and a frame that comes soon is not delayed by a
    // wake-up (which costs more than the look on a virtual machine). It catches the answer to a
    // frame just sent (the far kernel answers within the send), not the next request of an
    // exchange paced in milliseconds (a ping's, 10 ms on): that one waits for a wake-up whatever
    // the bound short of continuous polling, which would hold a processor while the daemon idles.
    // For kQuiet after it woke from a sleep of kQuiet or more (a lone exchange: its request, the
    // answer, the answer's answer) the thread yields between looks: the client whose frame woke
    // this thread on the client's own processor (the scheduler does that when no processor is
    // idle) waits for that processor with the answer already sent to it, and runs at once instead
    // of after the spin. Under steady traffic the spin does not yield: that would hand the
    // processor to any other waiting thread for a whole time slice while frames wait.
    static constexpr std::chrono::microseconds kSpin{50};
    static constexpr std::chrono::microseconds kQuiet{1000};

private:
    void Loop(std::stop_token stop);
    void ArmTimer();
    void RunPosted();

    Host& host_;
    int epoll_ = -1;
    int timer_ = -1;
    int wake_ = -1;
    // The host time the timerfd is armed for (UINT64_MAX: disarmed; 0: to be armed again).
    std::uint64_t armed_ = 0;
    std::vector<std::pair<int, std::function<void()>>> sources_;
    std::vector<std::function<void()>> flushes_;
    std::mutex posted_mutex_;  // guards posted_
    std::vector<std::function<void()>> posted_;
    std::jthread thread_;
};

}  // namespace nfx::vxd
