// The record formatter against the run-time's printf with the documented formats.
#include "fs.h"
#include "listing.h"
#include "records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The tests' one builder of expected records, with the platform's line end, which the formatter
// writes itself (the records go out past the run-time's text-mode stream).
std::string printf_file_record(const char* path, const file_stamp& s)
{
    support::civil_time t;
    t.year = s.year;
    t.month = s.month;
    t.day = s.day;
    t.hour = s.hour;
    t.minute = s.minute;
    t.second = s.second;
    return support::file_record(path, s.size_low, t, record_line_end);
}

TEST(Records, FileRecordEqualsThePrintfFormat)
{
    const file_stamp stamps[] = {
        {12, 2005, 3, 14, 8, 5, 3},
        {0, 2003, 1, 1, 0, 0, 0},
        {0x7FFFFFFFu, 1601, 1, 1, 0, 0, 0},
        {0x80000000u, 9999, 12, 31, 23, 59, 59},
        {3000000000u, 10000, 1, 1, 0, 0, 0},
        {0xFFFFFFFFu, 30828, 9, 14, 2, 48, 5},
        {705032704u, 0, 0, 0, 0, 0, 0},                // the time that cannot be converted
        {1, 65535, 65535, 65535, 65535, 65535, 65535}, // the widest fields the record can hold
        {5, 999, 99, 100, 10, 9, 60},                  // each side of two digits, and of four
        {7, 1000, 10, 9, 99, 100, 999},
    };
    for (const file_stamp& s : stamps) {
        char line[record_capacity];
        const std::size_t size = format_file_record(line, "C:\\My Files\\r.txt", s);
        EXPECT_EQ(std::string(line, size), printf_file_record("C:\\My Files\\r.txt", s));
    }
}

// A longer path is written in pieces, never formatted into the line.
TEST(Records, LongestPathOfALineFitsTheRecordBuffer)
{
    const std::string path(record_path_bytes - 1, 'p');
    const file_stamp widest{0x80000000u, 65535, 65535, 65535, 65535, 65535, 65535};
    char line[record_capacity];
    const std::size_t size = format_file_record(line, path.c_str(), widest);
    ASSERT_LE(size, record_capacity);
    EXPECT_EQ(std::string(line, size), printf_file_record(path.c_str(), widest));
    EXPECT_EQ(std::string(line, format_directory_record(line, path.c_str())),
              "d \"" + path + "\"" + record_line_end);
}

} // namespace
