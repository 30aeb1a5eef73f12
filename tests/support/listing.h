// The records a listing must hold, built from what a test knows of its fixture, and the checks of
// a listing's order; for every suite that reads treelist's output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace support {

#ifdef _WIN32
constexpr char sep = '\\';
constexpr const char* line_end = "\r\n"; // standard output is in text mode
#else
constexpr char sep = '/';
constexpr const char* line_end = "\n";
#endif

// A time of day on a proleptic Gregorian date, UTC.
struct civil_time {
    std::int64_t year = 1970;
    int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Seconds since 1970-01-01 00:00:00 UTC (negative before), and back.
std::int64_t unix_seconds(const civil_time& t);
civil_time utc_time(std::int64_t seconds);

// The record of a file: its size shown as the low 32 bits read as a signed number.
std::string file_record(const std::string& path, std::uint64_t size, const civil_time& t,
                        const char* end = line_end);
// The record of a directory; `path` ends with its separator.
std::string directory_record(const std::string& path, const char* end = line_end);

// Splits output into records, each with its line end; an unterminated tail is returned as is.
std::vector<std::string> split_records(const std::string& out);

// The parts of one record: its kind, the path (from the first quote to the last: a name may hold
// quotes of its own) and what follows the path. False when `record` is not a record.
bool parse_record(const std::string& record, bool& directory, std::string& path, std::string& rest);

// Checks the order the walk guarantees over `records` (all below `prefix`): in every directory the
// file records come before the directory records, and each directory record is followed at once by
// its whole subtree. Returns an empty string when it holds, else what is wrong.
std::string order_violation(const std::vector<std::string>& records, const std::string& prefix);

} // namespace support
