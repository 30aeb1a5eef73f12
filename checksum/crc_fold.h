#pragma once

// The fold template, written once over the vector width: registers of 16, 32 or 64 bytes are folded
// side by side, each stepping over the others every round, so the multiplies of one round overlap; at
// the end they are folded into one 128-bit value, the last 1 to 15 bytes shifted in, and that is
// reduced to the CRC (crc_reduce.h).

#include "crc_reduce.h"
#include "crc_vector.h"

#include <cstddef>
#include <cstdint>

namespace crc_fold {

// For four lanes at once: each lane's constants for its distance from the last lane in the message
// (lane 3 forward, lane 0 backward), which needs none.
template <kind K>
constexpr std::uint64_t four_lane_constants[8] = {
    K == kind::crc32_backward ? 0 : fold_low(K, 384),   K == kind::crc32_backward ? 0 : fold_high(K, 384),
    fold_low(K, K == kind::crc32_backward ? 128 : 256), fold_high(K, K == kind::crc32_backward ? 128 : 256),
    fold_low(K, K == kind::crc32_backward ? 256 : 128), fold_high(K, K == kind::crc32_backward ? 256 : 128),
    K == kind::crc32_backward ? fold_low(K, 384) : 0,   K == kind::crc32_backward ? fold_high(K, 384) : 0,
};

// The lanes of a, in the order the message takes them, folded onto the last one.
template <typename V, kind K>
void join_lanes(__m128i& v, const typename V::type& a)
{
    if constexpr (V::lanes == 4) {
        // Each lane by its own distance, at once: two multiplies of the whole register rather than six
        // of single lanes (measured: 10% faster at 1 KiB, 2% at 4 KiB).
        typename V::type k;
        V::set_lane_constants(k, four_lane_constants<K>);
        V::join(v, a, k, K == kind::crc32_backward ? 0xFC : 0x3F);
    } else {
        __m128i lane[2];
        V::split(a, lane);
        if constexpr (V::lanes == 1) {
            v = lane[0];
        } else {
            // Going backward the lane that comes first is the high one.
            const bool high_first = K == kind::crc32_backward;
            __m128i k;
            fold_constants<v128, K, 128>(k);
            v = lane[high_first ? 1 : 0];
            v128::fold_in(v, k, lane[high_first ? 0 : 1]);
        }
    }
}

// How far ahead of the folds the memory is asked for, one line at a time: far enough that a line
// arrives before the folds reach it, near enough that it is still in the first-level cache then. For
// a processor whose own prefetcher falls behind a stream of folds; on the AMD EPYC build machine it
// neither helps nor costs (bench/README.md).
constexpr std::uint32_t prefetch_ahead = 1024;

// Folds a buffer of 16 bytes or more: V::accumulators registers of the width V side by side, each
// stepping over the others every round, so that the multiplies of one round overlap; at the
// end they are folded into one register, its lanes into one 128-bit value, and what is left (16-byte
// blocks, then the last 1 to 15 bytes) onto that, which is then reduced to the CRC. A buffer too short
// to fill every accumulator takes the next narrower width.
template <typename V, kind K>
std::uint32_t fold_blocks(const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    constexpr std::uint32_t n = V::accumulators, width = 16 * V::lanes, round = n * width;
    static_assert(n >= 2 && n <= 8, "join_constants has constants for up to eight accumulators");
    __m128i v;
    if (length < round) {
        if constexpr (V::lanes > 1) {
            return fold_blocks<typename V::narrower, K>(p, length, crc);
        } else {
            return fold_short<K>(p, length, crc);
        }
    } else {
        typename V::type a[n], b, k;
#pragma GCC unroll 16
        for (std::uint32_t i = 0; i < n; ++i)
            load_block<V, K>(a[i], p, i);
        add_start<V, K>(a[0], crc);
        p = advance<K>(p, round);
        length -= round;
        fold_constants<V, K, round * 8>(k);
        const auto fold_round = [&] {
#pragma GCC unroll 16
            for (std::uint32_t i = 0; i < n; ++i) {
                load_block<V, K>(b, p, i);
                V::fold_in(a[i], k, b);
            }
            p = advance<K>(p, round);
        };
        // While the buffer reaches that far, each round asks for the lines prefetch_ahead bytes on.
        for (; length >= round + prefetch_ahead; length -= round) {
#pragma GCC unroll 16
            for (std::uint32_t line = 0; line < round; line += 64)
                __builtin_prefetch(K == kind::crc32_backward ? p - prefetch_ahead - line - 1
                                                             : p + prefetch_ahead + line);
            fold_round();
        }
        for (; length >= round; length -= round)
            fold_round();
        // Each accumulator is stepped over the ones after it and added to the next; the multiplies are
        // independent, only the additions wait on each other.
        typename V::type joined = a[n - 1];
#pragma GCC unroll 16
        for (std::uint32_t i = 0; i + 1 < n; ++i) {
            V::set_constants(k, join_constants<V, K>[n - 2 - i][0], join_constants<V, K>[n - 2 - i][1]);
            V::fold_in(a[i], k, joined);
            joined = a[i];
        }
        for (; length >= width; length -= width) {
            load_block<V, K>(b, p, 0);
            V::fold_in(joined, k, b);
            p = advance<K>(p, width);
        }
        join_lanes<V, K>(v, joined);
    }
    __m128i k128, b128;
    fold_constants<v128, K, 128>(k128);
    // At most three blocks are left, written out: for a short buffer, all the work there is.
#pragma GCC unroll 3
    for (std::uint32_t i = 0; i < 3 && length >= 16; ++i, length -= 16) {
        load_block<v128, K>(b128, p, 0);
        v128::fold_in(v, k128, b128);
        p = advance<K>(p, 16);
    }
    if (length != 0)
        add_tail<K>(v, k128, p, length);
    return reduce<K>(v);
}

// CRC-32 keeps its register inverted, on the way in and out.
template <kind K>
std::uint32_t begin(std::uint32_t start)
{
    return K == kind::crc16 ? start : ~start;
}
template <kind K>
std::uint32_t finish(std::uint32_t crc)
{
    return K == kind::crc16 ? crc : ~crc;
}

} // namespace crc_fold
