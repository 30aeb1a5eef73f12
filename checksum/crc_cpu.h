#pragma once

// What the processor and the operating system allow: the fastest path of crc_paths.h that can run here.

#include "crc_paths.h"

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
