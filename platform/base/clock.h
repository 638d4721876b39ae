#pragma once
// Time and thread identity, injectable so that time-dependent behaviour is testable, and the one
// place that scales the product's time-outs.

#include <cstdint>

namespace nfx::platform {

// A broken-down time with milliseconds; day_of_week 0 is Sunday.
struct SystemTime {
    std::uint16_t year = 0;
    std::uint16_t month = 0;  // 1..12
    std::uint16_t day_of_week = 0;
    std::uint16_t day = 0;  // 1..31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The source of time. The default reads the system clocks; tests install a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual SystemTime LocalTime() = 0;
    // Local time and the microseconds past its millisecond (0 to 999), read at one instant. A
    // clock that keeps no finer time than the millisecond gives 0.
    virtual SystemTime LocalTimeWithMicroseconds(std::uint16_t& microseconds) {
        microseconds = 0;
        return LocalTime();
    }
    virtual SystemTime UtcTime() = 0;
    // Seconds since 1970-01-01 UTC.
    virtual std::int64_t UnixTime() = 0;
    // Milliseconds since an arbitrary start (monotonic).
    virtual std::uint64_t TickCount64() = 0;
};

// The clock in force. Thread-safe; the returned reference stays valid until the clock is
// replaced.
[[nodiscard]] Clock& CurrentClock();

// Installs a clock for this process (nullptr returns to the system clock). The caller keeps it
// alive while it is installed. Install before starting threads that read it.
void SetClock(Clock* clock);

// Shorthands for CurrentClock().
[[nodiscard]] SystemTime LocalTime();
[[nodiscard]] SystemTime LocalTimeWithMicroseconds(std::uint16_t& microseconds);
[[nodiscard]] SystemTime UtcTime();
// Local time less UTC, in seconds (3600 under TZ=CET-1), from one reading of each rounded to the
// second: the two readings may straddle a millisecond or a second.
[[nodiscard]] std::int64_t LocalTimeOffsetSeconds();
[[nodiscard]] std::int64_t UnixTime();
[[nodiscard]] std::uint64_t TickCount64();
// The 32-bit tick count, wrapping after 49.7 days as the product expects.
[[nodiscard]] std::uint32_t TickCount();

// A clock that moves only when told. Local time is UTC plus a fixed offset.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t unix_time = 1'078'470'489,
                         std::int32_t utc_offset_seconds = 0)
        : unix_us_(unix_time * 1'000'000), utc_offset_seconds_(utc_offset_seconds) {}
    SystemTime LocalTime() override;
    SystemTime LocalTimeWithMicroseconds(std::uint16_t& microseconds) override;
    SystemTime UtcTime() override;
    std::int64_t UnixTime() override;
    std::uint64_t TickCount64() override;
    // Moves both the wall clock and the tick count forward.
    void Advance(std::uint64_t milliseconds);
    void SetUnixTimeMs(std::int64_t unix_ms);
    // Sets the wall clock to the microsecond (the tick count stays).
    void SetUnixTimeUs(std::int64_t unix_us);

private:
    std::int64_t unix_us_;
    std::int32_t utc_offset_seconds_;
    std::uint64_t ticks_ = 1000;
};

// The calling thread's id as the product shows it (the kernel's thread id, or the value a test
// set for this thread).
[[nodiscard]] std::uint32_t CurrentThreadId();
// Sets the id CurrentThreadId returns on the calling thread; 0 returns to the real id.
void SetCurrentThreadIdForTesting(std::uint32_t id);

// The "wait forever" time-out.
inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// Every time-out of the product passes through here. The setting NFX_TIMEOUT_SCALE (a positive
// decimal factor, default 1) lets tests run 30-, 60- and 120-second waits quickly. 0 and kInfinite
// are never scaled; a scaled finite time-out is at least 1 ms.
[[nodiscard]] std::uint32_t ScaleTimeout(std::uint32_t milliseconds);
// Overrides NFX_TIMEOUT_SCALE for this process; a factor <= 0 returns to the setting.
void SetTimeoutScale(double factor);

}  // namespace nfx::platform
