// The main of every suite: GoogleTest's flags, then what the registration hands the suite.
#include "suite.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    support::set_suite_arguments({argv + 1, argv + argc});
    return RUN_ALL_TESTS();
}
