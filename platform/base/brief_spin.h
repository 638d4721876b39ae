#pragma once
// A short, bounded busy wait for the few points of an exchange where the answer usually comes
// back within microseconds: there, sleeping costs a wake-up of the processor and of the thread
// (on a virtual machine without a cpuidle driver, tens of microseconds each), far more than the
// wait itself. Only ever called right after a request went out or one was served, never by a
// thread with nothing in flight, so an idle process holds no processor.
//
// A peer that was asleep is woken by the request, and a socket's wake-up tends to put it on the
// waker's processor, where a spinner of higher priority would keep it from running until the
// spin ends: a spin for such a peer offers the processor at each turn (kOfferProcessor). A peer
// known to be running (spinning itself) answers from its own processor (kKeepProcessor).
//
// Threads: any thread; nothing shared.

#include <sched.h>

#include <chrono>

namespace nfx::platform {

// How long a side of an exchange spins before it sleeps.
inline constexpr std::chrono::microseconds kBriefSpin{50};

enum class SpinTurn { kKeepProcessor, kOfferProcessor };

// Calls ready() until it returns true or `limit` has passed: true when it returned true.
template <class Ready>
[[nodiscard]] bool SpinBriefly(std::chrono::microseconds limit, SpinTurn turn, Ready&& ready) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (turn == SpinTurn::kOfferProcessor) {
            (void)::sched_yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

// Spins up to `limit` for `fd` to become readable (or report an error or hang-up): true when it
// did. The descriptor is not read.
[[nodiscard]] bool SpinUntilReadable(int fd, std::chrono::microseconds limit, SpinTurn turn);

}  // namespace nfx::platform
