// The CRC routines by carry-less multiplication, for x86 processors that have it, and the detection
// of what the processor has. Four 16-byte blocks (four 32-byte ones on the 256-bit path) are folded side by
// side, each accumulator stepping over the other three every round, so the multiplies of one round overlap;
// at the end they are folded into one 128-bit value, which is reduced to the CRC. What is left below 16 bytes
// goes to the table path.
//
// These functions are compiled for SSE4.1 with PCLMULQDQ, or AVX2 with VPCLMULQDQ, by target
// attributes alone: the rest of the program, the 32-bit one above all, keeps running on a processor
// without them, and nothing here is called before CPUID has said yes.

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
// registers want 16 or 32, so the entry points realign it.
#if defined(__i386__)
#define CRC_ALIGN_STACK __attribute__((force_align_arg_pointer))
#else
#define CRC_ALIGN_STACK
#endif
#define CRC_TARGET128 __attribute__((target("sse4.1,pclmul")))
#define CRC_TARGET256 __attribute__((target("sse4.1,pclmul,avx2,vpclmulqdq")))
#define CRC_INLINE inline __attribute__((always_inline))

namespace {

// How a routine sees its buffer: CRC-32 forward reads 16-byte blocks in memory order, as loaded;
// CRC-16 the same, each block byte-swapped so that its first bit lands on top; CRC-32 backward takes
// the blocks from the end down, each byte-reversed, which makes it the forward fold over the reversed
// bytes. Forward, the cursor is the next byte to read; backward, one past the highest byte not read.
enum class kind { crc16, crc32, crc32_backward };

using crc_fold::crc16_k;
using crc_fold::crc32_k;

CRC_TARGET128 CRC_INLINE __m128i set_halves(std::uint64_t high, std::uint64_t low)
{
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

CRC_TARGET128 CRC_INLINE __m128i reverse_bytes(__m128i v)
{
    return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Block i (of 16 bytes) from the cursor on, in the order the message takes them.
template <kind K>
CRC_TARGET128 CRC_INLINE __m128i block128(const unsigned char* p, std::size_t i)
{
    if constexpr (K == kind::crc32)
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    else if constexpr (K == kind::crc16)
        return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)));
    else
        return reverse_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 16 * (i + 1))));
}

template <kind K>
CRC_INLINE const unsigned char* advance(const unsigned char* p, std::size_t bytes)
{
    if constexpr (K == kind::crc32_backward)
        return p - bytes;
    else
        return p + bytes;
}

// The register, placed to be added to the message's first bits in block 0: for CRC-32 the low 32 bits
// of the block as loaded, for CRC-16 the top 16 of the swapped block.
template <kind K>
CRC_TARGET128 CRC_INLINE __m128i start128(std::uint32_t crc)
{
    if constexpr (K == kind::crc16)
        return _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(crc)), 14);
    else
        return _mm_cvtsi32_si128(static_cast<int>(crc));
}

// The constants that multiply a 128-bit block by x^D, the low half's in the low half (see
// crc_fold_constants.h).
template <kind K, std::uint32_t D>
CRC_TARGET128 CRC_INLINE __m128i fold_constants128()
{
    if constexpr (K == kind::crc16) {
        constexpr std::uint64_t high = crc16_k(D + 64), low = crc16_k(D);
        return set_halves(high, low);
    } else {
        constexpr std::uint64_t high = crc32_k(D - 33), low = crc32_k(D + 31);
        return set_halves(high, low);
    }
}

// a times x^D, with k = fold_constants128<K, D>(): a value congruent to it modulo P that fits in 128
// bits again, to be added to the block D bits further on.
CRC_TARGET128 CRC_INLINE __m128i fold128(__m128i a, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(a, k, 0x00), _mm_clmulepi64_si128(a, k, 0x11));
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
CRC_TARGET128 CRC_INLINE std::uint32_t reduce_crc32(__m128i v)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i k = set_halves(crc32_k(63), crc32_k(95));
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
CRC_TARGET128 CRC_INLINE std::uint32_t reduce_crc16(__m128i v)
{
    const __m128i k = set_halves(crc16_k(80), crc16_k(64));
    const __m128i g1 = _mm_xor_si128(_mm_clmulepi64_si128(v, k, 0x11), _mm_slli_si128(_mm_move_epi64(v), 2));
    const __m128i g2 = _mm_xor_si128(_mm_clmulepi64_si128(g1, k, 0x01), g1);
    const __m128i barrett = set_halves(crc_fold::crc16_p, crc_fold::crc16_mu);
    const __m128i q = _mm_clmulepi64_si128(g2, barrett, 0x00);
    const __m128i qp = _mm_clmulepi64_si128(q, barrett, 0x11);
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_xor_si128(g2, qp))) & 0xFFFF;
}

template <kind K>
CRC_TARGET128 CRC_INLINE std::uint32_t reduce(__m128i v)
{
    if constexpr (K == kind::crc16)
        return reduce_crc16(v);
    else
        return reduce_crc32(v);
}

// Folds the largest multiple of 16 bytes of length >= 64 with four 128-bit accumulators.
template <kind K>
CRC_TARGET128 CRC_INLINE std::uint32_t fold_blocks128(const unsigned char* p, std::uint32_t length,
                                                      std::uint32_t crc)
{
    __m128i a0 = _mm_xor_si128(block128<K>(p, 0), start128<K>(crc));
    __m128i a1 = block128<K>(p, 1);
    __m128i a2 = block128<K>(p, 2);
    __m128i a3 = block128<K>(p, 3);
    p = advance<K>(p, 64);
    length -= 64;
    const __m128i k512 = fold_constants128<K, 512>();
    for (; length >= 64; length -= 64) {
        a0 = _mm_xor_si128(fold128(a0, k512), block128<K>(p, 0));
        a1 = _mm_xor_si128(fold128(a1, k512), block128<K>(p, 1));
        a2 = _mm_xor_si128(fold128(a2, k512), block128<K>(p, 2));
        a3 = _mm_xor_si128(fold128(a3, k512), block128<K>(p, 3));
        p = advance<K>(p, 64);
    }
    const __m128i k128 = fold_constants128<K, 128>();
    a1 = _mm_xor_si128(a1, fold128(a0, k128));
    a2 = _mm_xor_si128(a2, fold128(a1, k128));
    a3 = _mm_xor_si128(a3, fold128(a2, k128));
    for (; length >= 16; length -= 16) {
        a3 = _mm_xor_si128(fold128(a3, k128), block128<K>(p, 0));
        p = advance<K>(p, 16);
    }
    return reduce<K>(a3);
}

template <kind K>
CRC_TARGET128 CRC_ALIGN_STACK std::uint32_t fold128_path(const unsigned char* p, std::uint32_t length,
                                                         std::uint32_t crc)
{
    return fold_blocks128<K>(p, length, crc);
}

// The 256-bit path: the same folds two blocks at a time, a 32-byte block's two halves side by side in
// one register. VPCLMULQDQ multiplies each half by its own constants, so every constant is given for
// both halves.

CRC_TARGET256 CRC_INLINE __m256i set_halves256(std::uint64_t high, std::uint64_t low)
{
    return _mm256_set_epi64x(static_cast<long long>(high), static_cast<long long>(low),
                             static_cast<long long>(high), static_cast<long long>(low));
}

CRC_TARGET256 CRC_INLINE __m256i reverse_bytes256(__m256i v)
{
    return _mm256_shuffle_epi8(v, _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                                                  2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// Block i (of 32 bytes) from the cursor on. Byte reversal works within each 16-byte half, so going
// backward the later half lands in the low half of the register; the folds treat both halves alike,
// and only the last step, which joins them, has to know (earlier_half_high).
template <kind K>
CRC_TARGET256 CRC_INLINE __m256i block256(const unsigned char* p, std::size_t i)
{
    if constexpr (K == kind::crc32)
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i));
    else if constexpr (K == kind::crc16)
        return reverse_bytes256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)));
    else
        return reverse_bytes256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 32 * (i + 1))));
}

template <kind K>
constexpr bool earlier_half_high = K == kind::crc32_backward;

template <kind K>
CRC_TARGET256 CRC_INLINE __m256i start256(std::uint32_t crc)
{
    const int c = static_cast<int>(crc);
    if constexpr (K == kind::crc16)
        return _mm256_setr_epi32(0, 0, 0, static_cast<int>(crc << 16), 0, 0, 0, 0);
    else if constexpr (K == kind::crc32)
        return _mm256_setr_epi32(c, 0, 0, 0, 0, 0, 0, 0);
    else
        return _mm256_setr_epi32(0, 0, 0, 0, c, 0, 0, 0);
}

template <kind K, std::uint32_t D>
CRC_TARGET256 CRC_INLINE __m256i fold_constants256()
{
    if constexpr (K == kind::crc16) {
        constexpr std::uint64_t high = crc16_k(D + 64), low = crc16_k(D);
        return set_halves256(high, low);
    } else {
        constexpr std::uint64_t high = crc32_k(D - 33), low = crc32_k(D + 31);
        return set_halves256(high, low);
    }
}

CRC_TARGET256 CRC_INLINE __m256i fold256(__m256i a, __m256i k)
{
    return _mm256_xor_si256(_mm256_clmulepi64_epi128(a, k, 0x00), _mm256_clmulepi64_epi128(a, k, 0x11));
}

// The 256-bit accumulators start with four 32-byte blocks; shorter buffers take the 128-bit folds,
// here in their VEX form. From 128 bytes up the 256-bit folds are the faster (measured on the AMD EPYC
// machine: 8 GB/s against 6 at 128 bytes, 17 against 11 at 256).
constexpr std::uint32_t min_length256 = 128;

template <kind K>
CRC_TARGET256 CRC_ALIGN_STACK std::uint32_t fold256_path(const unsigned char* p, std::uint32_t length,
                                                         std::uint32_t crc)
{
    if (length < min_length256)
        return fold_blocks128<K>(p, length, crc);
    __m256i a0 = _mm256_xor_si256(block256<K>(p, 0), start256<K>(crc));
    __m256i a1 = block256<K>(p, 1);
    __m256i a2 = block256<K>(p, 2);
    __m256i a3 = block256<K>(p, 3);
    p = advance<K>(p, 128);
    length -= 128;
    const __m256i k1024 = fold_constants256<K, 1024>();
    for (; length >= 128; length -= 128) {
        a0 = _mm256_xor_si256(fold256(a0, k1024), block256<K>(p, 0));
        a1 = _mm256_xor_si256(fold256(a1, k1024), block256<K>(p, 1));
        a2 = _mm256_xor_si256(fold256(a2, k1024), block256<K>(p, 2));
        a3 = _mm256_xor_si256(fold256(a3, k1024), block256<K>(p, 3));
        p = advance<K>(p, 128);
    }
    const __m256i k256 = fold_constants256<K, 256>();
    a1 = _mm256_xor_si256(a1, fold256(a0, k256));
    a2 = _mm256_xor_si256(a2, fold256(a1, k256));
    a3 = _mm256_xor_si256(a3, fold256(a2, k256));
    for (; length >= 32; length -= 32) {
        a3 = _mm256_xor_si256(fold256(a3, k256), block256<K>(p, 0));
        p = advance<K>(p, 32);
    }
    const __m128i low = _mm256_castsi256_si128(a3), high = _mm256_extracti128_si256(a3, 1);
    const __m128i k128 = fold_constants128<K, 128>();
    __m128i v = earlier_half_high<K> ? _mm_xor_si128(fold128(high, k128), low)
                                     : _mm_xor_si128(fold128(low, k128), high);
    if (length >= 16)
        v = _mm_xor_si128(fold128(v, k128), block128<K>(p, 0));
    return reduce<K>(v);
}

// Folds by the given path the largest multiple of 16 bytes, for length >= crc_clmul_min_length.
template <kind K>
std::uint32_t fold(crc_path path, const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    return path == crc_path::clmul256 ? fold256_path<K>(p, length, crc) : fold128_path<K>(p, length, crc);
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
    // halves of the ymm ones. Without XSAVE the xmm registers are taken as saved, as any system on such a
    // processor does.
    const bool osxsave = (ecx & bit_OSXSAVE) != 0;
    const bool avx = (ecx & bit_AVX) != 0;
    const std::uint32_t xcr0 = osxsave ? read_xcr0() : 2;
    if (!(xcr0 & 2))
        return crc_path::table;
    if (!avx || (xcr0 & 6) != 6 || __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return crc_path::clmul128;
    return (ebx & bit_AVX2) && (ecx & bit_VPCLMULQDQ) ? crc_path::clmul256 : crc_path::clmul128;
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
    if (path != crc_path::table && length >= crc_clmul_min_length) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        const std::uint32_t bulk = length & ~15u;
        const auto crc = static_cast<std::uint16_t>(fold<kind::crc16>(path, p, length, start));
        return crc16_update_table(p + bulk, length - bulk, crc);
    }
#else
    static_cast<void>(path);
#endif
    return crc16_update_table(data, length, start);
}

std::uint32_t crc32_update_on(crc_path path, const void* data, std::uint32_t length, std::uint32_t start)
{
#ifdef CRC_X86
    if (path != crc_path::table && length >= crc_clmul_min_length) {
        const unsigned char* p = static_cast<const unsigned char*>(data);
        const std::uint32_t bulk = length & ~15u;
        const std::uint32_t crc = ~fold<kind::crc32>(path, p, length, ~start);
        return crc32_update_table(p + bulk, length - bulk, crc);
    }
#else
    static_cast<void>(path);
#endif
    return crc32_update_table(data, length, start);
}

std::uint32_t crc32_update_backward_on(crc_path path, const void* last, std::uint32_t length,
                                       std::uint32_t start)
{
#ifdef CRC_X86
    if (path != crc_path::table && length >= crc_clmul_min_length) {
        const unsigned char* end = static_cast<const unsigned char*>(last) + 1;
        const std::uint32_t bulk = length & ~15u;
        const std::uint32_t crc = ~fold<kind::crc32_backward>(path, end, length, ~start);
        // The bytes left are the lowest ones; with none left, no pointer below the buffer is formed.
        return bulk == length ? crc : crc32_update_backward_table(end - bulk - 1, length - bulk, crc);
    }
#else
    static_cast<void>(path);
#endif
    return crc32_update_backward_table(last, length, start);
}
