/*
 * Decides whether the local time lies inside a user's weekly windows and applies one of two filter
 * operations to that user's rule IDs accordingly. Rule IDs, windows and the last recorded
 * inside/outside state sit in separate maps keyed by instance and then user, all under one lock.
 * Evaluation records the state it is about to apply, and the timer's check compares the clock with
 * that record to report a change.
 */
#include "service/engine/loader/schedule_table.h"

#include <ctime>
#include <utility>

#include "platform/base/clock.h"

namespace nfx::engine {

// Packs the time as hour * 256 + minute, so 09:30 becomes 2334. Minutes stay below 256, so packed
// values sort in clock order. The day counts from 0 for Sunday.
WeekTime LocalWeekTime() {
    const auto now = static_cast<std::time_t>(platform::UnixTime());
    std::tm local{};
    localtime_r(&now, &local);
    return WeekTime{static_cast<std::uint8_t>(local.tm_wday),
                    static_cast<std::uint16_t>(local.tm_hour * 256 + local.tm_min)};
}

bool IsInScheduleWindow(std::uint32_t enabled, const std::vector<storage::ScheduleWindow>& windows,
                        const WeekTime& now) {
    if (enabled == 0) return true;
    for (const storage::ScheduleWindow& window : windows) {
        // Both ends are inclusive to the minute: an end of 17:00 (4352) still matches at 17:00:59.
        // A window whose start is later than its end matches nothing, so a span over midnight
        // takes one window per day.
        if (window.day_of_week == now.day_of_week && window.start <= now.time_of_day &&
            now.time_of_day <= window.end) {
            return true;
        }
    }
    return false;
}

bool IsInScheduleWindow(std::uint32_t enabled,
                        const std::vector<storage::ScheduleWindow>& windows) {
    return IsInScheduleWindow(enabled, windows, LocalWeekTime());
}

void ScheduleTable::SetClock(std::function<WeekTime()> clock) {
    std::lock_guard lock(lock_);
    clock_ = std::move(clock);
}

void ScheduleTable::SetUserWindows(std::uint32_t instance, std::uint32_t user,
                                   std::uint32_t enabled,
                                   const std::vector<storage::ScheduleWindow>& windows) {
    std::lock_guard lock(lock_);
    // A disabled schedule is stored only when the instance already has an entry; otherwise the
    // user stays without windows and EvaluateUser applies nothing.
    if (enabled == 0 && !windows_.contains(instance)) return;
    windows_[instance][user] = UserWindows{enabled, windows};
}

void ScheduleTable::AddRuleId(std::uint32_t instance, std::uint32_t user, std::uint32_t filter_id) {
    std::lock_guard lock(lock_);
    rule_ids_[instance][user].push_back(filter_id);
}

void ScheduleTable::RemoveUser(std::uint32_t instance, std::uint32_t user) {
    std::lock_guard lock(lock_);
    // The instance's own entry stays even when its last user goes, so SetUserWindows still stores
    // a disabled schedule for it afterwards.
    if (const auto it = rule_ids_.find(instance); it != rule_ids_.end()) it->second.erase(user);
    if (const auto it = windows_.find(instance); it != windows_.end()) it->second.erase(user);
    if (const auto it = window_states_.find(instance); it != window_states_.end()) {
        it->second.erase(user);
    }
}

void ScheduleTable::RemoveInstance(std::uint32_t instance) {
    std::lock_guard lock(lock_);
    rule_ids_.erase(instance);
    windows_.erase(instance);
    window_states_.erase(instance);
}

// Returns false, with neither operation called, when the user has no rule IDs or no stored
// windows. A stored but disabled schedule counts as inside.
bool ScheduleTable::EvaluateUser(std::uint32_t instance, std::uint32_t user,
                                 const FilterOperation& in_window,
                                 const FilterOperation& out_of_window) {
    std::vector<std::uint32_t> ids;
    bool inside = false;
    {
        std::lock_guard lock(lock_);
        const auto users = rule_ids_.find(instance);
        const auto windows = windows_.find(instance);
        if (users == rule_ids_.end() || windows == windows_.end()) return false;
        const auto user_ids = users->second.find(user);
        const auto user_windows = windows->second.find(user);
        if (user_ids == users->second.end() || user_ids->second.empty() ||
            user_windows == windows->second.end()) {
            return false;
        }
        ids = user_ids->second;
        const WeekTime now = clock_ ? clock_() : LocalWeekTime();
        inside =
            IsInScheduleWindow(user_windows->second.enabled, user_windows->second.windows, now);
        // The filters go into this state, so the timer's next check compares the clock with what
        // is in force. A schedule command the timer posted may run after the clock passed a
        // boundary, and the clock may jump back across it (a resume, a time set) before the timer
        // looks again: compared with its own earlier finding, the timer would see no change and
        // leave the filters as this evaluation set them.
        window_states_[instance][user] = inside;
    }
    // Works on the copied IDs, so lock_ is not held while the operations run.
    for (const std::uint32_t id : ids) (inside ? in_window : out_of_window)(id);
    return true;
}

void ScheduleTable::ApplyInstance(std::uint32_t instance, const FilterOperation& in_window,
                                  const FilterOperation& out_of_window) {
    // Users are copied first because EvaluateUser takes lock_ itself; one removed in between is
    // skipped there.
    std::vector<std::uint32_t> users;
    {
        std::lock_guard lock(lock_);
        const auto it = rule_ids_.find(instance);
        if (it == rule_ids_.end()) return;
        for (const auto& [user, ids] : it->second) {
            if (!ids.empty()) users.push_back(user);
        }
    }
    for (const std::uint32_t user : users) {
        (void)EvaluateUser(instance, user, in_window, out_of_window);
    }
}

std::vector<std::uint32_t> ScheduleTable::RuleIds(std::uint32_t instance, std::uint32_t user) {
    std::lock_guard lock(lock_);
    const auto it = rule_ids_.find(instance);
    if (it == rule_ids_.end()) return {};
    const auto ids = it->second.find(user);
    return ids == it->second.end() ? std::vector<std::uint32_t>{} : ids->second;
}

// Stops at the first user whose state is new or different and records just that one. If two users
// leave their windows together and nothing evaluates them in between, two calls return true and
// the third false.
bool ScheduleTable::UpdateWindowStates() {
    std::lock_guard lock(lock_);
    const WeekTime now = clock_ ? clock_() : LocalWeekTime();
    for (const auto& [instance, users] : windows_) {
        for (const auto& [user, windows] : users) {
            const bool inside = IsInScheduleWindow(windows.enabled, windows.windows, now);
            auto& states = window_states_[instance];
            const auto it = states.find(user);
            const bool changed = it == states.end() || it->second != inside;
            states[user] = inside;
            if (changed) return true;
        }
    }
    return false;
}

ScheduleTable& ProcessScheduleTable() {
    // Built on the first call; C++ runs this initialization once even when threads race to it.
    static ScheduleTable table;
    return table;
}

}  // namespace nfx::engine
