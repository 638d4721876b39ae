#include "console/editors/core/subjects/time_of_day.h"

#include <algorithm>
#include <cstdio>

namespace nfx::editors {

namespace {

constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

std::uint16_t Minutes(std::uint16_t packed) {
    return static_cast<std::uint16_t>((packed >> 8) * 60 + (packed & 0xFF));
}

std::uint16_t Packed(std::uint16_t minutes) {
    return static_cast<std::uint16_t>((minutes / 60) << 8 | (minutes % 60));
}

}  // namespace

std::string_view DayName(std::uint8_t day) {
    return day < 7 ? kDayNames[day] : std::string_view("All days");
}

std::string FormatPeriodTime(std::uint16_t minutes) {
    char text[8];
    std::snprintf(text, sizeof text, "%02u:%02u", static_cast<unsigned>(minutes / 60 % 100),
                  static_cast<unsigned>(minutes % 60));
    return text;
}

std::string ConflictText(std::uint8_t day) {
    return "A conflicting time range exists for " + std::string(DayName(day));
}

void TimeOfDayModel::Load(const storage::UserRecord& record) {
    entries_.clear();
    shown_.clear();
    enabled_ = record.time_restrictions_on != 0;
    if (!enabled_) return;
    for (std::uint8_t day = 0; day < 7; ++day) {
        std::vector<PeriodEntry> of_day;
        for (const storage::ScheduleWindow& window : record.access_periods) {
            if (window.day_of_week == day) {
                of_day.push_back({day, Minutes(window.start), Minutes(window.end)});
            }
        }
        std::stable_sort(
            of_day.begin(), of_day.end(),
            [](const PeriodEntry& a, const PeriodEntry& b) { return a.start < b.start; });
        for (const PeriodEntry& entry : of_day) {
            entries_.push_back(entry);
            shown_.insert(shown_.begin(), entries_.size() - 1);
        }
    }
}

void TimeOfDayModel::Collect(storage::UserRecord& record) const {
    record.time_restrictions_on = enabled_ ? 1 : 0;
    record.access_periods.clear();
    if (!enabled_) return;
    for (const PeriodEntry& entry : entries_) {
        record.access_periods.push_back({entry.day, 1, Packed(entry.start), Packed(entry.end)});
    }
}

std::optional<std::uint8_t> TimeOfDayModel::AddToDay(std::uint8_t day, std::uint16_t start,
                                                     std::uint16_t end) {
    std::vector<std::size_t> covered;  // rows
    for (std::size_t row = 0; row < shown_.size(); ++row) {
        const PeriodEntry& entry = entries_[shown_[row]];
        if (entry.day != day) continue;
        if (start <= entry.start && end > entry.end) {
            covered.push_back(row);
            continue;
        }
        if (entry.start == start && entry.end == end) return std::nullopt;
        if (entry.start <= start && entry.end >= end) return std::nullopt;
        const bool crosses =
            (start < entry.start && end > entry.start) || (start < entry.end && end > entry.end);
        if (crosses) return day;
    }
    (void)RemoveRows(covered);
    entries_.push_back({day, start, end});
    shown_.insert(shown_.begin(), entries_.size() - 1);
    return std::nullopt;
}

std::optional<std::uint8_t> TimeOfDayModel::AddPeriods(std::array<bool, kDayListSize>& checks,
                                                       std::uint16_t start, std::uint16_t end) {
    if (checks[0]) {
        for (std::uint8_t day = 0; day < 7; ++day) {
            if (const auto conflict = AddToDay(day, start, end)) return conflict;
        }
        checks[0] = false;
        return std::nullopt;
    }
    for (std::uint8_t day = 0; day < 7; ++day) {
        if (!checks[day + 1u]) continue;
        if (const auto conflict = AddToDay(day, start, end)) return conflict;
        checks[day + 1u] = false;
    }
    return std::nullopt;
}

bool TimeOfDayModel::RemoveRows(std::vector<std::size_t> rows) {
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    bool removed = false;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        if (*it >= shown_.size()) continue;
        const std::size_t entry = shown_[*it];
        shown_.erase(shown_.begin() + static_cast<std::ptrdiff_t>(*it));
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(entry));
        for (std::size_t& index : shown_) {
            if (index > entry) --index;
        }
        removed = true;
    }
    return removed;
}

std::vector<PeriodEntry> TimeOfDayModel::rows() const {
    std::vector<PeriodEntry> out;
    for (const std::size_t index : shown_) out.push_back(entries_[index]);
    return out;
}

}  // namespace nfx::editors
