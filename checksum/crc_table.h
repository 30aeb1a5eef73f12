#pragma once

// The table paths: the bulk of a buffer several bytes at a time with the slices of crc_tables.cpp,
// finished byte by byte, with the same results as the byte-at-a-time loop. Words are assembled from
// single bytes, so neither the alignment of the buffer nor the byte order of the machine matters.
// Inline, so that the public routines take short buffers through no further call.

#include "crc.h"
#include "crc_paths.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc_table {

// Slice k of a table is the effect on the register of one byte followed by k zero bytes. With
// consecutive slices several bytes are folded in at once: each byte looks up the slice for the number
// of bytes still to come behind it, and the entries are xored together.
template <typename Crc, std::size_t Count>
using slices = std::array<std::array<Crc, 256>, Count>;

// A CRC-32 taken a word at a time is still one long chain of dependent look-ups, which leaves the
// processor waiting. So the bulk is dealt out to five lanes, word by word (word j goes to lane j mod 5),
// each with a register of its own that runs as if the other lanes' words were zero; the five chains
// are independent and overlap. After each of its words a lane has to step over the other four lanes'
// words as well, which its tables fold in (a byte followed by up to three more of its word and sixteen
// zero bytes). The last round joins the lanes again, one word at a time.
constexpr std::uint32_t lane_count = 5;
constexpr std::uint32_t round_bytes = 4 * lane_count;

// CRC-16 has one 16-bit chain only; sixteen bytes a step are plenty for it.
constexpr std::uint32_t crc16_slice_count = 16;

// Slices 0 to 3 of the CRC-32 table take a word; slices 4 to 15, with them, 16 bytes in one step
// (crc32_step); slices round_bytes - 4 to round_bytes - 1 step a lane over a round.
extern const slices<std::uint32_t, 4> crc32_word_slices;
extern const slices<std::uint32_t, 12> crc32_block_slices;
extern const slices<std::uint32_t, 4> crc32_lane_slices;
extern const slices<std::uint32_t, 4> crc32_reversed_lane_slices;
extern const slices<std::uint16_t, crc16_slice_count> crc16_slices;

constexpr std::uint32_t reverse_bytes(std::uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

// Compilers turn these into a single load (with a byte swap where the order differs).
inline std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint32_t load_be32(const unsigned char* p)
{
    return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[0]} << 24;
}

// Four bytes, the first to be processed in the low byte of w, looked up in slices k + 3 down to k.
template <typename Crc, std::size_t Count>
inline Crc fold4(const slices<Crc, Count>& t, std::size_t k, std::uint32_t w)
{
    return static_cast<Crc>(t[k + 3][w & 0xFF] ^ t[k + 2][(w >> 8) & 0xFF] ^ t[k + 1][(w >> 16) & 0xFF] ^
                            t[k][w >> 24]);
}

inline std::uint32_t word_step(std::uint32_t crc, std::uint32_t w)
{
    return fold4(crc32_word_slices, 0, crc ^ w);
}

#define CRC_TABLE_INLINE inline __attribute__((always_inline))

// N bytes (1 to 16) in one step, with no chain of look-ups: byte i is looked up in the slice for the
// N - 1 - i bytes behind it, the register's bytes added to the first four, and what is left of the
// register (N under 4) moves down past them. Forward the bytes are at[0], at[1], ...; backward at[-1],
// at[-2], .... The entries are summed in four lanes, so that the additions wait on few others.
template <std::uint32_t N, bool Backward = false>
CRC_TABLE_INLINE std::uint32_t crc32_step(std::uint32_t crc, const unsigned char* at)
{
    static_assert(N >= 1 && N <= 16, "slices 0 to 15 exist");
    std::uint32_t sum[4] = {};
    if constexpr (N < 4)
        sum[3] = crc >> (8 * N);
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < N; ++i) {
        const std::uint32_t b = Backward ? at[-1 - static_cast<std::ptrdiff_t>(i)] : at[i];
        const std::uint32_t c = i < 4 ? crc >> (8 * i) : 0;
        const std::uint32_t slice = N - 1 - i;
        const auto& t = slice < 4 ? crc32_word_slices[slice] : crc32_block_slices[slice - 4];
        sum[i % 4] ^= t[(b ^ c) & 0xFF];
    }
    return (sum[0] ^ sum[1]) ^ (sum[2] ^ sum[3]);
}

// 0 to 15 bytes in one step of exactly that many.
template <bool Backward = false>
CRC_TABLE_INLINE std::uint32_t crc32_bytes(std::uint32_t crc, const unsigned char* at, std::uint32_t length)
{
    switch (length) {
    case 1:
        return crc32_step<1, Backward>(crc, at);
    case 2:
        return crc32_step<2, Backward>(crc, at);
    case 3:
        return crc32_step<3, Backward>(crc, at);
    case 4:
        return crc32_step<4, Backward>(crc, at);
    case 5:
        return crc32_step<5, Backward>(crc, at);
    case 6:
        return crc32_step<6, Backward>(crc, at);
    case 7:
        return crc32_step<7, Backward>(crc, at);
    case 8:
        return crc32_step<8, Backward>(crc, at);
    case 9:
        return crc32_step<9, Backward>(crc, at);
    case 10:
        return crc32_step<10, Backward>(crc, at);
    case 11:
        return crc32_step<11, Backward>(crc, at);
    case 12:
        return crc32_step<12, Backward>(crc, at);
    case 13:
        return crc32_step<13, Backward>(crc, at);
    case 14:
        return crc32_step<14, Backward>(crc, at);
    case 15:
        return crc32_step<15, Backward>(crc, at);
    default:
        return crc;
    }
}

// 0 to 19 bytes: one step, or one of 16 bytes and one of the rest.
template <bool Backward = false>
CRC_TABLE_INLINE std::uint32_t crc32_under_20(std::uint32_t crc, const unsigned char* at,
                                              std::uint32_t length)
{
    if (length >= 16) {
        crc = crc32_step<16, Backward>(crc, at);
        at = Backward ? at - 16 : at + 16;
        length -= 16;
    }
    return crc32_bytes<Backward>(crc, at, length);
}

inline std::uint32_t lane_step(std::uint32_t crc, std::uint32_t w)
{
    return fold4(crc32_lane_slices, 0, crc ^ w);
}

// Going backward, the bytes of a word come highest address first, the reverse of how a word would be
// loaded forward. Rather than reverse every word, the backward lanes keep their registers with the
// bytes reversed, and their tables (crc32_reversed_lane_slices) hold the entries reversed to match.
//
// A lane step on a reversed register, with the word taken in memory order: the byte that comes first
// is now the top one.
inline std::uint32_t reversed_lane_step(std::uint32_t crc, std::uint32_t w)
{
    const std::uint32_t x = crc ^ w;
    const auto& t = crc32_reversed_lane_slices;
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
}

// CRC-16, in its register of 16 bits, N bytes (1 to 16) in one step as crc32_step: the register's top
// byte meets the first data byte, its low byte the second (or, for one byte, moves up past it).
template <std::uint32_t N>
CRC_TABLE_INLINE std::uint32_t crc16_step(std::uint32_t crc, const unsigned char* p)
{
    static_assert(N >= 1 && N <= crc16_slice_count, "slices 0 to 15 exist");
    const auto& t = crc16_slices;
    std::uint32_t sum[4] = {t[N - 1][p[0] ^ (crc >> 8)], 0, 0, 0};
    if constexpr (N == 1)
        sum[1] = (crc << 8) & 0xFFFF;
    else
        sum[1] = t[N - 2][p[1] ^ (crc & 0xFF)];
#pragma GCC unroll 16
    for (std::uint32_t i = 2; i < N; ++i)
        sum[i % 4] ^= t[N - 1 - i][p[i]];
    return (sum[0] ^ sum[1]) ^ (sum[2] ^ sum[3]);
}

// 0 to 15 bytes in one step of exactly that many.
CRC_TABLE_INLINE std::uint16_t crc16_bytes(std::uint32_t crc, const unsigned char* p, std::uint32_t length)
{
    switch (length) {
    case 1:
        return static_cast<std::uint16_t>(crc16_step<1>(crc, p));
    case 2:
        return static_cast<std::uint16_t>(crc16_step<2>(crc, p));
    case 3:
        return static_cast<std::uint16_t>(crc16_step<3>(crc, p));
    case 4:
        return static_cast<std::uint16_t>(crc16_step<4>(crc, p));
    case 5:
        return static_cast<std::uint16_t>(crc16_step<5>(crc, p));
    case 6:
        return static_cast<std::uint16_t>(crc16_step<6>(crc, p));
    case 7:
        return static_cast<std::uint16_t>(crc16_step<7>(crc, p));
    case 8:
        return static_cast<std::uint16_t>(crc16_step<8>(crc, p));
    case 9:
        return static_cast<std::uint16_t>(crc16_step<9>(crc, p));
    case 10:
        return static_cast<std::uint16_t>(crc16_step<10>(crc, p));
    case 11:
        return static_cast<std::uint16_t>(crc16_step<11>(crc, p));
    case 12:
        return static_cast<std::uint16_t>(crc16_step<12>(crc, p));
    case 13:
        return static_cast<std::uint16_t>(crc16_step<13>(crc, p));
    case 14:
        return static_cast<std::uint16_t>(crc16_step<14>(crc, p));
    case 15:
        return static_cast<std::uint16_t>(crc16_step<15>(crc, p));
    default:
        return static_cast<std::uint16_t>(crc);
    }
}

// The table paths, written once and inlined both into the public routines, whose short buffers thus go
// through no further call, and into the chosen path's side where the processor has no folds.
CRC_TABLE_INLINE std::uint16_t crc16_by_tables(const void* data, std::uint32_t length, std::uint16_t start)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = start;
    for (; length >= 16; length -= 16, p += 16)
        crc = crc16_step<16>(crc, p);
    return crc16_bytes(crc, p, length);
}

CRC_TABLE_INLINE std::uint32_t crc32_by_tables(const void* data, std::uint32_t length, std::uint32_t start)
{
    if (length == 0)
        return start;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = ~start;
    // On its own, so that this path needs none of the registers the lanes save and restore.
    if (length < round_bytes)
        return ~crc32_under_20(crc, p, length);
    const std::uint32_t rounds = length / round_bytes;
    length -= rounds * round_bytes;
    std::uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    const unsigned char* const last_round = p + static_cast<std::size_t>(rounds - 1) * round_bytes;
    for (; p != last_round; p += round_bytes) {
        c0 = lane_step(c0, load_le32(p));
        c1 = lane_step(c1, load_le32(p + 4));
        c2 = lane_step(c2, load_le32(p + 8));
        c3 = lane_step(c3, load_le32(p + 12));
        c4 = lane_step(c4, load_le32(p + 16));
    }
    // Each lane's register is up to date just before its own word of the last round.
    crc = word_step(c0, load_le32(p));
    crc = word_step(crc ^ c1, load_le32(p + 4));
    crc = word_step(crc ^ c2, load_le32(p + 8));
    crc = word_step(crc ^ c3, load_le32(p + 12));
    crc = word_step(crc ^ c4, load_le32(p + 16));
    p += round_bytes;
    return ~crc32_under_20(crc, p, length);
}

// As crc32_by_tables, walking down from one past the last byte, so that no pointer below the buffer is
// ever formed. The highest byte of a word comes first, so outside the lanes words are taken most
// significant byte first.
CRC_TABLE_INLINE std::uint32_t crc32_backward_by_tables(const void* last, std::uint32_t length,
                                                        std::uint32_t start)
{
    if (length == 0)
        return start;
    std::uint32_t crc = ~start;
    // On its own, as forward; its cursor too, which the lanes would keep in a saved register.
    if (length < round_bytes)
        return ~crc32_under_20<true>(crc, static_cast<const unsigned char*>(last) + 1, length);
    const unsigned char* end = static_cast<const unsigned char*>(last) + 1;
    const std::uint32_t rounds = length / round_bytes;
    length -= rounds * round_bytes;
    std::uint32_t c0 = reverse_bytes(crc), c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    const unsigned char* const last_round = end - static_cast<std::size_t>(rounds - 1) * round_bytes;
    while (end != last_round) {
        end -= round_bytes;
        c0 = reversed_lane_step(c0, load_le32(end + 16));
        c1 = reversed_lane_step(c1, load_le32(end + 12));
        c2 = reversed_lane_step(c2, load_le32(end + 8));
        c3 = reversed_lane_step(c3, load_le32(end + 4));
        c4 = reversed_lane_step(c4, load_le32(end));
    }
    end -= round_bytes;
    crc = word_step(reverse_bytes(c0), load_be32(end + 16));
    crc = word_step(crc ^ reverse_bytes(c1), load_be32(end + 12));
    crc = word_step(crc ^ reverse_bytes(c2), load_be32(end + 8));
    crc = word_step(crc ^ reverse_bytes(c3), load_be32(end + 4));
    crc = word_step(crc ^ reverse_bytes(c4), load_be32(end));
    return ~crc32_under_20<true>(crc, end, length);
}

} // namespace crc_table
