// File times as calendar fields, with the range and rounding of the Windows build: times from
// 1 January 1601 up to 2^63 - 1 hundred-nanosecond ticks after it, seconds truncated.
#pragma once

#include "fs.h"

#include <cstdint>

// Fills the calendar fields of `stamp` for `seconds` (and `nanoseconds`, 0 to 999,999,999) since
// 1970-01-01 UTC. Outside the range every field is zero and false is returned.
bool unix_time_to_calendar(std::int64_t seconds, long nanoseconds, file_stamp& stamp);
