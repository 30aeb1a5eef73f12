#pragma once

// The routines of crc.h by the carry-less multiply folds of one path (not the tables), for buffers of
// crc_clmul_min_length bytes and more. Where there are no folds, crc_best_path never chooses one, and
// these take the tables.

#include "crc_paths.h"
#include "crc_table.h"

#include <cstdint>

#ifdef CRC_X86

std::uint16_t crc16_fold(crc_path path, const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_fold(crc_path path, const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_backward_fold(crc_path path, const void* last, std::uint32_t length, std::uint32_t start);

#else

inline std::uint16_t crc16_fold(crc_path, const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc_table::crc16_by_tables(data, length, start);
}
inline std::uint32_t crc32_fold(crc_path, const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc_table::crc32_by_tables(data, length, start);
}
inline std::uint32_t crc32_backward_fold(crc_path, const void* last, std::uint32_t length,
                                         std::uint32_t start)
{
    return crc_table::crc32_backward_by_tables(last, length, start);
}

#endif
