#pragma once

// The routines' defining algorithm, one byte and one table look-up at a time: the yardstick the
// sliced routines are measured against.

#include "crc.h"

#include <cstdint>

inline std::uint32_t crc32_byte_loop(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    std::uint32_t crc = ~start;
    for (std::uint32_t i = 0; i < length; ++i)
        crc = (crc >> 8) ^ crc32_table[(crc ^ p[i]) & 0xFF];
    return ~crc;
}

inline std::uint16_t crc16_byte_loop(const unsigned char* p, std::uint32_t length, std::uint16_t start)
{
    std::uint32_t crc = start;
    for (std::uint32_t i = 0; i < length; ++i)
        crc = ((crc << 8) & 0xFFFF) ^ crc16_table[((crc >> 8) ^ p[i]) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}
