// The processor's features, from CPUID, and the operating system's, from XGETBV.

#include "crc_cpu.h"

#include <cstdint>

#ifdef CRC_X86
#include <cpuid.h>
#endif

namespace {

// The bits read, as the processors' manuals number them.
// Leaf 1 ECX.
constexpr std::uint32_t pclmulqdq = 1u << 1, ssse3 = 1u << 9, sse4_1 = 1u << 19, avx = 1u << 28;
// Leaf 1 EDX.
constexpr std::uint32_t sse2 = 1u << 26;
// Leaf 7 EBX.
constexpr std::uint32_t avx2 = 1u << 5, avx512f = 1u << 16, avx512bw = 1u << 30, avx512vl = 1u << 31;
// Leaf 7 ECX.
constexpr std::uint32_t vpclmulqdq = 1u << 10;
// XCR0: the registers the operating system saves. Bit 1 the xmm registers, bit 2 the upper halves of
// the ymm ones, bits 5 to 7 the mask registers, the upper halves of zmm0-15 and zmm16-31.
constexpr std::uint32_t xmm_state = 1u << 1, ymm_state = xmm_state | 1u << 2,
                        zmm_state = ymm_state | 1u << 5 | 1u << 6 | 1u << 7;

bool all(std::uint32_t word, std::uint32_t bits)
{
    return (word & bits) == bits;
}

} // namespace

crc_path crc_path_for(const crc_cpu_words& words)
{
    if (!all(words.leaf1_edx, sse2) || !all(words.leaf1_ecx, ssse3 | sse4_1 | pclmulqdq))
        return crc_path::table;
    // Without XSAVE the xmm registers are taken as saved, as any system on such a processor does.
    const std::uint32_t xcr0 = all(words.leaf1_ecx, crc_cpu_osxsave) ? words.xcr0 : xmm_state;
    if (!all(xcr0, xmm_state))
        return crc_path::table;
    if (!all(words.leaf1_ecx, avx) || !all(xcr0, ymm_state))
        return crc_path::clmul128;
    if (!all(words.leaf7_ebx, avx2) || !all(words.leaf7_ecx, vpclmulqdq))
        return crc_path::clmul128_avx;
    // The 512-bit folds use AVX512F and VL, and BW for the byte shuffle of CRC-16 and backward CRC-32.
    if (!all(words.leaf7_ebx, avx512f | avx512vl | avx512bw) || !all(xcr0, zmm_state))
        return crc_path::clmul256;
    return crc_path::clmul512;
}

#ifdef CRC_X86

namespace {

// The instructions themselves, for crc_read_cpu_words.
struct processor {
    static std::uint32_t max_leaf()
    {
        // Also finds out, on a 32-bit processor, whether there is a CPUID instruction at all.
        return __get_cpuid_max(0, nullptr);
    }
    static void cpuid(std::uint32_t leaf, std::uint32_t sub_leaf, std::uint32_t (&regs)[4])
    {
        __cpuid_count(leaf, sub_leaf, regs[0], regs[1], regs[2], regs[3]);
    }
    static std::uint32_t xgetbv0()
    {
        std::uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        return low;
    }
};

} // namespace

crc_path crc_best_path()
{
    processor probe;
    return crc_path_for(crc_read_cpu_words(probe));
}

#endif
