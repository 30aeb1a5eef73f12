// Runs the noop tests: noop_tests <noop program> [<manifest source>].
#include "child_process.h"
#include "noop_test.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace noop_test {
// Hands the command line's paths to the tests: main stores them before the tests run, and without
// a second path manifest_source stays empty.
std::string program;
std::string manifest_source;
} // namespace noop_test

int main(int argc, char** argv)
{
    // Takes gtest's own flags out of argv, so what is counted next are the paths.
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <noop program> [<manifest source>]\n", argv[0]);
        return 2;
    }
    noop_test::program = support::native_path(argv[1]);
    if (argc > 2)
        noop_test::manifest_source = support::native_path(argv[2]);
    return RUN_ALL_TESTS();
}
