#pragma once

// The fold template, written once over the vector width: registers of 16, 32 or 64 bytes are folded
// side by side, each stepping over the others every round, so the multiplies of one round overlap; at
// the end they are folded into one 128-bit value, the last 1 to 15 bytes shifted in, and that is
// reduced to the CRC (crc_reduce.h).

#include "crc_reduce.h"
#include "crc_vector.h"

#include <cstddef>
#include <cstdint>
#include <utility>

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
        // of single lanes.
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

// For a register followed by Later 16-byte blocks at the message's end: each lane's constants for its
// distance from the end, straight into the final reduction's G1 (as to_g1).
template <typename V>
struct lane_constants {
    std::uint64_t c[2 * V::lanes];
};
template <typename V, kind K, std::uint32_t Later>
constexpr lane_constants<V> make_lane_g1_constants()
{
    lane_constants<V> k{};
    for (std::uint32_t i = 0; i < V::lanes; ++i) {
        const std::uint32_t in_message = K == kind::crc32_backward ? V::lanes - 1 - i : i;
        const std::uint32_t d = 128 * (V::lanes - 1 - in_message + Later);
        k.c[2 * i] = g1_low(K, d);
        k.c[2 * i + 1] = g1_high(K, d);
    }
    return k;
}
template <typename V, kind K, std::uint32_t Later>
constexpr lane_constants<V> lane_g1_constants = make_lane_g1_constants<V, K, Later>();

// The CRC of a whose register is followed by Later 16-byte blocks from p on, which end the message:
// every lane and block multiplied at once by its distance from the end into G1, so that only their sum
// waits for the Barrett steps.
template <typename V, kind K, std::uint32_t Later>
std::uint32_t reduce_register(const typename V::type& a, const unsigned char* p)
{
    typename V::type m = a, k;
    V::set_lane_constants(k, lane_g1_constants<V, K, Later>.c);
    V::multiply(m, k);
    __m128i g1;
    V::sum_lanes(g1, m);
    if constexpr (Later == 0) {
        return barrett<K>(g1);
    } else {
        __m128i none;
        set_zero(none);
        return reduce_g1_blocks<K, Later>(g1, p, none, std::make_index_sequence<Later>());
    }
}

template <typename V, kind K>
std::uint32_t reduce_register(const typename V::type& a, const unsigned char* p, std::uint32_t later)
{
    if (later == 0)
        return reduce_register<V, K, 0>(a, p);
    if (later == 1)
        return reduce_register<V, K, 1>(a, p);
    if (later == 2)
        return reduce_register<V, K, 2>(a, p);
    return reduce_register<V, K, 3>(a, p);
}

// Folds a buffer of 16 bytes or more: N registers of the width V side by side, each stepping over the
// others every round, so that the multiplies of one round overlap; at the end they are folded into one
// register, its lanes into one 128-bit value, and that is reduced to the CRC. What is left after the
// rounds (whole registers, then 16-byte blocks, then the last 1 to 15 bytes) is added with every block
// multiplied at once by its own distance from the end, so that only the additions wait on each other.
// A buffer too short for N registers takes half as many; one under 64 bytes takes the short fold.
template <typename V, kind K, std::uint32_t N = V::accumulators>
std::uint32_t fold_blocks(const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    constexpr std::uint32_t width = 16 * V::lanes, round = N * width;
    static_assert(N >= 1 && N <= 8, "join_constants has constants for up to eight registers");
    if (length < 64)
        return fold_short<K>(p, length, crc);
    if (length < round) {
        if constexpr (N > 1)
            return fold_blocks<V, K, N / 2>(p, length, crc);
        else
            return fold_short<K>(p, length, crc); // no register is wider than 64 bytes
    }
    typename V::type a[N], b, k;
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < N; ++i)
        load_block<V, K>(a[i], p, i);
    add_start<V, K>(a[0], crc);
    p = advance<K>(p, round);
    length -= round;
    fold_constants<V, K, round * 8>(k);
    for (; length >= round; length -= round) {
#pragma GCC unroll 16
        for (std::uint32_t i = 0; i < N; ++i) {
            load_block<V, K>(b, p, i);
            V::fold_in(a[i], k, b);
        }
        p = advance<K>(p, round);
    }
    // Each register is stepped over the ones after it and added to the next.
    typename V::type joined = a[N - 1];
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i + 1 < N; ++i) {
        V::set_constants(k, join_constants<V, K>[N - 2 - i][0], join_constants<V, K>[N - 2 - i][1]);
        V::fold_in(a[i], k, joined);
        joined = a[i];
    }
    // Up to N - 1 whole registers are left: the joined one is stepped over all of them, each of them
    // over the ones after it.
    if (const std::uint32_t left = length / width; left != 0) {
        V::set_constants(k, join_constants<V, K>[left - 1][0], join_constants<V, K>[left - 1][1]);
        load_block<V, K>(b, p, left - 1);
        V::fold_in(joined, k, b);
        for (std::uint32_t i = 0; i + 1 < left; ++i) {
            load_block<V, K>(b, p, i);
            V::set_constants(k, join_constants<V, K>[left - 2 - i][0], join_constants<V, K>[left - 2 - i][1]);
            V::fold_in(b, k, joined);
            joined = b;
        }
        p = advance<K>(p, left * width);
        length -= left * width;
    }
    if (length % 16 == 0)
        return reduce_register<V, K>(joined, p, length / 16);
    __m128i v;
    join_lanes<V, K>(v, joined);
    // Up to three 16-byte blocks, then the tail.
    if (const std::uint32_t blocks = length / 16; blocks != 0) {
        __m128i none;
        set_zero(none);
        add_blocks<K>(v, p, blocks, none);
        p = advance<K>(p, 16 * blocks);
        length -= 16 * blocks;
    }
    if (length != 0) {
        __m128i k128;
        fold_constants<v128, K, 128>(k128);
        add_tail<K>(v, k128, p, length);
    }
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
