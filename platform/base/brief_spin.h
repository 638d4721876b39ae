#pragma once
// A short, bounded busy wait for the few points of an exchange where the answer usually comes
// back within microseconds: there, sleeping costs a wake-up of the processor and of the thread
// (on a virtual machine without a cpuidle driver, tens of microseconds each), far more than the
// wait itself. Only ever called right after a request went out or one was served, never by a
// thread with nothing in flight, so an idle process holds no processor.
//
// Threads: any thread; nothing shared.

#include <sched.h>

#include <chrono>

namespace nfx::platform {

// How long a side of an exchange spins before it sleeps.
inline constexpr std::chrono::microseconds kBriefSpin{50};

// Calls ready() until it returns true or `limit` has passed: true when it returned true.
template <class Ready>
[[nodiscard]] bool SpinBriefly(std::chrono::microseconds limit, Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // The peer it waits for is often woken onto this very processor (a socket's wake-up
        // favours the waker's), where a thread of raised priority would keep it from running
        // until the spin ends: the processor is offered to it at each turn.
        ::sched_yield();
    }
}

// Spins up to `limit` for `fd` to become readable (or report an error or hang-up): true when it
// did. The descriptor is not read.
[[nodiscard]] bool SpinUntilReadable(int fd, std::chrono::microseconds limit);

}  // namespace nfx::platform
