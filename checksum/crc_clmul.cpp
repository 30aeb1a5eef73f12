// The CRC routines by carry-less multiplication, for x86 processors that have it, the detection of
// what the processor has, and the choice, made once, of the path the public routines take. One fold,
// written once over the vector width: registers of 16, 32 or 64 bytes are folded side by side, each
// stepping over the others every round, so the multiplies of one round overlap; at the end they are
// folded into one 128-bit value, the last 1 to 15 bytes shifted in, and that is reduced to the CRC.
//
// These functions are compiled for SSE4.1 with PCLMULQDQ, AVX with PCLMULQDQ, AVX2 with VPCLMULQDQ,
// or AVX-512 with VPCLMULQDQ, by target attributes alone: the rest of the program, the 32-bit one
// above all, keeps running on a processor without them, and nothing here is called before CPUID has
// said yes.

#include "crc_fold_constants.h"
#include "crc_paths.h"

#include <cstddef>

#if defined(__i386__) || defined(__x86_64__)
#define CRC_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif

#ifdef CRC_X86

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

namespace {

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
    // a = a times the constants k, plus b.
    CRC_TARGET128 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11)),
                          b);
    }
    CRC_TARGET128 static void add(type& a, const type& b) { a = _mm_xor_si128(a, b); }
    // The register with s in the given lane and zeros elsewhere.
    CRC_TARGET128 static void set_lane(type& v, const __m128i& s, std::uint32_t) { v = s; }
    CRC_TARGET128 static void split(const type& v, __m128i* lane) { lane[0] = v; }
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
    CRC_TARGET256 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm256_xor_si256(
            _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11)), b);
    }
    CRC_TARGET256 static void add(type& a, const type& b) { a = _mm256_xor_si256(a, b); }
    CRC_TARGET256 static void set_lane(type& v, const __m128i& s, std::uint32_t lane)
    {
        const __m128i zero = _mm_setzero_si128();
        v = lane == 0 ? _mm256_set_m128i(zero, s) : _mm256_set_m128i(s, zero);
    }
    CRC_TARGET256 static void split(const type& v, __m128i* lane)
    {
        lane[0] = _mm256_castsi256_si128(v);
        lane[1] = _mm256_extracti128_si256(v, 1);
    }
};

struct v512 {
    using type = __m512i;
    using narrower = v256;
    // Eight accumulators keep the multiplier busier than four (measured 5 to 8% faster from 4 KiB up,
    // bench/README.md), where there are registers enough: the 32-bit build has eight only.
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
    CRC_TARGET512 static void set_constants(type& k, std::uint64_t high, std::uint64_t low)
    {
        k = broadcast(_mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low)));
    }
    // The two products and the block added in one instruction (0x96: the three inputs' exclusive or).
    CRC_TARGET512 static void fold_in(type& a, const type& k, const type& b)
    {
        a = _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(a, k, 0x00),
                                      _mm512_clmulepi64_epi128(a, k, 0x11), b, 0x96);
    }
    CRC_TARGET512 static void add(type& a, const type& b) { a = _mm512_xor_si512(a, b); }
    CRC_TARGET512 static void set_lane(type& v, const __m128i& s, std::uint32_t lane)
    {
        v = _mm512_maskz_broadcast_i32x4(static_cast<__mmask16>(0xFu << (4 * lane)), s);
    }
    // The lanes chosen by fold (two bits a lane) times their own constants in k, the others as they
    // are, all four added up into v.
    CRC_TARGET512 static void join(__m128i& v, const type& a, const type& k, unsigned char fold)
    {
        const __m512i m = _mm512_mask_ternarylogic_epi64(a, fold, _mm512_clmulepi64_epi128(a, k, 0x00),
                                                         _mm512_clmulepi64_epi128(a, k, 0x11), 0x66);
        const __m256i h = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xFF, m, 0),
                                           _mm512_maskz_extracti64x4_epi64(0xFF, m, 1));
        v = _mm_xor_si128(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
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
CRC_TARGET128 void place_crc16(__m128i& s, std::uint32_t crc)
{
    s = _mm_insert_epi16(_mm_setzero_si128(), static_cast<int>(crc), 7);
}
CRC_TARGET128 void place_crc32(__m128i& s, std::uint32_t crc)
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
void add_start(typename V::type& a, std::uint32_t crc)
{
    __m128i s;
    place_start<K>(s, crc);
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

CRC_TARGET128 __m128i set_halves(std::uint64_t high, std::uint64_t low)
{
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

// CRC-32 of the folded message V (reflected): V * x^32 mod P. With H the low (earlier) half of V and L
// the high one, V * x^32 = H * x^96 + L * x^32.
// 1. G1 = H * (x^96 mod P) + L * x^32, of degree < 96, held as G1 * x^32 (bits 0..95): H times
//    crc32_k(95) gives H * x^128, and L moved to the low half is L * x^64.
// 2. G2 = G1' * (x^64 mod P) + G1'', G1' being G1's top 32 bits and G1'' the rest, of degree < 64,
//    held as G2 * x^64 (bits 0..63): G1' alone (x^32 times it) times crc32_k(63) gives G1' * x^128,
//    and G1'' moved down 32 bits is G1'' * x^64.
// 3. Barrett: with T = G2's top 32 bits, q = floor(T * mu / x^32) is floor(G2 / P) exactly, and the
//    CRC is the low 32 bits of G2 + q * P. T in bits 32..63 times mu (reflected in 33 bits, x^32 in
//    bit 0) leaves q alone in bits 32..63; q times P so leaves q * P mod x^32 in bits 64..95.
CRC_TARGET128 std::uint32_t reduce_crc32(const __m128i& v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = set_halves(crc_fold::crc32_k(63), crc_fold::crc32_k(95));
    const __m128i g1 = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x00), _mm_srli_si128(v, 8));
    const __m128i g1_top = _mm_unpacklo_epi32(g1, zero);
    const __m128i g2 = _mm_xor_si128(_mm_clmulepi64_si128(g1_top, k, 0x10), _mm_srli_si128(g1, 4));
    const __m128i barrett = set_halves(crc_fold::crc32_p, crc_fold::crc32_mu);
    const __m128i q = _mm_clmulepi64_si128(_mm_unpacklo_epi32(zero, g2), barrett, 0x00);
    const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x10);
    return static_cast<std::uint32_t>(_mm_extract_epi32(g2, 1)) ^
           static_cast<std::uint32_t>(_mm_extract_epi32(qp, 2));
}

// CRC-16 of the folded message V (most significant bit first, bit k the coefficient of x^k):
// V * x^16 mod P. With H the high (earlier) half of V and L the low one, V * x^16 = H * x^80 + L * x^16.
// 1. G1 = H * (x^80 mod P) + L * x^16, of degree < 80.
// 2. G2 = G1' * (x^64 mod P) + G1'', G1' being the 16 bits above x^63 and G1'' the rest: degree < 64.
// 3. Barrett: with T = floor(G2 / x^16), q = floor(T * mu / x^48) is floor(G2 / P) exactly. G2 * mu has
//    q in its high half, since the bits of G2 below x^16 add nothing there; the CRC is the low 16 bits
//    of G2 + q * P.
CRC_TARGET128 std::uint32_t reduce_crc16(const __m128i& v)
{
    const __m128i k = set_halves(crc_fold::crc16_k(80), crc_fold::crc16_k(64));
    const __m128i g1 = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x11), _mm_slli_si128(_mm_move_epi64(v), 2));
    const __m128i g2 = _mm_xor_si128(_mm_clmulepi64_si128(g1, k, 0x01), g1);
    const __m128i barrett = set_halves(crc_fold::crc16_p, crc_fold::crc16_mu);
    const __m128i q = _mm_clmulepi64_si128(g2, barrett, 0x00);
    const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x11);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(g2, qp))) & 0xFFFF;
}

template <kind K>
std::uint32_t reduce(const __m128i& v)
{
    if constexpr (K == kind::crc16)
        return reduce_crc16(v);
    else
        return reduce_crc32(v);
}

// Byte shuffles and masks for add_tail, as windows into two rows: a shuffle index k - 16 in the middle
// row of the first (0x80, out of range, gives a zero byte), all ones in the middle row of the second.
constexpr unsigned char tail_shuffle[48] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
    0,    1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12,   13,   14,   15,
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
};
constexpr unsigned char tail_mask[48] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
};

CRC_TARGET128 void load16(__m128i& v, const unsigned char* p)
{
    v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CRC_TARGET128 void shuffle(__m128i& v, const __m128i& order)
{
    v = _mm_shuffle_epi8(v, order);
}

CRC_TARGET128 void set_zero(__m128i& v)
{
    v = _mm_setzero_si128();
}

CRC_TARGET128 void keep(__m128i& v, const __m128i& mask)
{
    v = _mm_and_si128(v, mask);
}

// The last r (1 to 15) bytes of a message of 16 bytes or more, added to v, which holds all the bytes
// before them: v followed by the tail T is V * x^(8r) + T, which is the top r bytes of v (H) times
// x^128 plus the 16 bytes that remain (L: v's other 16 - r bytes, then T), so H is folded by 128 bits
// onto L. T is read as the end of the message's last 16 bytes, the rest of them, already in v, masked
// off; H and L are v shifted by byte shuffles. In a CRC-32 register the message's byte j is byte j;
// CRC-16 swaps the bytes of each block, so there byte j is byte 15 - j and every window is mirrored.
template <kind K>
void add_tail(__m128i& v, const __m128i& k128, const unsigned char* p, std::uint32_t r)
{
    const bool mirrored = K == kind::crc16;
    const std::uint32_t later = mirrored ? 16 - r : 16 + r, top = mirrored ? 32 - r : r;
    __m128i last, order, mask, low = v;
    // The message's last 16 bytes end r bytes on from the cursor.
    load_block<v128, K>(last, K == kind::crc32_backward ? p - r + 16 : p + r - 16, 0);
    load16(mask, tail_mask + top);
    keep(last, mask);
    load16(order, tail_shuffle + later);
    shuffle(low, order);
    v128::add(low, last);
    load16(order, tail_shuffle + top);
    shuffle(v, order);
    v128::fold_in(v, k128, low);
}

// Constants for one register over 1 to 7 registers of its width.
template <typename V, kind K>
constexpr std::uint64_t join_constants[7][2] = {
    {fold_high(K, 1 * 128 * V::lanes), fold_low(K, 1 * 128 * V::lanes)},
    {fold_high(K, 2 * 128 * V::lanes), fold_low(K, 2 * 128 * V::lanes)},
    {fold_high(K, 3 * 128 * V::lanes), fold_low(K, 3 * 128 * V::lanes)},
    {fold_high(K, 4 * 128 * V::lanes), fold_low(K, 4 * 128 * V::lanes)},
    {fold_high(K, 5 * 128 * V::lanes), fold_low(K, 5 * 128 * V::lanes)},
    {fold_high(K, 6 * 128 * V::lanes), fold_low(K, 6 * 128 * V::lanes)},
    {fold_high(K, 7 * 128 * V::lanes), fold_low(K, 7 * 128 * V::lanes)},
};

// first times x^(128 Later) plus Later blocks from p on, each times x to the power of its own distance
// from the end (the last one as it is), the first of them with extra added. The multiplies are
// independent; only the additions wait on each other.
template <kind K, std::uint32_t Later>
void add_blocks(__m128i& first, const unsigned char* p, const __m128i& extra)
{
    __m128i c[Later], k;
#pragma GCC unroll 3
    for (std::uint32_t i = 0; i < Later; ++i)
        load_block<v128, K>(c[i], advance<K>(p, 16 * i), 0);
    v128::add(c[0], extra);
    v128::set_constants(k, join_constants<v128, K>[Later - 1][0], join_constants<v128, K>[Later - 1][1]);
    v128::fold_in(first, k, c[Later - 1]);
    // Block Later - 1 - d, d blocks before the last.
#pragma GCC unroll 3
    for (std::uint32_t d = Later - 1; d != 0; --d) {
        __m128i& block = c[Later - 1 - d];
        v128::set_constants(k, join_constants<v128, K>[d - 1][0], join_constants<v128, K>[d - 1][1]);
        v128::fold_in(block, k, first);
        first = block;
    }
}

template <kind K>
void add_blocks(__m128i& first, const unsigned char* p, std::uint32_t later, const __m128i& extra)
{
    if (later == 1)
        add_blocks<K, 1>(first, p, extra);
    else if (later == 2)
        add_blocks<K, 2>(first, p, extra);
    else
        add_blocks<K, 3>(first, p, extra);
}

// 16 to 63 bytes, with no chain of folds: each 16-byte block is multiplied by x to the power of its
// distance from the end at once, so that all the multiplies overlap and only their sum waits to be
// reduced. One block after the other, and then the tail, each waited for the fold before it
// (measured, calls chained one on another's CRC: 40 to 63 bytes 1.03 to 1.06 times libdeflate that
// way, 1.17 to 1.34 this way). Where the length is no multiple of 16, the blocks are cut from the end
// and the first one is short: its r bytes at the block's end, zeros before them. The start register
// goes onto the message's first bytes, which the short block may hold only part of: the rest of it
// goes onto the next block, moved down by r bytes. The windows are add_tail's.
template <kind K>
std::uint32_t fold_short(const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    const bool mirrored = K == kind::crc16;
    const std::uint32_t r = length % 16;
    __m128i first, start, order;
    load_block<v128, K>(first, p, 0);
    place_start<K>(start, crc);
    v128::add(first, start);
    if (r == 0) {
        if (length == 16)
            return reduce<K>(first);
        __m128i none;
        set_zero(none);
        add_blocks<K>(first, advance<K>(p, 16), length / 16 - 1, none);
        return reduce<K>(first);
    }
    load16(order, tail_shuffle + (mirrored ? 32 - r : r));
    shuffle(first, order);
    load16(order, tail_shuffle + (mirrored ? 16 - r : 16 + r));
    shuffle(start, order);
    add_blocks<K>(first, advance<K>(p, r), length / 16, start);
    return reduce<K>(first);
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

// The routine over a buffer of 16 bytes or more, by the folds of one width: its start and result are
// the routine's own.
template <kind K>
CRC_ENTRY(CRC_TARGET128)
std::uint32_t fold128_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v128, K>(p, length, begin<K>(start)));
}

// The 128-bit folds in the AVX encoding: AVX alone, so that a processor with AVX and without AVX2 or
// VPCLMULQDQ can take them.
template <kind K>
CRC_ENTRY(CRC_TARGET128_AVX)
std::uint32_t fold128_avx_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v128, K>(p, length, begin<K>(start)));
}

template <kind K>
CRC_ENTRY(CRC_TARGET256)
std::uint32_t fold256_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v256, K>(p, length, begin<K>(start)));
}

template <kind K>
CRC_ENTRY(CRC_TARGET512)
std::uint32_t fold512_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v512, K>(p, length, begin<K>(start)));
}

// The routine by the given path, for length >= crc_clmul_min_length.
template <kind K>
std::uint32_t fold(crc_path path, const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    // Under four blocks, the wider paths would come down to the 128-bit folds anyway (see
    // fold_blocks); going there at once saves the call's detour. Where the processor has AVX they are
    // taken in its encoding (see crc_path::clmul128_avx).
    if (path == crc_path::clmul128)
        return fold128_path<K>(p, length, crc);
    if (length < 64 || path == crc_path::clmul128_avx)
        return fold128_avx_path<K>(p, length, crc);
    return path == crc_path::clmul512 ? fold512_path<K>(p, length, crc) : fold256_path<K>(p, length, crc);
}

std::uint32_t read_xcr0()
{
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

} // namespace

crc_path crc_detect_path()
{
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return crc_path::table;
    if (!(edx & bit_SSE2) || !(ecx & bit_SSSE3) || !(ecx & bit_SSE4_1) || !(ecx & bit_PCLMUL))
        return crc_path::table;
    // XCR0 says which registers the operating system saves: bit 1 the xmm registers, bit 2 the upper
    // halves of the ymm ones, bits 5 to 7 the mask registers, the upper halves of zmm0-15 and
    // zmm16-31. Without XSAVE the xmm registers are taken as saved, as any system on such a processor
    // does.
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const std::uint32_t xcr0 = osxsave ? read_xcr0() : 2;
    if (!(xcr0 & 2))
        return crc_path::table;
    if (!avx || (xcr0 & 6) != 6)
        return crc_path::clmul128;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0 || !(ebx & bit_AVX2) || !(ecx & bit_VPCLMULQDQ))
        return crc_path::clmul128_avx;
    // The 512-bit folds use AVX512F and VL, and BW for the byte shuffle of CRC-16 and backward CRC-32.
    const bool avx512 = (ebx & bit_AVX512F) && (ebx & bit_AVX512VL) && (ebx & bit_AVX512BW);
    return avx512 && (xcr0 & 0xE6) == 0xE6 ? crc_path::clmul512 : crc_path::clmul256;
}

#else

crc_path crc_detect_path()
{
    return crc_path::table;
}

#endif

bool crc_path_supported(crc_path path)
{
    return static_cast<int>(path) <= static_cast<int>(crc_detect_path());
}

std::uint16_t crc16_update_on(crc_path path, const void* data, std::uint32_t length, std::uint16_t start)
{
#ifdef CRC_X86
    if (path != crc_path::table && length >= crc_clmul_min_length)
        return static_cast<std::uint16_t>(
            fold<kind::crc16>(path, static_cast<const unsigned char*>(data), length, start));
#else
    static_cast<void>(path);
#endif
    return crc16_update_table(data, length, start);
}

std::uint32_t crc32_update_on(crc_path path, const void* data, std::uint32_t length, std::uint32_t start)
{
#ifdef CRC_X86
    if (path != crc_path::table && length >= crc_clmul_min_length)
        return fold<kind::crc32>(path, static_cast<const unsigned char*>(data), length, start);
#else
    static_cast<void>(path);
#endif
    return crc32_update_table(data, length, start);
}

std::uint32_t crc32_update_backward_on(crc_path path, const void* last, std::uint32_t length,
                                       std::uint32_t start)
{
#ifdef CRC_X86
    // The folds take the cursor one past the highest byte.
    if (path != crc_path::table && length >= crc_clmul_min_length)
        return fold<kind::crc32_backward>(path, static_cast<const unsigned char*>(last) + 1, length, start);
#else
    static_cast<void>(path);
#endif
    return crc32_update_backward_table(last, length, start);
}

namespace {

// The path for buffers long enough to fold, chosen once, as the program starts (a constant whose
// initialiser runs before main). Asking CPUID on every such call instead would undo the folds up to
// hundreds of kilobytes: on a virtual machine CPUID traps to the hypervisor, and bench/crc_timing
// measures the detection at 15 to 25 microseconds on the build machine, against 1.5 for folding
// 64 KiB and 20 for its table path; that is paid once per process now, whether or not it checksums.
// Not a function-local static: its guard's first-call branch calls out and comes back, so the
// compiler saved and restored four registers on every call to keep the arguments across it, which
// cost short buffers 10 to 20%; a constant is one load. The guard's functions were also all that
// made the POSIX treelist load the C++ run-time library, which took longer than the detection. A
// call made before the initialiser has run (from another one) reads the zero it starts as,
// crc_path::table, and gets the right CRC by the tables.
static_assert(static_cast<int>(crc_path::table) == 0, "a call before the choice is made takes the tables");
const crc_path chosen_path = crc_detect_path();

} // namespace

std::uint16_t crc16_update_chosen(const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc16_update_on(chosen_path, data, length, start);
}

std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc32_update_on(chosen_path, data, length, start);
}

std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start)
{
    return crc32_update_backward_on(chosen_path, last, length, start);
}
