#pragma once

// The vector operations of the carry-less multiply folds, for x86 processors that have them: the
// registers of each width (16, 32 or 64 bytes, as 16-byte lanes side by side), loading a message's
// blocks the way each routine sees them, and the start register's place. Compiled by target
// attributes alone, so that the rest of the program, the 32-bit one above all, keeps running on a
// processor without them; nothing here is called before CPUID has said yes (crc_cpu.h).

#include "crc_fold_constants.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

// A 32-bit caller may leave the stack aligned to 4 bytes only (the Windows ABI does); spilled vector
// registers want 16, 32 or 64, so the entry points realign it.
#if defined(__i386__)
#define CRC_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define CRC_ALIGN_STACK
#endif
// Each width's target includes the narrower ones', so that a wide entry point may inline their code.
#define CRC_TARGET128 __attribute__((target("sse4.1,pclmul")))
#define CRC_TARGET128_AVX __attribute__((target("sse4.1,pclmul,avx")))
#define CRC_TARGET256 __attribute__((target("sse4.1,pclmul,avx2,vpclmulqdq")))
#define CRC_TARGET512 __attribute__((target("sse4.1,pclmul,avx2,vpclmulqdq,avx512f,avx512vl,avx512bw")))
// The fold template is compiled for no particular instruction set, so it can serve every width; each
// width's entry point is compiled for its own and takes the template and every operation it calls
// inline (flatten). For the same reason the template never passes or returns a vector by value: the
// operations take references, which mean the same whatever the instruction set.
#define CRC_ENTRY(target) target CRC_ALIGN_STACK __attribute__((flatten))

namespace crc_fold {

// How a routine sees its buffer: CRC-32 forward reads 16-byte blocks in memory order, as loaded;
// CRC-16 the same, each block byte-swapped so that its first bit lands on top; CRC-32 backward takes
// the blocks from the end down, each byte-reversed, which makes it the forward fold over the reversed
// bytes. Forward, the cursor is the next byte to read; backward, one past the highest byte not read.
enum class kind { crc16, crc32, crc32_backward };

// The two 64-bit constants that multiply a 128-bit block by x^D, for the high and the low half (see
// crc_fold_constants.h).
constexpr std::uint64_t fold_high(kind k, std::uint32_t d)
{
    return k == kind::crc16 ? crc_fold::crc16_k(d + 64) : crc_fold::crc32_k(d - 33);
}
constexpr std::uint64_t fold_low(kind k, std::uint32_t d)
{
    return k == kind::crc16 ? crc_fold::crc16_k(d) : crc_fold::crc32_k(d + 31);
}

// The operations of one vector width, whose register holds 16-byte lanes side by side. VPCLMULQDQ
// multiplies each lane by its own constants, so every constant is given for every lane. Lane 0 holds
// the lowest addresses.
struct v128 {
    using type = __m128i;
    static constexpr std::uint32_t lanes = 1, accumulators = 4;

    CRC_TARGET128 static void load(type& v, const unsigned char* p)
    {
        v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    }
    // Each lane with its bytes in reverse order.
    CRC_TARGET128 static void load_reversed(type& v, const unsigned char* p)
    {
        v = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                             _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    }
    CRC_TARGET128 static void set_constants(type& k, std::uint64_t high, std::uint64_t low)
    {
        k = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
    }
    // The constants of every lane from one pair in memory, the low half's first, 16-byte aligned.
    CRC_TARGET128 static void load_constants(type& k, const std::uint64_t* pair)
    {
        k = _mm_load_si128(reinterpret_cast<const __m128i*>(pair));
    }
    // a = a times the constants k, plus b.
    CRC_TARGET128 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)),
                          b);
    }
    CRC_TARGET128 static void add(type& a, const type& b) { a = _mm_xor_si128(a, b); }
    // a = a times the constants k.
    CRC_TARGET128 static void multiply(type& a, const type& k)
    {
        a = _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
    }
    // The register with s in the given lane and zeros elsewhere.
    CRC_TARGET128 static void set_lane(type& v, const __m128i& s, std::uint32_t) { v = s; }
    // Lane i's constants in c[2i] (low half) and c[2i + 1].
    CRC_TARGET128 static void set_lane_constants(type& k, const std::uint64_t (&c)[2])
    {
        set_constants(k, c[1], c[0]);
    }
    // The lanes added up.
    CRC_TARGET128 static void sum_lanes(__m128i& v, const type& a) { v = a; }
};

struct v256 {
    using type = __m256i;
    using narrower = v128;
    static constexpr std::uint32_t lanes = 2, accumulators = 4;

    CRC_TARGET256 static void load(type& v, const unsigned char* p)
    {
        v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    CRC_TARGET256 static void load_reversed(type& v, const unsigned char* p)
    {
        const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                                _mm256_broadcastsi128_si256(order));
    }
    CRC_TARGET256 static void set_constants(type& k, std::uint64_t high, std::uint64_t low)
    {
        k = _mm256_set_epi64x(static_cast<long long>(high), static_cast<long long>(low),
                              static_cast<long long>(high), static_cast<long long>(low));
    }
    CRC_TARGET256 static void load_constants(type& k, const std::uint64_t* pair)
    {
        k = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(pair)));
    }
    CRC_TARGET256 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11)), b);
    }
    CRC_TARGET256 static void add(type& a, const type& b) { a = _mm256_xor_si256(a, b); }
    CRC_TARGET256 static void multiply(type& a, const type& k)
    {
        a = _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11));
    }
    CRC_TARGET256 static void set_lane_constants(type& k, const std::uint64_t (&c)[4])
    {
        k = _mm256_set_epi64x(static_cast<long long>(c[3]), static_cast<long long>(c[2]),
                              static_cast<long long>(c[1]), static_cast<long long>(c[0]));
    }
    CRC_TARGET256 static void sum_lanes(__m128i& v, const type& a)
    {
        v = _mm_xor_si128(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    }
    CRC_TARGET256 static void set_lane(type& v, const __m128i& s, std::uint32_t lane)
    {
        const __m128i zero = _mm_setzero_si128();
        v = lane == 0 ? _mm256_set_m128i(zero, s) : _mm256_set_m128i(s, zero);
    }
};

struct v512 {
    using type = __m512i;
    using narrower = v256;
    // Eight accumulators keep more multiplies in flight than four, where there are registers enough:
    // the 32-bit build has eight only.
    static constexpr std::uint32_t lanes = 4, accumulators = sizeof(void*) == 8 ? 8 : 4;

    // The masked form, since GCC 12's plain one starts from an undefined value that its own warnings
    // then flag.
    CRC_TARGET512 static __m512i broadcast(const __m128i& s)
    {
        return _mm512_maskz_broadcast_i32x4(0xFFFF, s);
    }
    CRC_TARGET512 static void load(type& v, const unsigned char* p) { v = _mm512_loadu_si512(p); }
    CRC_TARGET512 static void load_reversed(type& v, const unsigned char* p)
    {
        const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        v = _mm512_shuffle_epi8(_mm512_loadu_si512(p), broadcast(order));
    }
    // The lanes whose two mask bits are set, the others zero; the whole register lies in the buffer.
    CRC_TARGET512 static void load_masked(type& v, const unsigned char* p, __mmask8 lanes_kept)
    {
        v = _mm512_maskz_loadu_epi64(lanes_kept, p);
    }
    CRC_TARGET512 static void load_masked_reversed(type& v, const unsigned char* p, __mmask8 lanes_kept)
    {
        const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        v = _mm512_shuffle_epi8(_mm512_maskz_loadu_epi64(lanes_kept, p), broadcast(order));
    }
    CRC_TARGET512 static void set_constants(type& k, std::uint64_t high, std::uint64_t low)
    {
        k = broadcast(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
    }
    CRC_TARGET512 static void load_constants(type& k, const std::uint64_t* pair)
    {
        k = broadcast(_mm_load_si128(reinterpret_cast<const __m128i*>(pair)));
    }
    // The two products and the block added in one instruction (0x96: the three inputs' exclusive or).
    CRC_TARGET512 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                      _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
    }
    CRC_TARGET512 static void add(type& a, const type& b) { a = _mm512_xor_si512(a, b); }
    CRC_TARGET512 static void multiply(type& a, const type& k)
    {
        a = _mm512_xor_si512(_mm512_clmulepi64_epi128(a, k, 0x00), _mm512_clmulepi64_epi128(a, k, 0x11));
    }
    CRC_TARGET512 static void sum_lanes(__m128i& v, const type& a)
    {
        const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xFF, a, 0),
                                           _mm512_maskz_extracti64x4_epi64(0xFF, a, 1));
        v = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
    }
    // Lane 0 by zero extension, which takes no instruction of its own.
    CRC_TARGET512 static void set_lane(type& v, const __m128i& s, std::uint32_t lane)
    {
        v = lane == 0 ? _mm512_zextsi128_si512(s)
                      : _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFu << (4 * lane)), s);
    }
    // Lane i's constants in c[2i] (low half) and c[2i + 1].
    CRC_TARGET512 static void set_lane_constants(type& k, const std::uint64_t (&c)[8])
    {
        k = _mm512_set_epi64(static_cast<long long>(c[7]), static_cast<long long>(c[6]),
                             static_cast<long long>(c[5]), static_cast<long long>(c[4]),
                             static_cast<long long>(c[3]), static_cast<long long>(c[2]),
                             static_cast<long long>(c[1]), static_cast<long long>(c[0]));
    }
};

// Block i (of one register's width) from the cursor on, in the order the message takes them. Going
// backward, the lanes are in memory order still, so the lane that comes first in the message is the
// last one (first_lane).
template <typename V, kind K>
void load_block(typename V::type& v, const unsigned char* p, std::size_t i)
{
    constexpr std::size_t width = 16 * V::lanes;
    if constexpr (K == kind::crc32)
        V::load(v, p + width * i);
    else if constexpr (K == kind::crc16)
        V::load_reversed(v, p + width * i);
    else
        V::load_reversed(v, p - width * (i + 1));
}

// The Later (1 to lanes - 1) 16-byte blocks from the cursor p on that end the message, as the last
// lanes of a register in the message's order, the other lanes zero: the whole register that ends the
// message is loaded, masked, so the lanes left out are bytes already folded, inside the buffer. Masked
// loads are the 512-bit registers' alone.
template <typename V, kind K, std::uint32_t Later>
void load_tail(typename V::type& t, const unsigned char* p)
{
    static_assert(Later >= 1 && Later < V::lanes, "a tail of whole lanes, short of a register");
    // The tail's bytes, and how far the register that ends the message starts before the cursor.
    constexpr std::ptrdiff_t tail = 16 * std::ptrdiff_t{Later}, before = 16 * std::ptrdiff_t{V::lanes} - tail;
    if constexpr (K == kind::crc32_backward) {
        // Lowest addresses last: the tail is the register's low lanes.
        V::load_masked_reversed(t, p - tail, static_cast<__mmask8>((1u << (2 * Later)) - 1));
    } else {
        constexpr auto kept = static_cast<__mmask8>(0xFFu << (2 * (V::lanes - Later)));
        if constexpr (K == kind::crc32)
            V::load_masked(t, p - before, kept);
        else
            V::load_masked_reversed(t, p - before, kept);
    }
}

template <typename V, kind K>
constexpr std::uint32_t first_lane = K == kind::crc32_backward ? V::lanes - 1 : 0;

template <kind K>
const unsigned char* advance(const unsigned char* p, std::size_t bytes)
{
    if constexpr (K == kind::crc32_backward)
        return p - bytes;
    else
        return p + bytes;
}

// The register, placed to be added to the message's first bits in block 0: for CRC-32 the low 32 bits
// of the first lane as loaded, for CRC-16 the top 16 of the swapped lane.
// Built in the vector registers, since a 32-bit build would assemble a 64-bit half on the stack and
// read it back wider than it was written, which stalls.
inline CRC_TARGET128 void place_crc16(__m128i& s, std::uint32_t crc)
{
    s = _mm_insert_epi16(_mm_setzero_si128(), static_cast<int>(crc), 7);
}
inline CRC_TARGET128 void place_crc32(__m128i& s, std::uint32_t crc)
{
    s = _mm_cvtsi32_si128(static_cast<int>(crc));
}

template <kind K>
void place_start(__m128i& s, std::uint32_t crc)
{
    if constexpr (K == kind::crc16)
        place_crc16(s, crc);
    else
        place_crc32(s, crc);
}

template <typename V, kind K>
void add_start(typename V::type& a, const __m128i& s)
{
    typename V::type v;
    V::set_lane(v, s, first_lane<V, K>);
    V::add(a, v);
}

template <typename V, kind K, std::uint32_t D>
void fold_constants(typename V::type& k)
{
    constexpr std::uint64_t high = fold_high(K, D), low = fold_low(K, D);
    V::set_constants(k, high, low);
}

inline CRC_TARGET128 __m128i set_halves(std::uint64_t high, std::uint64_t low)
{
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

inline CRC_TARGET128 void load16(__m128i& v, const unsigned char* p)
{
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline CRC_TARGET128 void shuffle(__m128i& v, const __m128i& order)
{
    v = _mm_shuffle_epi8(v, order);
}

inline CRC_TARGET128 void set_zero(__m128i& v)
{
    v = _mm_setzero_si128();
}

} // namespace crc_fold
