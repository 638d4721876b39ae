/*
 * Keeps one state (awaiting, served or released) under a mutex, with one condition variable for
 * the threads that sleep on it. TakenUp, Released, Lost and Stop change the state and then wake
 * every waiter, which works out its answer afresh from the state and the clock. A grace's end is
 * stored only as the time until_, so waiters must sleep with a deadline to notice it.
 */
#include "drivers/tdi/host/service_gate.h"

#include <algorithm>
#include <utility>

namespace nfx::tdi_host {

ServiceGate::ServiceGate(Clock::duration grace, std::function<void()> on_grace_over)
    : grace_(grace), on_grace_over_(std::move(on_grace_over)), until_(Clock::now() + grace) {}

void ServiceGate::TakenUp(std::uint32_t pid, std::uint64_t link) {
    {
        std::lock_guard lock(lock_);
        state_ = State::kServed;
        owner_ = pid;
        owner_link_ = link;
    }
    changed_.notify_all();
}

void ServiceGate::Released(std::uint32_t pid) {
    {
        std::lock_guard lock(lock_);
        // Once released, the state is no longer kServed, so a Lost that follows for the same
        // process returns false and starts no grace.
        if (state_ != State::kServed || owner_ != pid) return;
        state_ = State::kReleased;
        owner_ = 0;
    }
    changed_.notify_all();
}

bool ServiceGate::Lost(std::uint32_t pid, std::uint64_t link) {
    {
        std::lock_guard lock(lock_);
        if (state_ != State::kServed || owner_ != pid ||
            (link != kAnyLink && link != owner_link_)) {
            return false;
        }
        state_ = State::kAwaiting;
        owner_ = 0;
        until_ = Clock::now() + grace_;
        said_over_ = false;
        ++losses_;
    }
    // A waiter for a change of asking now has a grace's end to wait for.
    changed_.notify_all();
    return true;
}

void ServiceGate::Stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool ServiceGate::HoldingLocked(Clock::time_point now) const {
    return !stopping_ && state_ == State::kAwaiting && now < until_;
}

// Stays true when Lost turns served into awaiting, so a waiter for the end of asking sleeps on
// through the loss.
bool ServiceGate::AskingLocked(Clock::time_point now) const {
    return !stopping_ && (state_ == State::kServed || HoldingLocked(now));
}

std::optional<bool> ServiceGate::AwaitAskingOtherThan(bool asking, Clock::time_point until) {
    std::unique_lock lock(lock_);
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (stopping_) return std::nullopt;
        if (AskingLocked(now) != asking || now >= until) return AskingLocked(now);
        // A grace that ends changes the answer with no call to wake this.
        const bool graced = state_ == State::kAwaiting && now < until_;
        // With until 60 s away and 8 s of grace left, this sleeps 8 s, then the loop finds asking
        // false.
        changed_.wait_until(lock, graced ? std::min(until, until_) : until);
    }
}

ServiceGate::Ticket ServiceGate::Await() {
    std::unique_lock lock(lock_);
    bool waited = false;
    while (HoldingLocked(Clock::now())) {
        waited = true;
        changed_.wait_until(lock, until_);
    }
    // Read under the lock that ended the wait: a ticket of 0 stops matching once a later Lost
    // makes losses_ 1.
    const Ticket ticket{losses_};
    // Of several waiters woken by one grace's end, the first to get the lock sets said_over_ and
    // the rest stay quiet.
    const bool over = waited && !stopping_ && state_ == State::kAwaiting && !said_over_;
    if (over) said_over_ = true;
    lock.unlock();
    if (over && on_grace_over_) on_grace_over_();
    return ticket;
}

bool ServiceGate::LostSince(Ticket ticket) const {
    std::lock_guard lock(lock_);
    return losses_ != ticket.losses;
}

bool ServiceGate::Served() const {
    std::lock_guard lock(lock_);
    return !stopping_ && state_ == State::kServed;
}

bool ServiceGate::Holding() const {
    std::lock_guard lock(lock_);
    return HoldingLocked(Clock::now());
}

}  // namespace nfx::tdi_host
