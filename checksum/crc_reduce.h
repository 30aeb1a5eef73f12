#pragma once

// The ends of every fold: the final reductions of a folded 128-bit value to the CRC, the first 1 to 15
// bytes of a message that is no multiple of 16 bytes cut off as a short block, and the short fold of 16
// to 63 bytes, which takes no loop.

#include "crc_fold_constants.h"
#include "crc_vector.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace crc_fold {

// CRC-32 of the folded message V (reflected: bit k of the register is the coefficient of x^(127 - k)):
// V * x^32 mod P. With H the low (earlier) half of V and L the high one, V * x^32 = H * x^96 + L * x^32.
// 1. G1 = H * (x^96 mod P) + L * x^32, of degree < 96, held as G1 * x^32 (bits 0..95): H times
//    crc32_k(95) gives H * x^128, and L moved to the low half is L * x^64. G1's top 64 terms T are
//    then bits 0..63, its low 32 terms R bits 64..95.
// 2. Barrett: q = floor(G1 / P) = floor(T * mu / x^64), mu = floor(x^96 / P) = x^64 + mu', which is
//    T + floor(T * mu' / x^64): the product's low half, moved up one bit (a product of two reflected
//    halves comes out one power of x too high).
// 3. The CRC is the low 32 terms of G1 + q * P, which are R + those of q * P', P' = P - x^32: with P'
//    moved up one bit they are the product's bits 64..95, where R is too.
// Steps 2 and 3, from G1 as step 1 holds it.
inline CRC_TARGET128 std::uint32_t barrett_crc32(const __m128i& g1)
{
    const __m128i q = _mm_xor_si128(
        g1, _mm_slli_epi64(_mm_clmulepi64_si128(g1, set_halves(0, crc_fold::crc32_mu96), 0x00), 1));
    const __m128i qp = _mm_clmulepi64_si128(q, set_halves(0, crc_fold::crc32_p_low), 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(g1, qp), 2));
}

inline CRC_TARGET128 std::uint32_t reduce_crc32(const __m128i& v)
{
    return barrett_crc32(_mm_xor_si128(_mm_clmulepi64_si128(v, set_halves(0, crc_fold::crc32_k(95)), 0x00),
                                       _mm_srli_si128(v, 8)));
}

// CRC-16 of the folded message V (most significant bit first, bit k the coefficient of x^k):
// V * x^16 mod P. With H the high (earlier) half of V and L the low one, V * x^16 = H * x^80 + L * x^16.
// 1. G1 = H * (x^80 mod P) + L * x^16, of degree < 80, held as G1 * x^48, so that its top 64 terms T
//    are the high half and its low 16 terms R bits 48..63: the residue moved up 48 bits, L moved to
//    the high half.
// 2. Barrett: q = floor(G1 / P) = floor(T * mu / x^64), mu = floor(x^80 / P) = x^64 + mu', which is
//    T + floor(T * mu' / x^64), the product's high half.
// 3. The CRC is the low 16 terms of G1 + q * P, which are R + those of q * (P - x^16): with P - x^16
//    moved up 48 bits, the product's bits 48..63.
// No step waits on a shift.
// Steps 2 and 3, from G1 as step 1 holds it.
inline CRC_TARGET128 std::uint32_t barrett_crc16(const __m128i& g1)
{
    const __m128i q = _mm_xor_si128(g1, _mm_clmulepi64_si128(g1, set_halves(0, crc_fold::crc16_mu80), 0x01));
    const __m128i qp = _mm_clmulepi64_si128(q, set_halves(0, crc_fold::crc16_poly << 48), 0x01);
    return static_cast<std::uint32_t>(_mm_extract_epi16(_mm_xor_si128(g1, qp), 3));
}

inline CRC_TARGET128 std::uint32_t reduce_crc16(const __m128i& v)
{
    return barrett_crc16(_mm_xor_si128(
        _mm_clmulepi64_si128(v, set_halves(crc_fold::crc16_k(80) << 48, 0), 0x11), _mm_slli_si128(v, 8)));
}

template <kind K>
std::uint32_t reduce(const __m128i& v)
{
    return K == kind::crc16 ? reduce_crc16(v) : reduce_crc32(v);
}

// Steps 2 and 3 alone.
template <kind K>
std::uint32_t barrett(const __m128i& g1)
{
    return K == kind::crc16 ? barrett_crc16(g1) : barrett_crc32(g1);
}

// A block D bits before the message's end, multiplied straight into step 1's G1 as that holds it: step
// 1 is the fold over 64 bits (CRC-32) or 16 (CRC-16, its products moved up 48 bits), so this is the
// fold over D more.
constexpr std::uint64_t g1_high(kind k, std::uint32_t d)
{
    return k == kind::crc16 ? fold_high(k, d + 16) << 48 : fold_high(k, d + 64);
}
constexpr std::uint64_t g1_low(kind k, std::uint32_t d)
{
    return k == kind::crc16 ? fold_low(k, d + 16) << 48 : fold_low(k, d + 64);
}

template <kind K, std::uint32_t D>
void to_g1(__m128i& b)
{
    constexpr std::uint64_t high = g1_high(K, D), low = g1_low(K, D);
    __m128i k;
    v128::set_constants(k, high, low);
    v128::multiply(b, k);
}

// Byte shuffles for split_head, as windows into three rows: a shuffle index k - 16 in the middle row
// (0x80, out of range, gives a zero byte). In a CRC-32 register the message's byte j is byte j; CRC-16
// swaps the bytes of each block, so there byte j is byte 15 - j and every window is mirrored.
inline constexpr unsigned char head_shuffle[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};

// Constants for one register over 1 to 7 registers of its width, each pair as a lane holds it (the low
// half's first), so that a register of them is one broadcast load, with no shuffle to order the halves.
struct alignas(16) constant_pair {
    std::uint64_t low, high;
};
template <typename V, kind K>
constexpr constant_pair join_constants[7] = {
    {fold_low(K, 1 * 128 * V::lanes), fold_high(K, 1 * 128 * V::lanes)},
    {fold_low(K, 2 * 128 * V::lanes), fold_high(K, 2 * 128 * V::lanes)},
    {fold_low(K, 3 * 128 * V::lanes), fold_high(K, 3 * 128 * V::lanes)},
    {fold_low(K, 4 * 128 * V::lanes), fold_high(K, 4 * 128 * V::lanes)},
    {fold_low(K, 5 * 128 * V::lanes), fold_high(K, 5 * 128 * V::lanes)},
    {fold_low(K, 6 * 128 * V::lanes), fold_high(K, 6 * 128 * V::lanes)},
    {fold_low(K, 7 * 128 * V::lanes), fold_high(K, 7 * 128 * V::lanes)},
};

// G1, as step 1 holds it, of all the message before Later blocks from p on, with those blocks added
// (the first of them with extra added), each multiplied by its distance from the end; then reduced.
template <kind K, std::uint32_t Later, std::size_t... I>
std::uint32_t reduce_g1_blocks(__m128i& g1, const unsigned char* p, const __m128i& extra,
                               std::index_sequence<I...>)
{
    __m128i c[Later];
    (load_block<v128, K>(c[I], advance<K>(p, 16 * I), 0), ...);
    v128::add(c[0], extra);
    ((to_g1<K, 128 * (Later - 1 - I)>(c[I]), v128::add(g1, c[I])), ...);
    return barrett<K>(g1);
}

template <kind K, std::uint32_t Later, std::size_t... I>
std::uint32_t reduce_blocks(__m128i& first, const unsigned char* p, const __m128i& extra,
                            std::index_sequence<I...>)
{
    to_g1<K, 128 * Later>(first);
    return reduce_g1_blocks<K, Later>(first, p, extra, std::index_sequence<I...>());
}

template <kind K>
std::uint32_t reduce_blocks(__m128i& first, const unsigned char* p, std::uint32_t later, const __m128i& extra)
{
    if (later == 1)
        return reduce_blocks<K, 1>(first, p, extra, std::make_index_sequence<1>());
    if (later == 2)
        return reduce_blocks<K, 2>(first, p, extra, std::make_index_sequence<2>());
    return reduce_blocks<K, 3>(first, p, extra, std::make_index_sequence<3>());
}

// The message's first r (1 to 15) bytes with the start register s added: first becomes a block of
// them, at its end, zeros before them. The start register goes onto the message's first bytes, which
// that block may hold only part of: s becomes the rest of it, moved down by r bytes, to go onto the
// next block. The windows are head_shuffle's.
template <kind K>
void split_head(__m128i& first, __m128i& s, const unsigned char* p, std::uint32_t r)
{
    const bool mirrored = K == kind::crc16;
    __m128i order;
    load_block<v128, K>(first, p, 0);
    v128::add(first, s);
    // Signed offsets, so that both windows are one address computation apart.
    const auto from = static_cast<std::ptrdiff_t>(r);
    load16(order, mirrored ? head_shuffle + 32 - from : head_shuffle + from);
    shuffle(first, order);
    load16(order, mirrored ? head_shuffle + 16 - from : head_shuffle + 16 + from);
    shuffle(s, order);
}

// 16 to 63 bytes, with no chain of folds: each 16-byte block is multiplied by x to the power of its
// distance from the end at once, so that all the multiplies overlap and only their sum waits to be
// reduced, rather than one block after the other, each waiting for the fold before it. Where the
// length is no multiple of 16, the blocks are cut from the end and the first one is short
// (split_head).
template <kind K>
std::uint32_t fold_short(const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    const std::uint32_t r = length % 16;
    __m128i first, start;
    place_start<K>(start, crc);
    if (r == 0) {
        load_block<v128, K>(first, p, 0);
        v128::add(first, start);
        if (length == 16)
            return reduce<K>(first);
        __m128i none;
        set_zero(none);
        return reduce_blocks<K>(first, advance<K>(p, 16), length / 16 - 1, none);
    }
    split_head<K>(first, start, p, r);
    return reduce_blocks<K>(first, advance<K>(p, r), length / 16, start);
}

} // namespace crc_fold
