#pragma once
// Joining a service thread that is asked to end: a stopper waits without limit, as the service's
// order of shut-down needs, but says in the service log every 30 s (scaled) that it still waits,
// so that a thread that hangs the stop is seen.

#include <cstdint>
#include <functional>
#include <future>
#include <thread>

namespace nfx::host {

inline constexpr std::uint32_t kJoinReportMs = 30'000;

// Starts body on a new thread into thread and returns once the body has set its begun promise
// (after logging its own start), so that a thread's start is logged before what its starter does
// next. ended becomes ready when body returns. Throws std::system_error when no thread can be
// started (nothing is left running then).
void StartThreadAndWaitBegun(std::function<void(std::promise<void>* begun)> body,
                             std::thread& thread, std::future<void>& ended);

// Waits for ended (set by the thread as its last act), logging under function each 30 s it has
// waited, then joins thread. Nothing when thread is not joinable.
void JoinReporting(std::thread& thread, std::future<void>& ended, const char* function);

}  // namespace nfx::host
