#pragma once
// The schedule table: per adapter instance and user, the ids of the user's time-window filters
// and the permitted access periods within which they are in force. The policy loader fills it
// when it loads a user's time settings; the schedule command evaluates it against the local
// clock and switches the filters on (inside a period) or off (outside).
//
// Threads: one process-wide table behind its own lock (the timer lock); every operation may be
// called from any thread. The operations passed to EvaluateUser and ApplyInstance run with the
// lock released, so they may call the table.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "storage/records/fixed_records.h"

namespace nfx::engine {

// A local time of the week: weekday 0 (Sunday) to 6 and the time of day as hour * 256 + minute.
struct WeekTime {
    std::uint8_t day_of_week = 0;
    std::uint16_t time_of_day = 0;
};
// The local time of the platform clock (platform::UnixTime under the process's time zone).
[[nodiscard]] WeekTime LocalWeekTime();

// True when enabled is 0; false for an empty list; otherwise true when a window has the weekday
// and start <= time of day <= end.
[[nodiscard]] bool IsInScheduleWindow(std::uint32_t enabled,
                                      const std::vector<storage::ScheduleWindow>& windows,
                                      const WeekTime& now);
[[nodiscard]] bool IsInScheduleWindow(std::uint32_t enabled,
                                      const std::vector<storage::ScheduleWindow>& windows);

class ScheduleTable {
public:
    using FilterOperation = std::function<void(std::uint32_t filter_id)>;
    // The clock EvaluateUser reads (tests inject one); null restores the local clock.
    void SetClock(std::function<WeekTime()> clock);

    // Stores the flag and the periods; nothing when the instance has no entry and the flag is 0.
    void SetUserWindows(std::uint32_t instance, std::uint32_t user, std::uint32_t enabled,
                        const std::vector<storage::ScheduleWindow>& windows);
    void AddRuleId(std::uint32_t instance, std::uint32_t user, std::uint32_t filter_id);
    // Forgets the pair's filter ids and periods.
    void RemoveUser(std::uint32_t instance, std::uint32_t user);
    void RemoveInstance(std::uint32_t instance);
    // When the pair has filter ids and periods: in_window on each id when the clock is in a
    // period, else out_of_window, in filing order, and the pair's window state stored as found.
    // False when the pair has nothing to evaluate.
    bool EvaluateUser(std::uint32_t instance, std::uint32_t user, const FilterOperation& in_window,
                      const FilterOperation& out_of_window);
    // EvaluateUser for every user of the instance with filter ids.
    void ApplyInstance(std::uint32_t instance, const FilterOperation& in_window,
                       const FilterOperation& out_of_window);
    [[nodiscard]] std::vector<std::uint32_t> RuleIds(std::uint32_t instance, std::uint32_t user);
    // The timer's check: walks the pairs with access periods in key order, stores whether each
    // is in a window now, and stops at the first pair whose state is new or differs from the
    // stored one (the state of the last evaluation, the timer's or EvaluateUser's). True when
    // such a pair was found (the later pairs are recorded next time).
    bool UpdateWindowStates();

private:
    struct UserWindows {
        std::uint32_t enabled = 0;
        std::vector<storage::ScheduleWindow> windows;
    };
    std::mutex lock_;  // guards the maps and the clock
    std::map<std::uint32_t, std::map<std::uint32_t, UserWindows>> windows_;
    std::map<std::uint32_t, std::map<std::uint32_t, std::vector<std::uint32_t>>> rule_ids_;
    std::map<std::uint32_t, std::map<std::uint32_t, bool>> window_states_;
    std::function<WeekTime()> clock_;
};

[[nodiscard]] ScheduleTable& ProcessScheduleTable();

}  // namespace nfx::engine
