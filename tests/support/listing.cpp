/*
 * Converts between dates and Unix seconds, formats and parses listing records, and checks a
 * listing's order. The date functions use years that begin in March and floored division, so times
 * before 1970 work as well. order_violation takes records as split_records returns them and reads
 * each through parse_record, keeping a stack of the directories still open.
 */
#include "listing.h"

#include <cstdio>

namespace support {

namespace {

// Rounds down where C++ rounds toward zero: -1 by 86400 gives -1, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b)
{
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// Days since 1970-01-01 of a date, counted in 400-year eras of 146097 days that start on 1 March,
// so that the leap day ends its year.
std::int64_t days_from_civil(std::int64_t y, int m, int d)
{
    // January and February count as months 10 and 11 of the year before.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t year_of_era = y - era * 400;
    // The 153 spreads the 31 and 30 day months from March on: 1 March gives 0 and 1 April gives
    // 31.
    const std::int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    // 719468 is the day number of 1970-01-01 counted from 1 March of year 0, so that date yields
    // 0.
    return era * 146097 + day_of_era - 719468;
}

} // namespace

std::int64_t unix_seconds(const civil_time& t)
{
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second;
}

civil_time utc_time(std::int64_t seconds)
{
    const std::int64_t days = floor_div(seconds, 86400);
    // Stays within 0 to 86399 for negative input too: -1 gives day -1 and 86399, which is
    // 23:59:59.
    const std::int64_t in_day = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t day_of_era = z - era * 146097;
    // The corrections take out leap days before dividing. Day 1460 is the fourth year's leap day:
    // 1459 / 365 gives year 3, where 1460 / 365 would give 4.
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 -
                                      day_of_era / 146096) /
                                     365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t mp = (5 * day_of_year + 2) / 153;
    civil_time t;
    t.day = static_cast<int>(day_of_year - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = year_of_era + era * 400 + (t.month <= 2);
    t.hour = static_cast<int>(in_day / 3600);
    t.minute = static_cast<int>(in_day / 60 % 60);
    t.second = static_cast<int>(in_day % 60);
    return t;
}

std::string file_record(const std::string& path, std::uint64_t size, const civil_time& t, const char* end)
{
    // A size of 3000000000 is shown as -1294967296.
    const auto shown = static_cast<std::int32_t>(static_cast<std::uint32_t>(size));
    char tail[128];
    std::snprintf(tail, sizeof tail, "\" %ld  %02d/%02d/%lld %02d:%02d:%02d", static_cast<long>(shown), t.day,
                  t.month, static_cast<long long>(t.year), t.hour, t.minute, t.second);
    return "f \"" + path + tail + end;
}

std::string directory_record(const std::string& path, const char* end)
{
    return "d \"" + path + "\"" + end;
}

std::vector<std::string> split_records(const std::string& out)
{
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto found = out.find('\n', start);
        if (found == std::string::npos) {
            records.push_back(out.substr(start));
            break;
        }
        records.push_back(out.substr(start, found + 1 - start));
        start = found + 1;
    }
    return records;
}

bool parse_record(const std::string& record, bool& directory, std::string& path, std::string& rest)
{
    // A last quote before index 3 is the opening one, so the path has no end and the record is
    // refused.
    const std::size_t close_quote = record.rfind('"');
    if (record.size() < 5 || (record[0] != 'f' && record[0] != 'd') || record.compare(1, 2, " \"") != 0 ||
        close_quote < 3)
        return false;
    directory = record[0] == 'd';
    path = record.substr(3, close_quote - 3);
    rest = record.substr(close_quote + 1);
    return true;
}

std::string order_violation(const std::vector<std::string>& records, const std::string& prefix)
{
    struct open_directory {
        std::string prefix;
        bool subdirectory_seen;
    };
    // The chain of directories from the prefix down to the latest one. `prefix` must end with the
    // separator, as it is compared with each record's parent.
    std::vector<open_directory> open{{prefix, false}};
    for (const auto& record : records) {
        bool is_directory = false;
        std::string path, rest;
        if (!parse_record(record, is_directory, path, rest))
            return "malformed record: " + record;
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() <= prefix.size())
            return "record outside the listed tree: " + record;
        if (is_directory != (path.back() == sep))
            return "separator at the end of a file path, or missing from a directory's: " + record;
        const std::string own = is_directory ? path.substr(0, path.size() - 1) : path;
        const std::string parent = own.substr(0, own.rfind(sep) + 1);
        // Leaving a directory closes it for good: after a\, a\x and b\, a record a\y finds no open
        // parent, empties the stack and is reported.
        while (!open.empty() && open.back().prefix != parent)
            open.pop_back();
        if (open.empty())
            return "record not inside the listing of its directory: " + record;
        if (!is_directory && open.back().subdirectory_seen)
            return "file record after a subdirectory of the same directory: " + record;
        if (is_directory) {
            open.back().subdirectory_seen = true;
            open.push_back({path, false});
        }
    }
    return {};
}

} // namespace support
