// The processors the read ahead may use: those of the affinity this process runs with, not those
// of the machine, so that a process held to one or two processors starts no helpers.
#include "threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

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

namespace {

// The affinity of this process (on POSIX of the calling thread, which its children inherit), as
// the processors' numbers; and setting it to some of them. Set: false where the system refuses.
#ifdef _WIN32
std::vector<std::size_t> affinity()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    std::vector<std::size_t> processors;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0)
        for (std::size_t bit = 0; bit < sizeof process * 8; ++bit)
            if ((process >> bit & 1) != 0)
                processors.push_back(bit);
    return processors;
}

bool set_affinity(const std::vector<std::size_t>& processors)
{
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
    return sched_setaffinity(0, sizeof set, &set) == 0;
}
#endif

// One processor, two, three (where the process may run on so many: below three no helper runs)
// and all it had: each time the count is the affinity's, whatever the machine has.
TEST(Processors, AreThoseOfTheAffinity)
{
    const std::vector<std::size_t> all = affinity();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(processors_available(), all.size());
    if (all.size() < 2)
        GTEST_SKIP() << "this process may run on one processor only: a count that ignored the affinity would "
                        "give the same";
    for (std::size_t count = 1; count <= 3 && count < all.size(); ++count) {
        SCOPED_TRACE(std::to_string(count) + " of " + std::to_string(all.size()) + " processors");
        const std::vector<std::size_t> some(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count));
        ASSERT_TRUE(set_affinity(some));
        ASSERT_EQ(affinity(), some);
        EXPECT_EQ(processors_available(), count);
    }
    ASSERT_TRUE(set_affinity(all));
    EXPECT_EQ(processors_available(), all.size());
}

} // namespace
