// Modification times to calendar fields: the exact window of the Windows build and its edges.
#include "calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>

namespace {

// Holds unix_time_to_calendar to two standards: a table of hand-picked instants around the edges
// of its window, and gmtime_r on random instants inside it. The date members of a file_stamp are
// copied into this plain struct, which can be compared and printed. Inside the window the function
// must return true and fill the fields; outside it must return false and leave them all zero.
struct fields {
    int year, month, day, hour, minute, second;
};

bool operator==(const fields& a, const fields& b)
{
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second;
}

std::ostream& operator<<(std::ostream& out, const fields& f)
{
    return out << f.year << '-' << f.month << '-' << f.day << ' ' << f.hour << ':' << f.minute << ':'
               << f.second;
}

fields of(const file_stamp& s)
{
    return {s.year, s.month, s.day, s.hour, s.minute, s.second};
}

// What a refused time must leave behind.
constexpr fields zero{0, 0, 0, 0, 0, 0};

// 1601-01-01 to 1970-01-01: 369 years, 89 of them leap years.
constexpr std::int64_t epoch_1601 = -(369LL * 365 + 89) * 86400;
// The last representable instant: 2^63 - 1 ticks of 100 ns after 1601-01-01.
constexpr std::int64_t last_second = INT64_MAX / 10000000 + epoch_1601;
// The remainder is 4775807 ticks, or 477580700 ns; the 99 reaches the end of that last tick. One
// nanosecond more, 477580800, starts a tick that no longer fits.
constexpr long last_nanoseconds = INT64_MAX % 10000000 * 100 + 99;

// Nanoseconds count forward from seconds, also before 1970: -1 with 999999999 is the instant just
// before the epoch, and its second is still 59.
struct calendar_case {
    const char* what;
    std::int64_t seconds;
    long nanoseconds;
    bool in_range;
    fields expected;
};

// Edges come in pairs, the last value accepted beside the first one refused. The 1900 row is day
// 59 of that year, counted from 0: March 1, but February 29 if 1900 were taken for a leap year.
const calendar_case calendar_cases[] = {
    {"the epoch", 0, 0, true, {1970, 1, 1, 0, 0, 0}},
    {"one second before the epoch", -1, 0, true, {1969, 12, 31, 23, 59, 59}},
    {"just before the epoch, nanoseconds kept apart", -1, 999999999, true, {1969, 12, 31, 23, 59, 59}},
    {"nanoseconds are truncated, not rounded", 59, 999999999, true, {1970, 1, 1, 0, 0, 59}},
    {"the first instant, 1601-01-01", epoch_1601, 0, true, {1601, 1, 1, 0, 0, 0}},
    {"the first instant with nanoseconds", epoch_1601, 999999999, true, {1601, 1, 1, 0, 0, 0}},
    {"one second before 1601", epoch_1601 - 1, 999999999, false, zero},
    {"far before 1601", INT64_MIN, 0, false, zero},
    {"1900 is no leap year", -2203891200, 0, true, {1900, 3, 1, 0, 0, 0}},
    {"2000 is a leap year", 951782400, 0, true, {2000, 2, 29, 0, 0, 0}},
    {"a time of day", 1110787503, 0, true, {2005, 3, 14, 8, 5, 3}},
    {"the last second of a 32-bit time", 2147483647, 0, true, {2038, 1, 19, 3, 14, 7}},
    {"the last second of year 9999", 253402300799, 0, true, {9999, 12, 31, 23, 59, 59}},
    {"the first second of year 10000", 253402300800, 0, true, {10000, 1, 1, 0, 0, 0}},
    {"the last instant", last_second, last_nanoseconds - 99, true, {30828, 9, 14, 2, 48, 5}},
    {"the last instant's final tick", last_second, last_nanoseconds, true, {30828, 9, 14, 2, 48, 5}},
    {"one tick past the last", last_second, last_nanoseconds + 1, false, zero},
    {"one second past the last", last_second + 1, 0, false, zero},
    {"far past the last", INT64_MAX, 999999999, false, zero},
};

TEST(Calendar, FieldsAtTheEdgesOfTheWindow)
{
    for (const auto& c : calendar_cases) {
        SCOPED_TRACE(c.what);
        // Refused rows skip this check: the C library knows dates before 1601, and for the
        // farthest values the year does not fit its field.
        if (c.in_range) {
            // The literal is the date the C library computes on its own.
            const time_t time = static_cast<time_t>(c.seconds);
            tm t{};
            ASSERT_NE(gmtime_r(&time, &t), nullptr);
            ASSERT_EQ((fields{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec}),
                      c.expected);
        }
        file_stamp stamp{};
        // No expected row contains 77, so a field the function fails to write shows up, on refusal
        // as well.
        stamp.year = stamp.month = stamp.day = stamp.hour = stamp.minute = stamp.second = 77;
        EXPECT_EQ(unix_time_to_calendar(c.seconds, c.nanoseconds, stamp), c.in_range);
        EXPECT_EQ(of(stamp), c.expected);
    }
}

// Every second of the window, sampled: day boundaries, negative days and the 400-year cycle all
// come out as the C library's proleptic Gregorian calendar does.
TEST(Calendar, AgreesWithTheCLibraryAcrossTheWindow)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937_64 random(20250101);
    std::uniform_int_distribution<std::int64_t> anywhere(epoch_1601, last_second);
    // 146097 days make one 400-year cycle, so this range ends four cycles after 1970, in 3570. The
    // full window runs to 30828, and sampling it evenly would put only about one time in fifteen
    // before 3570.
    std::uniform_int_distribution<std::int64_t> near_epoch(epoch_1601, 4LL * 146097 * 86400);
    std::uniform_int_distribution<long> nanoseconds(0, 999999999);
    for (int i = 0; i < 200000; ++i) {
        // Odd rounds draw from the whole window, even ones from the nearer range.
        const std::int64_t seconds = (i % 2 ? anywhere : near_epoch)(random);
        file_stamp stamp{};
        ASSERT_TRUE(unix_time_to_calendar(seconds, nanoseconds(random), stamp)) << seconds;
        const time_t time = static_cast<time_t>(seconds);
        tm t{};
        ASSERT_NE(gmtime_r(&time, &t), nullptr);
        // The random nanoseconds must not show in the fields, which depend on the whole seconds
        // alone.
        ASSERT_EQ(of(stamp),
                  (fields{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec}))
            << seconds;
    }
}

} // namespace
