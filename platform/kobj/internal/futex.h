#pragma once
// Futex primitives of the object layer and the wake-up bus of the multi-object wait fallback.
// Internal to platform/kobj.
//
// Every futex operation here is process-shared (no private flag): the words live in shared
// mappings of the run folder or, for unnamed objects, in ordinary memory, and the robust mutexes
// of the C library are woken by the kernel with shared wake-ups.

#include <sys/stat.h>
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

// The wake-up buses. A multi-object waiter that sleeps on a bus counts itself in waiters and sleeps
// on seq; every change of an object's state bumps seq of the object's bus and wakes it while it has
// waiters. Waits use a bus where the kernel has no futex_waitv, and above a few objects, where one
// word is much cheaper to sleep on than one word per object.
//
// Each run folder has two buses in <run>/kobj, so that nobody can reach a bus that more privileged
// processes depend on unless they could already change the objects on it:
// - "bus": the bus of the objects that belong to the owner of the kobj folder (root on a system)
//   and that nobody else may write but the administrators' group (platform::AdministratorsGroup).
//   It belongs to that owner, mode 0664, that group (0644 where the group cannot be given). A
//   process never makes it in a folder it does not own; root replaces one planted by another
//   user.
// - "bus.users": the bus of every other object, mode 0666 like the objects on it. Processes map it
//   under the fault guard (fault_guard.h).
// A bus that cannot be had (missing, planted, or truncated away under its mapping) is stood in for
// by a page private to the process; such a bus is unreliable, and waits on it re-check their
// objects every 50 ms, as they cannot count on other processes' wake-ups.
struct BusPage {
    std::uint32_t seq;
    std::uint32_t waiters;
};
struct Bus {
    BusPage* page = nullptr;
    bool reliable = false;
};
// The buses of the run folder in force; they stay mapped for the life of the process.
[[nodiscard]] Bus* MainBus();
[[nodiscard]] Bus* UsersBus();
// The bus of a backing file, the same in every process: MainBus when the file belongs to the kobj
// folder's owner and is writable by nobody else but the administrators' group, else UsersBus.
[[nodiscard]] Bus* BusOf(uid_t owner, gid_t group, mode_t mode);
// True when waits on bus must re-check on their own (see above).
[[nodiscard]] bool BusUnreliable(const Bus* bus);
// Called after every state change of an object.
void NotifyBus(Bus* bus);

// Atomic access to a 32-bit word of shared memory (aligned by construction of its record).
inline std::atomic_ref<std::uint32_t> Atomic(std::uint32_t& word) {
    return std::atomic_ref<std::uint32_t>(word);
}

}  // namespace nfx::kobj::internal
