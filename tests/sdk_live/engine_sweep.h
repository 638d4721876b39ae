#pragma once
// The engine sweeps its connection tables at each five-minute boundary of its clock: closed
// connections leave the live table, and the service's export has filed them in the day's activity
// log first. Live tests that look for a finished download in the export ask whether a sweep may
// have come between.

#include <ctime>

namespace nfx::live_testing {

// Whether a sweep may have come between `from` and `to` (seconds since 1970): the engine's clock
// timer fires a little late on a busy machine, so a boundary a few seconds before `from` counts
// too.
inline bool SweptBetween(std::time_t from, std::time_t to) {
    constexpr std::time_t kSweep = 300, kLate = 5;
    return (from - kLate) / kSweep != to / kSweep;
}

}  // namespace nfx::live_testing
