// The facts of a file record from synthetic Win32 entries: sizes, and times at the edges of what
// FileTimeToSystemTime converts, which no disk here can hold.
#include "fs.h"
#include "names_win32.h"
#include "records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct stamp_case {
    unsigned long long ticks; // 100 ns since 1601-01-01 UTC
    std::uint32_t size_low;
    const char* record;
};

TEST(Stamp, SyntheticEntries)
{
    const stamp_case cases[] = {
        {0ull, 0, "f \"C:\\t\" 0  01/01/1601 00:00:00\r\n"},
        {127552611030000000ull, 12, "f \"C:\\t\" 12  14/03/2005 08:05:03\r\n"},
        {2650467743999999999ull, 3000000000u, "f \"C:\\t\" -1294967296  31/12/9999 23:59:59\r\n"},
        {2650467744000000000ull, 705032704u, "f \"C:\\t\" 705032704  01/01/10000 00:00:00\r\n"},
        {0x7FFFFFFFFFFFFFFFull, 0x80000000u, "f \"C:\\t\" -2147483648  14/09/30828 02:48:05\r\n"},
        // Refused by the conversion: the file keeps its record, with every time field zero.
        {0x8000000000000000ull, 4096, "f \"C:\\t\" 4096  00/00/0 00:00:00\r\n"},
        {0xFFFFFFFFFFFFFFFFull, 1, "f \"C:\\t\" 1  00/00/0 00:00:00\r\n"},
    };
    for (const stamp_case& c : cases) {
        SCOPED_TRACE(c.record);
        WIN32_FIND_DATAW entry;
        std::memset(&entry, 0, sizeof entry);
        entry.ftLastWriteTime.dwLowDateTime = static_cast<DWORD>(c.ticks);
        entry.ftLastWriteTime.dwHighDateTime = static_cast<DWORD>(c.ticks >> 32);
        entry.nFileSizeLow = c.size_low;
        entry.nFileSizeHigh = 7; // never shown
        file_stamp stamp;
        stamp_of(entry, stamp);
        char line[record_capacity];
        EXPECT_EQ(std::string(line, format_file_record(line, "C:\\t", stamp)), c.record);
    }
}

} // namespace
