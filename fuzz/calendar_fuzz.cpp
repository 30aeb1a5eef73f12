// Fuzzes the conversion of file times to calendar fields against the C library's gmtime_r: the
// same fields wherever the time lies in the window of 64-bit 100-nanosecond ticks from 1601, and
// every field zero outside it, the edges of the window being reached on purpose.
#include "calendar.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

constexpr std::int64_t seconds_1601_to_1970 = 11644473600;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 13)
        return 0;
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data + 1, sizeof seconds);
    std::uint32_t raw_nanoseconds = 0;
    std::memcpy(&raw_nanoseconds, data + 9, sizeof raw_nanoseconds);
    const long nanoseconds = static_cast<long>(raw_nanoseconds % 1000000000u);
    // Most inputs are placed near the window or its edges, where a fault would be.
    const std::int64_t first = -seconds_1601_to_1970;
    const std::int64_t last = INT64_MAX / 10000000 - seconds_1601_to_1970;
    switch (data[0] % 4) {
    case 0:
        break;
    case 1:
        seconds = first + seconds % 100000;
        break;
    case 2:
        seconds = last + seconds % 100000;
        break;
    default:
        seconds = first + static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) %
                                                    static_cast<std::uint64_t>(last - first + 1));
        break;
    }

    file_stamp stamp;
    std::memset(&stamp, 0xA5, sizeof stamp);
    stamp.size_low = 77;
    const bool converted = unix_time_to_calendar(seconds, nanoseconds, stamp);
    require(stamp.size_low == 77);

    const __int128 ticks = (static_cast<__int128>(seconds) + seconds_1601_to_1970) * 10000000 +
                           nanoseconds / 100;
    const bool in_window = ticks >= 0 && ticks <= INT64_MAX;
    require(converted == in_window);
    if (!in_window) {
        require(stamp.year == 0 && stamp.month == 0 && stamp.day == 0 && stamp.hour == 0 &&
                stamp.minute == 0 && stamp.second == 0);
        return 0;
    }
    const std::time_t when = static_cast<std::time_t>(seconds);
    std::tm fields{};
    require(gmtime_r(&when, &fields) != nullptr);
    require(stamp.year == fields.tm_year + 1900);
    require(stamp.month == fields.tm_mon + 1);
    require(stamp.day == fields.tm_mday);
    require(stamp.hour == fields.tm_hour);
    require(stamp.minute == fields.tm_min);
    require(stamp.second == fields.tm_sec);
    return 0;
}
