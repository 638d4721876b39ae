#pragma once
// Futex primitives of the object layer and the wake-up bus of the multi-object wait fallback.
// Internal to platform/kobj.
//
// Every futex operation here is process-shared (no private flag): the words live in shared
// mappings of the run folder or, for unnamed objects, in ordinary memory, and the robust mutexes
// of the C library are woken by the kernel with shared wake-ups.

#include <time.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

namespace nfx::kobj::internal {

// An absolute CLOCK_MONOTONIC instant; nullopt means no deadline.
using Deadline = std::optional<timespec>;

// The deadline timeout_ms (already scaled) from now; nullopt for the infinite time-out.
[[nodiscard]] Deadline DeadlineAfter(std::uint32_t timeout_ms);
[[nodiscard]] bool DeadlinePassed(const Deadline& deadline);
// The earlier of deadline and now + slice_ms.
[[nodiscard]] Deadline EarlierOf(const Deadline& deadline, std::uint32_t slice_ms);

// Sleeps while *word == expected, until a wake-up or the deadline. Returns 0 when woken, else
// the errno (EAGAIN: the value differed; ETIMEDOUT; EINTR).
int FutexWait(std::uint32_t* word, std::uint32_t expected, const Deadline& deadline);
// Wakes up to count sleepers of word.
void FutexWake(std::uint32_t* word, int count);

struct WaitvEntry {
    std::uint32_t* word;
    std::uint32_t expected;
};
// futex_waitv (Linux 5.16+): sleeps while every word holds its expected value. Returns the index
// of the word that was woken (>= 0), or -errno (-EAGAIN a value differed, -ETIMEDOUT, -EINTR,
// -ENOSYS the kernel refuses the call).
int FutexWaitv(std::span<const WaitvEntry> entries, const Deadline& deadline);

// True when multi-object waits use futex_waitv: the kernel has not refused it and the fallback is
// not forced (SetWaitFallbackForced, or the environment setting NFX_KOBJ_NO_WAITV=1).
[[nodiscard]] bool UseWaitv();
// Records that the kernel refused futex_waitv; later waits use the fallback.
void NoteWaitvRefused();
void ForceWaitFallback(bool forced);

// The wake-up bus of the fallback: one shared page per run folder ("<run>/kobj/bus"), mapped by
// every process that uses objects of that folder. A fallback multi-object waiter counts itself in
// waiters and sleeps on seq; every change of any object's state bumps seq and wakes the bus while
// it has waiters. Each object remembers the bus of the run folder it was made in. When the run
// folder cannot hold the bus, a page private to the process stands in (then only this process's
// objects can be waited on together, which is all a process without the run folder has).
struct BusPage {
    std::uint32_t seq;
    std::uint32_t waiters;
};
// The bus of the run folder in force; the page stays mapped for the life of the process.
[[nodiscard]] BusPage* CurrentBus();
// Called after every state change of an object.
void NotifyBus(BusPage* bus);

// Atomic access to a 32-bit word of shared memory (aligned by construction of its record).
inline std::atomic_ref<std::uint32_t> Atomic(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word);
}

}  // namespace nfx::kobj::internal
