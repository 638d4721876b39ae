#pragma once
// Conversions between days since 1970-01-01 and dates of the proleptic Gregorian calendar, for
// any year a 64-bit day count holds. Pure arithmetic: no locale, no time zone, no allocation, so
// a signal handler may call them.

#include <cstdint>

namespace nfx::platform {

struct CivilDate {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
};

// Days from 1970-01-01 back to 1601-01-01 (the epoch of file times) and on to 1980-01-01 (the
// epoch of the driver's day count).
inline constexpr std::int64_t kDaysFrom1601To1970 = 134'774;
inline constexpr std::int64_t kDaysFrom1970To1980 = 3'652;

[[nodiscard]] constexpr bool IsLeapYear(std::int64_t year) {
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days since 1970-01-01 of a date (negative before it). month 1..12, day 1..31; a day beyond the
// month's end counts on into the next month.
[[nodiscard]] constexpr std::int64_t DaysFromCivil(std::int64_t year, unsigned month,
                                                   unsigned day) {
    // Years start on March 1, so that the leap day ends the year; eras are 400-year cycles.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t year_of_era = y - era * 400;
    const std::int64_t month_from_march = (static_cast<std::int64_t>(month) + 9) % 12;
    const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146'097 + day_of_era - 719'468;
}

// The date of a day count since 1970-01-01.
[[nodiscard]] constexpr CivilDate CivilFromDays(std::int64_t days) {
    days += 719'468;
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const std::int64_t day_of_era = days - era * 146'097;
    const std::int64_t year_of_era =
        (day_of_era - day_of_era / 1'460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
    const std::int64_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
    CivilDate date;
    date.day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
    date.month =
        static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
    date.year = year_of_era + era * 400 + (date.month <= 2 ? 1 : 0);
    return date;
}

}  // namespace nfx::platform
