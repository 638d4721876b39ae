#pragma once
// The access periods of a subject ("Restrict Access Time"): the page's list without a window.
// Rows are in shown order (the top row first); entries are in stored order. A row and its entry
// are one period: removing a row removes its entry.
//
// Threads: the window thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/records/user_record.h"

namespace nfx::editors {

// A time of day in minutes after midnight (0 .. 1439).
struct PeriodEntry {
    std::uint8_t day = 0;  // 0 Sunday .. 6 Saturday
    std::uint16_t start = 0;
    std::uint16_t end = 0;

    bool operator==(const PeriodEntry&) const = default;
};

// The day list of the page, in its order: "All days" (value 7), then "Sun" (0) to "Sat" (6).
inline constexpr std::size_t kDayListSize = 8;
inline constexpr std::uint8_t kAllDays = 7;
[[nodiscard]] std::string_view DayName(std::uint8_t day);  // "Sun" .. "Sat", "All days"
// "HH:MM" of minutes after midnight.
[[nodiscard]] std::string FormatPeriodTime(std::uint16_t minutes);

inline constexpr std::string_view kConflictCaption = "Invalid Time";
// "A conflicting time range exists for <day name>".
[[nodiscard]] std::string ConflictText(std::uint8_t day);

class TimeOfDayModel {
public:
    // Replaces the periods with those of the record: days 7 and above are dropped; the entries run
    // from Sunday to Saturday, each day's by start (equal starts keep their order), and the rows
    // are their reverse. enabled follows section 30.
    void Load(const storage::UserRecord& record);
    // Section 30 and the period list: the entries in their order when enabled, none otherwise.
    void Collect(storage::UserRecord& record) const;

    // Adds start..end for each checked day (checks: in day-list order, index 0 "All days"). "All
    // days" adds to Sunday..Saturday, clears its own check and ends the Add; another day's check
    // is cleared once its day is done. On a day, the new period first removes every row it covers
    // (starts no later and ends later); a row equal to it or covering it leaves the day as it is;
    // a row it crosses stops the whole Add (the day's rows untouched, the checks not yet done kept)
    // and its day is returned; otherwise the period is added as the top row and the last entry.
    // Periods that only touch are both kept.
    [[nodiscard]] std::optional<std::uint8_t> AddPeriods(std::array<bool, kDayListSize>& checks,
                                                         std::uint16_t start, std::uint16_t end);
    // Removes the rows at these indices (any order); false when none was removed.
    bool RemoveRows(std::vector<std::size_t> rows);

    [[nodiscard]] std::vector<PeriodEntry> rows() const;
    [[nodiscard]] const std::vector<PeriodEntry>& entries() const { return entries_; }
    [[nodiscard]] bool enabled() const { return enabled_; }
    void set_enabled(bool enabled) { enabled_ = enabled; }

private:
    // Adds to one day; the crossing row's day when the Add must stop.
    std::optional<std::uint8_t> AddToDay(std::uint8_t day, std::uint16_t start, std::uint16_t end);

    std::vector<PeriodEntry> entries_;  // stored order
    std::vector<std::size_t> shown_;    // entry index per row, top row first
    bool enabled_ = false;
};

}  // namespace nfx::editors
