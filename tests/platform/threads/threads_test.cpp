// The processors the read ahead may use: those of the affinity this process runs with, not those
// of the machine, so that a process held to one or two processors starts no helpers.
#include "affinity.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

using support::affinity;
using support::set_affinity;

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
