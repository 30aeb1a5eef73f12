// The path builders at their limits: appending, and the root argument made into the walk's prefix.
#include "paths.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

TEST(Paths, AppendKeepsTheBufferWhenTheTextDoesNotFit)
{
    char buffer[8] = "abc";
    std::size_t length = 3;
    EXPECT_TRUE(path_append(buffer, sizeof buffer, length, "defg")); // 7 bytes and the zero: full
    EXPECT_EQ(std::string(buffer), "abcdefg");
    EXPECT_EQ(length, 7u);
    EXPECT_FALSE(path_append(buffer, sizeof buffer, length, "h"));
    EXPECT_EQ(std::string(buffer), "abcdefg");
    EXPECT_EQ(length, 7u);
    EXPECT_TRUE(path_append(buffer, sizeof buffer, length, ""));
}

// Cases with the backslash follow the Windows command line, which drops a trailing quote; those with
// the slash follow POSIX, where the shell has removed the quotes and a trailing one is a name's.
struct root_case {
    const char* argument;
    char separator;
    const char* prefix; // null: the root is refused
};

TEST(Paths, RootPrefix)
{
    const std::string longest(258, 'r'); // with the separator: 259 bytes, the most that fits
    const std::string too_long(259, 'r');
    const root_case cases[] = {
        {"C:\\data", '\\', "C:\\data\\"},
        {"C:\\data\\", '\\', "C:\\data\\"},
        {"C:", '\\', "C:\\"},
        {".", '\\', ".\\"},
        {"C:/data", '\\', "C:/data\\"},
        {"C:\\data\"", '\\', "C:\\data\\"},
        {"C:\\data\"\"", '\\', "C:\\data\"\\"},
        {"C:\\data\" extra", '\\', "C:\\data\" extra\\"},
        // Blanks after the trailing quote (a command prompt's before a redirect) go with it.
        {"C:\\Program Files\" ", '\\', "C:\\Program Files\\"},
        {"C:\\data\"\t \t", '\\', "C:\\data\\"},
        {"C:\\data\"\" ", '\\', "C:\\data\"\\"},
        {"C:\\data ", '\\', "C:\\data \\"},
        {"\" ", '\\', nullptr},
        {"/srv/data", '/', "/srv/data/"},
        {"/srv/data/", '/', "/srv/data/"},
        {"/", '/', "/"},
        {"/srv/q\"", '/', "/srv/q\"/"},
        {"/srv/q\" ", '/', "/srv/q\" /"},
        {"\"", '/', "\"/"},
        {"", '\\', nullptr},
        {"\"", '\\', nullptr},
        {longest.c_str(), '\\', nullptr}, // checked below against its own expectation
        {too_long.c_str(), '\\', nullptr},
    };
    for (const root_case& c : cases) {
        SCOPED_TRACE(c.argument);
        char buffer[260];
        std::size_t length = 99;
        const bool made = make_root_prefix(c.argument, buffer, sizeof buffer, c.separator,
                                           c.separator == '\\', length);
        const bool want = c.prefix != nullptr || c.argument == longest.c_str();
        ASSERT_EQ(made, want);
        if (!made)
            continue;
        const std::string expected = c.prefix ? c.prefix : longest + "\\";
        EXPECT_EQ(std::string(buffer), expected);
        EXPECT_EQ(length, expected.size());
    }
}

} // namespace
