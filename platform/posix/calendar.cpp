/*
 * Turns Unix seconds into UTC calendar fields by integer arithmetic alone. Times outside the
 * window are refused first; the rest split into a day number, which the era arithmetic makes a
 * date, and a second of that day.
 */
#include "calendar.h"

namespace {

constexpr std::int64_t seconds_1601_to_1970 = 11644473600;
constexpr std::int64_t ticks_per_second = 10000000;
constexpr std::int64_t max_ticks = 0x7FFFFFFFFFFFFFFF;

// Days since 1970-01-01 to a proleptic Gregorian date (era arithmetic, exact for negative days).
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day)
{
    // Counts from 1 March of year 0, so that a leap day ends its year: 1970-01-01 becomes 719468,
    // era 4, day_of_era 135080.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) /
                                 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // March is 0 here: day_of_year 306 gives 10, so January 1, which belongs to the next calendar
    // year.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
}

} // namespace

bool unix_time_to_calendar(std::int64_t seconds, long nanoseconds, file_stamp& stamp)
{
    // Cleared before the checks, so both refusals leave zeros; size_low is untouched.
    stamp.year = stamp.month = stamp.day = stamp.hour = stamp.minute = stamp.second = 0;
    // The same window as a 64-bit signed tick count from 1601, compared in seconds since 1970 so
    // that no sum can overflow for times near INT64_MAX.
    constexpr std::int64_t last_second = max_ticks / ticks_per_second - seconds_1601_to_1970;
    if (seconds < -seconds_1601_to_1970 || seconds > last_second)
        return false;
    // The last second is only partly inside: 4775807 ticks pass, 4775808 do not.
    if (seconds == last_second && nanoseconds / 100 > max_ticks % ticks_per_second)
        return false;

    // Rounds down, not towards zero: second -1 gives day -1 and second_of_day 86399, 23:59:59.
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const std::int64_t second_of_day = seconds - days * 86400;
    std::int64_t year = 0;
    unsigned month = 0;
    unsigned day = 0;
    civil_from_days(days, year, month, day);
    stamp.year = static_cast<std::uint16_t>(year);
    stamp.month = static_cast<std::uint16_t>(month);
    stamp.day = static_cast<std::uint16_t>(day);
    stamp.hour = static_cast<std::uint16_t>(second_of_day / 3600);
    stamp.minute = static_cast<std::uint16_t>(second_of_day / 60 % 60);
    stamp.second = static_cast<std::uint16_t>(second_of_day % 60);
    return true;
}
