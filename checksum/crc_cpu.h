#pragma once

// What the processor and the operating system allow: the fastest path of crc_paths.h that can run here.
// Reading the processor's words and deciding from them are apart, so that the decision, and what is
// asked of which processor, can be tried on any processor's words.

#include "crc_paths.h"

#include <cstdint>

// The words of CPUID and XGETBV the decision reads. A word the processor was not asked for is zero:
// all of them where there is no CPUID, leaf 7's where the highest leaf is below 7, XCR0 where the
// operating system has not enabled XGETBV (OSXSAVE clear).
struct crc_cpu_words {
    std::uint32_t leaf1_ecx, leaf1_edx;
    std::uint32_t leaf7_ebx, leaf7_ecx; // sub-leaf 0
    std::uint32_t xcr0;                 // the low half
};

// Leaf 1 ECX's OSXSAVE: the operating system has enabled XGETBV and the XSAVE state it names.
constexpr std::uint32_t crc_cpu_osxsave = 1u << 27;

// The fastest path the words allow; a function of them alone.
crc_path crc_path_for(const crc_cpu_words& words);

// Asks probe for the words, as probe.max_leaf() (the highest basic leaf, 0 where there is no CPUID at
// all, as on some 486s), probe.cpuid(leaf, sub_leaf, regs) (EAX, EBX, ECX, EDX) and probe.xgetbv0()
// (XCR0's low half). Asks only what the processor has: a leaf above the highest answers with another
// leaf's words, and XGETBV is an illegal instruction until the operating system sets OSXSAVE.
template <typename Probe>
crc_cpu_words crc_read_cpu_words(Probe& probe)
{
    crc_cpu_words words{};
    const std::uint32_t max_leaf = probe.max_leaf();
    if (max_leaf < 1)
        return words;
    std::uint32_t regs[4] = {};
    probe.cpuid(1, 0, regs);
    words.leaf1_ecx = regs[2];
    words.leaf1_edx = regs[3];
    if (max_leaf >= 7) {
        probe.cpuid(7, 0, regs);
        words.leaf7_ebx = regs[1];
        words.leaf7_ecx = regs[2];
    }
    if (words.leaf1_ecx & crc_cpu_osxsave)
        words.xcr0 = probe.xgetbv0();
    return words;
}

#ifdef CRC_X86

// Asks CPUID and XGETBV afresh at every call, which is slow: on a virtual machine CPUID traps to the
// hypervisor. crc_chosen_path keeps the answer.
crc_path crc_best_path();

#else

inline crc_path crc_best_path()
{
    return crc_path::table;
}

#endif
