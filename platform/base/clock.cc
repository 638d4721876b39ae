/*
 * Supplies wall-clock time, tick counts, thread ids and scaled timeouts. The free time functions
 * forward to the clock g_clock points at: SystemClock by default, which asks the operating system,
 * or one installed with SetClock, such as ManualClock, which answers from stored values. Thread
 * ids and timeouts do not go through the clock; each has an override of its own.
 */
#include "platform/base/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace nfx::platform {

namespace {

// std::tm counts years from 1900 and months from 0, so March 2024 arrives as 124 and 2; the
// weekday keeps its numbering from Sunday = 0.
SystemTime FromTm(const std::tm& tm, std::uint16_t ms) {
    SystemTime t;
    t.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
    t.month = static_cast<std::uint16_t>(tm.tm_mon + 1);
    t.day_of_week = static_cast<std::uint16_t>(tm.tm_wday);
    t.day = static_cast<std::uint16_t>(tm.tm_mday);
    t.hour = static_cast<std::uint16_t>(tm.tm_hour);
    t.minute = static_cast<std::uint16_t>(tm.tm_min);
    t.second = static_cast<std::uint16_t>(tm.tm_sec);
    t.milliseconds = ms;
    return t;
}

class SystemClock final : public Clock {
public:
    SystemTime LocalTime() override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        ::localtime_r(&ts.tv_sec, &tm);
        return FromTm(tm, static_cast<std::uint16_t>(ts.tv_nsec / 1'000'000));
    }
    SystemTime LocalTimeWithMicroseconds(std::uint16_t& microseconds) override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        ::localtime_r(&ts.tv_sec, &tm);
        // The part below the millisecond, from the same reading as the result: 123'456'789 ns
        // gives 456 here and 123 in the milliseconds field.
        microseconds = static_cast<std::uint16_t>(ts.tv_nsec / 1000 % 1000);
        return FromTm(tm, static_cast<std::uint16_t>(ts.tv_nsec / 1'000'000));
    }
    SystemTime UtcTime() override {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        std::tm tm{};
        ::gmtime_r(&ts.tv_sec, &tm);
        return FromTm(tm, static_cast<std::uint16_t>(ts.tv_nsec / 1'000'000));
    }
    std::int64_t UnixTime() override { return static_cast<std::int64_t>(::time(nullptr)); }
    // Monotonic time, so setting the system's date does not make ticks jump.
    std::uint64_t TickCount64() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
               static_cast<std::uint64_t>(ts.tv_nsec / 1'000'000);
    }
};

SystemClock g_system_clock;
// Not owned: an installed clock must outlive its use by every thread. The release store and
// acquire load let a thread that sees the new pointer also see the object behind it fully set up.
std::atomic<Clock*> g_clock{&g_system_clock};
thread_local std::uint32_t t_thread_id_override = 0;
std::atomic<double> g_timeout_scale{0.0};

}  // namespace

Clock& CurrentClock() { return *g_clock.load(std::memory_order_acquire); }
void SetClock(Clock* clock) {
    g_clock.store(clock != nullptr ? clock : &g_system_clock, std::memory_order_release);
}

SystemTime LocalTime() { return CurrentClock().LocalTime(); }
SystemTime LocalTimeWithMicroseconds(std::uint16_t& microseconds) {
    return CurrentClock().LocalTimeWithMicroseconds(microseconds);
}
SystemTime UtcTime() { return CurrentClock().UtcTime(); }

// Reads both times as if they were UTC, so that their difference is the offset. The two readings
// are taken one after the other, and the rounding absorbs the gap: at UTC+1 with 3 ms between
// them, 3'599'997 + 500 divided by 1000 gives 3600.
std::int64_t LocalTimeOffsetSeconds() {
    Clock& clock = CurrentClock();
    const SystemTime local = clock.LocalTime();
    const SystemTime utc = clock.UtcTime();
    const auto as_ms = [](const SystemTime& t) {
        std::tm tm{};
        tm.tm_year = t.year - 1900;
        tm.tm_mon = t.month - 1;
        tm.tm_mday = t.day;
        tm.tm_hour = t.hour;
        tm.tm_min = t.minute;
        tm.tm_sec = t.second;
        return std::int64_t{::timegm(&tm)} * 1000 + t.milliseconds;
    };
    const std::int64_t difference = as_ms(local) - as_ms(utc);
    // Rounded to the nearest second, halves away from zero.
    return (difference >= 0 ? difference + 500 : difference - 500) / 1000;
}
std::int64_t UnixTime() { return CurrentClock().UnixTime(); }
std::uint64_t TickCount64() { return CurrentClock().TickCount64(); }
// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days; unsigned subtraction of
// two counts still gives the right interval across one wrap.
std::uint32_t TickCount() { return static_cast<std::uint32_t>(TickCount64()); }

SystemTime ManualClock::LocalTime() {
    std::uint16_t microseconds = 0;
    return LocalTimeWithMicroseconds(microseconds);
}
SystemTime ManualClock::LocalTimeWithMicroseconds(std::uint16_t& microseconds) {
    // The offset is added before the split into fields, which then uses gmtime_r, so the process's
    // time zone has no influence.
    const std::int64_t us = unix_us_ + std::int64_t{utc_offset_seconds_} * 1'000'000;
    const std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    microseconds = static_cast<std::uint16_t>(us % 1000);
    return FromTm(tm, static_cast<std::uint16_t>(us / 1000 % 1000));
}
SystemTime ManualClock::UtcTime() {
    const std::time_t secs = static_cast<std::time_t>(unix_us_ / 1'000'000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    return FromTm(tm, static_cast<std::uint16_t>(unix_us_ / 1000 % 1000));
}
std::int64_t ManualClock::UnixTime() { return unix_us_ / 1'000'000; }
std::uint64_t ManualClock::TickCount64() { return ticks_; }
// Moves ticks and wall time together, whereas the two setters below change wall time alone and
// leave the ticks where they were.
void ManualClock::Advance(std::uint64_t milliseconds) {
    ticks_ += milliseconds;
    unix_us_ += static_cast<std::int64_t>(milliseconds) * 1000;
}
void ManualClock::SetUnixTimeMs(std::int64_t unix_ms) { unix_us_ = unix_ms * 1000; }
void ManualClock::SetUnixTimeUs(std::int64_t unix_us) { unix_us_ = unix_us; }

std::uint32_t CurrentThreadId() {
    // Zero means no override, and the override is thread-local, so it affects only the thread that
    // set it.
    if (t_thread_id_override != 0) return t_thread_id_override;
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}
void SetCurrentThreadIdForTesting(std::uint32_t id) { t_thread_id_override = id; }

std::uint32_t ScaleTimeout(std::uint32_t milliseconds) {
    // Both values have a meaning of their own, no wait and no limit, which scaling must not
    // change.
    if (milliseconds == 0 || milliseconds == kInfinite) return milliseconds;
    double factor = g_timeout_scale.load(std::memory_order_relaxed);
    // No positive factor has been set, so the environment decides, and is read again on each such
    // call.
    if (factor <= 0) {
        const char* env = std::getenv("NFX_TIMEOUT_SCALE");
        factor = env != nullptr ? std::strtod(env, nullptr) : 1.0;
        // Text that is no number parses as 0, and the negated test also catches NaN; both fall
        // back to 1.0.
        if (!(factor > 0) || !std::isfinite(factor)) factor = 1.0;
    }
    // Rounds up, so 10 ms at a factor of 0.25 becomes 3, not 2.
    const double scaled = std::ceil(static_cast<double>(milliseconds) * factor);
    if (scaled < 1) return 1;
    // Capped one below kInfinite, so that a large factor cannot turn a bounded wait into an
    // endless one.
    if (scaled >= static_cast<double>(kInfinite)) return kInfinite - 1;
    return static_cast<std::uint32_t>(scaled);
}

// Zero or a negative factor hands the choice back to the environment variable.
void SetTimeoutScale(double factor) { g_timeout_scale.store(factor, std::memory_order_relaxed); }

}  // namespace nfx::platform
