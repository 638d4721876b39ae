#pragma once
// Thread priorities as the product names them, on the calling thread only. On Linux a thread's
// priority is its own nice value (setpriority on its thread id); making it higher needs
// CAP_SYS_NICE or an RLIMIT_NICE allowance, so a raise that is not permitted leaves the thread as
// it was. Lowering is always permitted.

namespace nfx::platform {

// The product's priority levels and the nice values that stand for them.
inline constexpr int kThreadPriorityNormal = 0;         // nice 0
inline constexpr int kThreadPriorityAboveNormal = 1;    // nice -5
inline constexpr int kThreadPriorityHighest = 2;        // nice -10
inline constexpr int kThreadPriorityTimeCritical = 15;  // nice -20

// The nice value of a priority level (levels between are rounded down to the nearest named one;
// levels below normal give nice 0 plus 5 per level, at most 19).
[[nodiscard]] int NiceValueOfPriority(int priority);

// Raises the calling thread to at least `priority` for the object's life, when the thread is
// below it and the raise is permitted, and then puts the thread's own nice value back. Construct
// and destroy on the same thread.
class ScopedThreadPriority {
public:
    explicit ScopedThreadPriority(int priority);
    ~ScopedThreadPriority();
    ScopedThreadPriority(const ScopedThreadPriority&) = delete;
    ScopedThreadPriority& operator=(const ScopedThreadPriority&) = delete;

    // True when the thread was raised (and will be restored).
    [[nodiscard]] bool raised() const { return raised_; }

private:
    int old_nice_ = 0;
    bool raised_ = false;
};

// The calling thread's nice value.
[[nodiscard]] int CurrentThreadNiceValue();

// Puts the calling thread at the process's base priority (the main thread's nice value), where a
// new thread starts on the system the product was written for. On Linux a thread inherits the
// nice value of the thread that started it, so a thread started by a raised one calls this first.
// A raise it is not permitted leaves the thread as it was.
void ResetThreadPriorityToProcess();

}  // namespace nfx::platform
