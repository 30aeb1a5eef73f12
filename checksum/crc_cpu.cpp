// The processor's features, from CPUID, and the operating system's, from XGETBV.

#include "crc_cpu.h"

#ifdef CRC_X86

#include <cpuid.h>

#include <cstdint>

namespace {

std::uint32_t read_xcr0()
{
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return low;
}

} // namespace

crc_path crc_best_path()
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

#endif
