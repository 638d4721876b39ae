#pragma once
// Whether a user's new outbound flow may go to the driver now, or waits for a service.
//
// The driver lets every call go on while no service has its queue open. That is what a service
// that stopped cleanly leaves (it closed the queue, which released its held calls), and it
// stays so. But a host that no service has taken up yet since it started, and a host whose
// service ended without closing the queue (a crash, a SIGKILL), would so let every new flow go
// unasked until a service (re)started and took it up. Such flows wait here instead, until a
// service opens the queue, or until the grace has passed since the host's start or the loss:
// then no service is coming soon, and they go on as the driver lets them (unasked).
//
// The grace (kGrace) covers what systemd takes to bring a crashed service back (RestartSec=2 in
// nfxsvc.service) plus the service's own start up to its take-up of the host (0.3-0.4 s measured
// on a loaded machine, more when its stores are read cold at boot), with room to spare. At boot
// the service is ordered after the host, so the same bound covers the host's start.
//
// A flow that was in the driver when its service was lost was let go by the driver's closing of
// the queue, not by the service: LostSince tells the caller to ask again (the flow waits for the
// next service like a new one).
//
// Threads: any thread may call anything; Await blocks only its caller.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace nfx::tdi_host {

class ServiceGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr Clock::duration kGrace = std::chrono::seconds(8);

    // Holding from now (the host's start) for `grace`. `on_grace_over` is called once per grace
    // that ends with no service (from the Await that sees it end, without the lock).
    explicit ServiceGate(Clock::duration grace = kGrace, std::function<void()> on_grace_over = {});

    // A service opened the driver's queue from process `pid` over its control connection `link`
    // (the host's number for it): waiting flows go to the driver.
    void TakenUp(std::uint32_t pid, std::uint64_t link);
    // Process `pid` closed the queue it had opened: a clean stop. Flows go to the driver, which
    // lets them go unasked.
    void Released(std::uint32_t pid);
    // Process `pid`'s hold of the queue ended without closing it: it ended (`link` kAnyLink), or
    // the connection `link` it opened the queue over did. New flows wait again for the grace.
    // True when so; nothing for another process or connection, or once the queue was closed.
    static constexpr std::uint64_t kAnyLink = 0;
    bool Lost(std::uint32_t pid, std::uint64_t link = kAnyLink);
    // The host stops: nothing waits any more.
    void Stop();

    // Which loss a flow went to the driver after.
    struct Ticket {
        std::uint64_t losses = 0;
    };
    // Waits while no service holds the queue, the last one did not close it cleanly and the
    // grace runs; then the ticket to check the driver's answer with.
    [[nodiscard]] Ticket Await();
    // True when a service was lost since `ticket` was given: an answer the driver gave since may
    // be its closing's, not a service's.
    [[nodiscard]] bool LostSince(Ticket ticket) const;
    // True while Await would wait.
    [[nodiscard]] bool Holding() const;
    // True while a service holds the queue (it asks about new flows).
    [[nodiscard]] bool Served() const;
    // Waits until whether the host holds or asks about a user's new flow (Served or Holding)
    // differs from `asking`, or until `until`; then whether it does. nullopt once stopped.
    [[nodiscard]] std::optional<bool> AwaitAskingOtherThan(bool asking, Clock::time_point until);

private:
    enum class State : std::uint8_t { kAwaiting, kServed, kReleased };
    [[nodiscard]] bool HoldingLocked(Clock::time_point now) const;
    [[nodiscard]] bool AskingLocked(Clock::time_point now) const;

    const Clock::duration grace_;
    const std::function<void()> on_grace_over_;
    mutable std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    State state_ = State::kAwaiting;
    Clock::time_point until_;       // the grace's end, while awaiting
    std::uint32_t owner_ = 0;       // the serving process
    std::uint64_t owner_link_ = 0;  // and its connection
    std::uint64_t losses_ = 0;
    bool said_over_ = false;  // on_grace_over_ called for the current grace
    bool stopping_ = false;
};

}  // namespace nfx::tdi_host
