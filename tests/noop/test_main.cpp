// Runs the noop tests: noop_tests <noop program> [<manifest source>].
#include "noop_test.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace noop_test {
std::string program;
std::string manifest_source;
} // namespace noop_test

namespace {

// ctest hands over Unix paths; under Wine the Unix root is drive Z:.
std::string native_path(std::string path)
{
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        for (char& c : path)
            if (c == '/')
                c = '\\';
        path.insert(0, "Z:");
    }
#endif
    return path;
}

} // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <noop program> [<manifest source>]\n", argv[0]);
        return 2;
    }
    noop_test::program = native_path(argv[1]);
    if (argc > 2)
        noop_test::manifest_source = native_path(argv[2]);
    return RUN_ALL_TESTS();
}
