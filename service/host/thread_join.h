#pragma once
// Joining a service thread that is asked to end: a stopper waits without limit, as the service's
// order of shut-down needs, but says in the service log every 30 s (scaled) that it still waits,
// so that a thread that hangs the stop is seen.

#include <cstdint>
#include <future>
#include <thread>

namespace nfx::host {

inline constexpr std::uint32_t kJoinReportMs = 30'000;

// Waits for ended (set by the thread as its last act), logging under function each 30 s it has
// waited, then joins thread. Nothing when thread is not joinable.
void JoinReporting(std::thread& thread, std::future<void>& ended, const char* function);

}  // namespace nfx::host
