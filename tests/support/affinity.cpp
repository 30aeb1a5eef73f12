// The affinity calls of each system, behind one pair of functions.
#include "affinity.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <sched.h>
#endif

namespace support {

#ifdef _WIN32
std::vector<std::size_t> affinity()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::vector<std::size_t> processors;
    // Bit n stands for processor n, so a mask of 0x5 gives {0, 2}. If the call fails the list
    // stays empty.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
        for (std::size_t bit = 0; bit < sizeof process * 8; ++bit)
            if ((process >> bit & 1) != 0)
                processors.push_back(bit);
    return processors;
}

bool set_affinity(const std::vector<std::size_t>& processors)
{
    // Starts from zero, so the list replaces the old affinity: {0, 2} gives 1 | 4 = 5. Each number
    // must be below the mask's width in bits, or the shift is undefined.
    DWORD_PTR mask = 0;
    for (const std::size_t bit : processors)
        mask |= DWORD_PTR{1} << bit;
    return SetProcessAffinityMask(GetCurrentProcess(), mask) != 0;
}
#else
std::vector<std::size_t> affinity()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<std::size_t> processors;
    // Pid 0 means the calling thread. Numbers come out in ascending order.
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (std::size_t processor = 0; processor < CPU_SETSIZE; ++processor)
            if (CPU_ISSET(processor, &set))
                processors.push_back(processor);
    return processors;
}

bool set_affinity(const std::vector<std::size_t>& processors)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::size_t processor : processors)
        CPU_SET(processor, &set);
    // An empty list leaves the set empty, which the kernel refuses with EINVAL, so the result is
    // false.
    return sched_setaffinity(0, sizeof set, &set) == 0;
}
#endif

} // namespace support
