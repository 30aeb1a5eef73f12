// Fuzzes the record formatters against the run-time's printf with the formats they stand for: a
// path of any bytes up to the longest a line holds, and every field of a stamp over its whole range.
// The line is a heap block of exactly record_capacity bytes, so AddressSanitizer sees a longer one.
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

std::uint16_t field(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t stamp_bytes = 16;
    if (size < stamp_bytes)
        return 0;
    file_stamp stamp{};
    stamp.size_low = static_cast<std::uint32_t>(data[0] | data[1] << 8 | data[2] << 16) |
                     static_cast<std::uint32_t>(data[3]) << 24;
    stamp.year = field(data + 4);
    stamp.month = field(data + 6);
    stamp.day = field(data + 8);
    stamp.hour = field(data + 10);
    stamp.minute = field(data + 12);
    stamp.second = field(data + 14);
    // The fields of a real stamp are small: most inputs keep them so, the rest use the whole range.
    if ((data[0] & 1) == 0) {
        stamp.year %= 30829;
        stamp.month %= 13;
        stamp.day %= 32;
        stamp.hour %= 24;
        stamp.minute %= 60;
        stamp.second %= 60;
    }
    // The path: the rest without zero bytes, cut to the longest a record line holds (a longer one
    // is written in pieces).
    std::string path;
    for (std::size_t i = stamp_bytes; i < size && path.size() < record_path_bytes - 1; ++i)
        path += data[i] == 0 ? '0' : static_cast<char>(data[i]);

    std::unique_ptr<char[]> line(new char[record_capacity]);
    std::unique_ptr<char[]> expected(new char[record_capacity + 128]);

    const std::size_t file_size = format_file_record(line.get(), path.c_str(), stamp);
    const int want = std::snprintf(expected.get(), record_capacity + 128,
                                   "f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d\n", path.c_str(),
                                   static_cast<int>(static_cast<std::int32_t>(stamp.size_low)), stamp.day,
                                   stamp.month, stamp.year, stamp.hour, stamp.minute, stamp.second);
    require(want > 0 && static_cast<std::size_t>(want) == file_size);
    require(std::memcmp(line.get(), expected.get(), file_size) == 0);

    const std::size_t directory_size = format_directory_record(line.get(), path.c_str());
    const int want_directory = std::snprintf(expected.get(), record_capacity + 128, "d \"%s\"\n",
                                             path.c_str());
    require(want_directory > 0 && static_cast<std::size_t>(want_directory) == directory_size);
    require(std::memcmp(line.get(), expected.get(), directory_size) == 0);
    return 0;
}
