// The record formatter against the run-time's printf with the documented formats, the path
// builders at their limits, and how the platform layers grow the walk's storage.
#include "fs.h"
#include "listing.h"
#include "paths.h"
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

TEST(Paths, AppendKeepsTheBufferWhenTheTextDoesNotFit)
{
    char buffer[8] = "abc";
    std::size_t length = 3;
    EXPECT_TRUE(path_append(buffer, sizeof buffer, length, "defg")); // 7 bytes and the zero: full
    EXPECT_EQ(std::string(buffer), "abcdefg");
    EXPECT_EQ(length, 7u);
    EXPECT_FALSE(path_append(buffer, sizeof buffer, length, "h"));
    EXPECT_EQ(std::string(buffer), "abcdefg");
    EXPECT_EQ(length, 7u);
    EXPECT_TRUE(path_append(buffer, sizeof buffer, length, ""));
}

// Cases with the backslash follow the Windows command line, which drops a trailing quote; those with
// the slash follow POSIX, where the shell has removed the quotes and a trailing one is a name's.
struct root_case {
    const char* argument;
    char separator;
    const char* prefix; // null: the root is refused
};

TEST(Paths, RootPrefix)
{
    const std::string longest(258, 'r'); // with the separator: 259 bytes, the most that fits
    const std::string too_long(259, 'r');
    const root_case cases[] = {
        {"C:\\data", '\\', "C:\\data\\"},
        {"C:\\data\\", '\\', "C:\\data\\"},
        {"C:", '\\', "C:\\"},
        {".", '\\', ".\\"},
        {"C:/data", '\\', "C:/data\\"},
        {"C:\\data\"", '\\', "C:\\data\\"},
        {"C:\\data\"\"", '\\', "C:\\data\"\\"},
        {"C:\\data\" extra", '\\', "C:\\data\" extra\\"},
        {"/srv/data", '/', "/srv/data/"},
        {"/srv/data/", '/', "/srv/data/"},
        {"/", '/', "/"},
        {"/srv/q\"", '/', "/srv/q\"/"},
        {"\"", '/', "\"/"},
        {"", '\\', nullptr},
        {"\"", '\\', nullptr},
        {longest.c_str(), '\\', nullptr}, // checked below against its own expectation
        {too_long.c_str(), '\\', nullptr},
    };
    for (const root_case& c : cases) {
        SCOPED_TRACE(c.argument);
        char buffer[260];
        std::size_t length = 99;
        const bool made = make_root_prefix(c.argument, buffer, sizeof buffer, c.separator,
                                           c.separator == '\\', length);
        const bool want = c.prefix != nullptr || c.argument == longest.c_str();
        ASSERT_EQ(made, want);
        if (!made)
            continue;
        const std::string expected = c.prefix ? c.prefix : longest + "\\";
        EXPECT_EQ(std::string(buffer), expected);
        EXPECT_EQ(length, expected.size());
    }
}

// What a platform layer makes usable for a request: whole pages, at least double, within the
// reservation.
TEST(Storage, GrowsByWholePagesAtLeastDoublingWithinTheReservation)
{
    struct growth_case {
        std::size_t usable, reserved, bytes, grown;
    };
    const growth_case cases[] = {
        {0, 1 << 20, 1, 4096},        {0, 1 << 20, 4097, 8192},      {4096, 1 << 20, 4097, 8192},
        {8192, 1 << 20, 8193, 16384}, {8192, 1 << 20, 40000, 40960}, {65536, 100000, 65537, 100000},
        {0, 1000, 10, 1000},
    };
    for (const growth_case& c : cases) {
        const storage_range range{nullptr, c.usable, c.reserved};
        EXPECT_EQ(storage_growth(range, c.bytes, 4096), c.grown)
            << c.usable << " usable, " << c.bytes << " asked";
    }
}

} // namespace
