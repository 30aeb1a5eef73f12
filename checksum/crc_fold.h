#pragma once

// The fold template, written once over the vector width: registers of 16, 32 or 64 bytes are folded
// side by side, each stepping over the others every round, so the multiplies of one round overlap; at
// the end every register is stepped over the ones after it at once and the sum gathered in the last,
// whose lanes and the 16-byte blocks after it go straight into the final reduction (crc_reduce.h). A
// message that is no multiple of 16 bytes has its first 1 to 15 bytes cut off.

#include "crc_reduce.h"
#include "crc_vector.h"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace crc_fold {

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

// The CRC of a message that ends in the register a and Later 16-byte blocks from p on: every lane and
// block multiplied at once by its distance from the end into G1, so that only their sum waits for the
// Barrett steps. The 512-bit registers take two or three such blocks as one register's last lanes
// (load_tail), in one load and one multiply; a single block costs less on its own.
template <typename V, kind K, std::uint32_t Later>
std::uint32_t reduce_register(const typename V::type& a, const unsigned char* p)
{
    typename V::type m = a, k;
    V::set_lane_constants(k, lane_g1_constants<V, K, Later>.c);
    V::multiply(m, k);
    __m128i g1;
    if constexpr (Later >= 2 && V::lanes == 4) {
        typename V::type t;
        load_tail<V, K, Later>(t, p);
        V::set_lane_constants(k, lane_g1_constants<V, K, 0>.c);
        V::multiply(t, k);
        V::add(m, t);
    }
    V::sum_lanes(g1, m);
    if constexpr (Later == 0 || (Later >= 2 && V::lanes == 4)) {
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

// The Left whole registers from p on, after the register joined: joined is stepped over all of them,
// each of them over the ones after it, and the sum gathered in joined. Left is fixed at compile time so
// that every constant's address is too and nothing is indexed at run time.
template <typename V, kind K, std::uint32_t Left>
void fold_left(typename V::type& joined, const unsigned char* p)
{
    static_assert(Left >= 1 && Left <= 7, "join_constants has constants for up to seven registers");
    typename V::type b, k;
    V::load_constants(k, &join_constants<V, K>[Left - 1].low);
    load_block<V, K>(b, p, Left - 1);
    V::fold_in(joined, k, b);
#pragma GCC unroll 8
    for (std::uint32_t i = 0; i + 1 < Left; ++i) {
        load_block<V, K>(b, p, i);
        V::load_constants(k, &join_constants<V, K>[Left - 2 - i].low);
        V::fold_in(b, k, joined);
        joined = b;
    }
}

// The same for left (1 to Most) registers.
template <typename V, kind K, std::uint32_t Most>
void fold_left(typename V::type& joined, const unsigned char* p, std::uint32_t left)
{
    if constexpr (Most > 1) {
        if (left < Most)
            return fold_left<V, K, Most - 1>(joined, p, left);
    }
    fold_left<V, K, Most>(joined, p);
}

// Folds a buffer of 64 bytes or more, a multiple of 16, whose first block takes start added: N
// registers of the width V side by side, each stepping over the others every round, so that the
// multiplies of one round overlap. At the end every register, then every whole register left after the
// rounds, is multiplied at once by its own distance from the last one and added to it, and that one's
// lanes and the 16-byte blocks after it go straight into the final reduction (reduce_register), so
// that only the additions wait on each other. A buffer too short for N registers takes half as many.
template <typename V, kind K, std::uint32_t N = V::accumulators>
std::uint32_t fold_blocks(const unsigned char* p, std::uint32_t length, const __m128i& start)
{
    constexpr std::uint32_t width = 16 * V::lanes, round = N * width;
    static_assert(N >= 1 && N <= 8, "join_constants has constants for up to eight registers");
    static_assert(width <= 64, "a buffer of 64 bytes fills one register");
    if constexpr (N > 1) {
        if (length < round)
            return fold_blocks<V, K, N / 2>(p, length, start);
    }
    typename V::type a[N], b, k;
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i < N; ++i)
        load_block<V, K>(a[i], p, i);
    add_start<V, K>(a[0], start);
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
    // Each register is stepped over the ones after it, all at once, and the products summed onto the last.
    typename V::type joined = a[N - 1];
#pragma GCC unroll 16
    for (std::uint32_t i = 0; i + 1 < N; ++i) {
        V::load_constants(k, &join_constants<V, K>[N - 2 - i].low);
        V::fold_in(a[i], k, joined);
        joined = a[i];
    }
    // Up to N - 1 whole registers are left (none where N is 1: its rounds take every one).
    if constexpr (N > 1) {
        if (const std::uint32_t left = length / width; left != 0) {
            fold_left<V, K, N - 1>(joined, p, left);
            p = advance<K>(p, left * width);
            length -= left * width;
        }
    }
    return reduce_register<V, K>(joined, p, length / 16);
}

// Folds a buffer of 16 bytes or more with the folds of the width V from 64 bytes on. Where the length
// is no multiple of 16, the message's first 1 to 15 bytes are cut off as a short block (split_head),
// which is folded over the next block and added to it, so that the rest ends on a whole block.
template <typename V, kind K>
std::uint32_t fold_message(const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    if (length < 64)
        return fold_short<K>(p, length, crc);
    __m128i start;
    place_start<K>(start, crc);
    if (const std::uint32_t r = length % 16; r != 0) {
        __m128i first, k;
        split_head<K>(first, start, p, r);
        fold_constants<v128, K, 128>(k);
        v128::fold_in(first, k, start);
        start = first;
        p = advance<K>(p, r);
        length -= r;
    }
    return fold_blocks<V, K>(p, length, start);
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
