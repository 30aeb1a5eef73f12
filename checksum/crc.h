#pragma once

// Table-driven CRC routines over byte buffers. Each takes the running value from the caller and
// returns the new one, so a checksum can be computed over data that arrives in pieces. They keep no
// state and read nothing but the given bytes and the constant tables, so any thread may call them.

#include <cstdint>

// CRC-16, polynomial 0x1021, most significant bit first, no reflection and no final inversion.
// Start 0 gives CRC-16/XMODEM, start 0xFFFF gives CRC-16/IBM-3740.
std::uint16_t crc16_update(const void* data, std::uint32_t length, std::uint16_t start);

// CRC-32 of zip, PNG and Ethernet (reflected polynomial 0xEDB88320), with the usual inversion on the
// way in and out. Start 0 for a fresh checksum; the result for one piece is the start for the next.
std::uint32_t crc32_update(const void* data, std::uint32_t length, std::uint32_t start);

// The same CRC-32 over the bytes at last, last - 1, ..., last - (length - 1), in that order: the result
// equals crc32_update over those bytes reversed. To chain, pass the result as the start for the piece
// just below in memory. With length 0 it returns start and reads nothing, wherever last points.
std::uint32_t crc32_update_backward(const void* last, std::uint32_t length, std::uint32_t start);

// Entry i: the register after i is shifted through polynomial 0x1021 eight times from the top byte.
extern const std::uint16_t crc16_table[256];

// Entry i: the register after i is shifted through reflected polynomial 0xEDB88320 eight times.
extern const std::uint32_t crc32_table[256];
