// The public CRC routines: short buffers straight by the tables, inlined here, before the path is even
// looked at; the long ones' side is out of line (crc_dispatch.cpp), so that the short ones' side saves
// no registers for it and comes down to a compare and a jump.

#include "crc.h"
#include "crc_paths.h"
#include "crc_table.h"

std::uint16_t crc16_update(const void* data, std::uint32_t length, std::uint16_t start)
{
    return length < crc_clmul_min_length ? crc_table::crc16_by_tables(data, length, start)
                                         : crc16_update_chosen(data, length, start);
}

std::uint32_t crc32_update(const void* data, std::uint32_t length, std::uint32_t start)
{
    return length < crc_clmul_min_length ? crc_table::crc32_by_tables(data, length, start)
                                         : crc32_update_chosen(data, length, start);
}

std::uint32_t crc32_update_backward(const void* last, std::uint32_t length, std::uint32_t start)
{
    return length < crc_clmul_min_length ? crc_table::crc32_backward_by_tables(last, length, start)
                                         : crc32_update_backward_chosen(last, length, start);
}
