#pragma once

// The routines of crc.h by the carry-less multiply folds of one path (not the tables), for buffers of
// crc_clmul_min_length bytes and more, as entry points with the routines' own arguments. Where there
// are no folds, crc_best_path never chooses one, and these are the tables.

#include "crc_paths.h"
#include "crc_table.h"

#include <cstdint>

using crc16_routine = std::uint16_t (*)(const void* data, std::uint32_t length, std::uint16_t start);
using crc32_routine = std::uint32_t (*)(const void* data, std::uint32_t length, std::uint32_t start);

struct crc_fold_entries {
    crc16_routine crc16;
    crc32_routine crc32;
    crc32_routine crc32_backward; // given the buffer's last byte
};

#ifdef CRC_X86

// The entry points of a path other than crc_path::table.
crc_fold_entries crc_fold_entries_of(crc_path path);

#else

inline std::uint16_t crc16_by_tables_entry(const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc_table::crc16_by_tables(data, length, start);
}
inline std::uint32_t crc32_by_tables_entry(const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc_table::crc32_by_tables(data, length, start);
}
inline std::uint32_t crc32_backward_by_tables_entry(const void* last, std::uint32_t length,
                                                    std::uint32_t start)
{
    return crc_table::crc32_backward_by_tables(last, length, start);
}

inline crc_fold_entries crc_fold_entries_of(crc_path)
{
    return {crc16_by_tables_entry, crc32_by_tables_entry, crc32_backward_by_tables_entry};
}

#endif
