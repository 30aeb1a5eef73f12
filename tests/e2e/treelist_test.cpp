// The real treelist on fixture trees, compared byte for byte with the records each case must give.
#include "listing.h"
#include "scratch.h"
#include "suite.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

using namespace support;

namespace {

// Sizes around the 32-bit boundaries (sparse), times around the edges of the day and year, a time
// before 1970, names with spaces and a leading dot, empty and nested directories.
const std::vector<entry> sample_tree = {
    {"a.txt", false, 12, 2005, 3, 14, 8, 5, 3},
    {"b.txt", false, 0, 2003, 1, 1, 0, 0, 0},
    {".profile", false, 7, 1999, 12, 31, 23, 59, 59},
    {"moon landing", false, 1969, 1969, 7, 20, 20, 17, 40},
    {"My Files", true},
    {"My Files/r.txt", false, 3, 2010, 6, 15, 12, 0, 0},
    {"x", true},
    {"x/c.txt", false, 4096, 2002, 12, 31, 23, 59, 59},
    {"x/deep", true},
    {"x/deep/er", true},
    {"x/deep/er/z.bin", false, 1, 2038, 1, 19, 3, 14, 8},
    {"y", true},
    {"huge", true},
    {"huge/2g-1", false, 2147483647ull, 2020, 2, 29, 1, 2, 3},
    {"huge/2g", false, 2147483648ull, 2020, 2, 29, 1, 2, 3},
    {"huge/3g", false, 3000000000ull, 2021, 11, 5, 10, 20, 30},
    {"huge/4g", false, 4294967296ull, 2021, 11, 5, 10, 20, 30},
    {"huge/5g", false, 5000000000ull, 2021, 11, 5, 10, 20, 30},
};

std::string sample_root;

std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// {ROOT}: the sample tree's path; {ROOT/}: the same with forward slashes; {S}: the separator.
std::string expand(const std::string& text)
{
    std::string forward = replace_all(sample_root, "\\", "/");
    std::string out = replace_all(text, "{ROOT/}", forward);
    out = replace_all(out, "{ROOT}", sample_root);
    return replace_all(out, "{S}", std::string(1, sep));
}

struct command_case {
    const char* name;
    const char* windows;            // command line after the program name
    std::vector<std::string> posix; // arguments, when posix_too
    bool posix_too;
    const char* cwd;    // "" for the test's own
    const char* prefix; // every record's prefix; null: no output at all
};

const std::vector<command_case> command_cases = {
    {"plain_root", "{ROOT}", {"{ROOT}"}, true, "", "{ROOT}{S}"},
    {"root_with_separator", "{ROOT}\\", {"{ROOT}/"}, true, "", "{ROOT}{S}"},
    {"quoted_root_ending_in_backslash", "\"{ROOT}\\\"", {}, false, "", "{ROOT}{S}"},
    // A command prompt keeps the blanks before a redirect ("{ROOT}\" > out): they go with the quote.
    {"quoted_root_ending_in_backslash_then_blanks", "\"{ROOT}\\\" \t ", {}, false, "", "{ROOT}{S}"},
    {"quoted_root_ending_in_backslash_then_extra", "\"{ROOT}\\\" extra", {}, false, "", nullptr},
    {"escaped_trailing_quote", "{ROOT}\\\"", {}, false, "", "{ROOT}{S}"},
    {"two_trailing_quotes", "{ROOT}\\\"\\\"", {"{ROOT}\"\""}, true, "", nullptr},
    {"extra_arguments_ignored",
     "{ROOT} extra \"more args\"",
     {"{ROOT}", "extra", "more"},
     true,
     "",
     "{ROOT}{S}"},
    {"dot_stays_relative", ".", {"."}, true, "{ROOT}", ".{S}"},
    {"forward_slashes_kept", "{ROOT/}", {}, false, "", "{ROOT/}\\"},
    {"wildcard_not_expanded", "*", {"*"}, true, "{ROOT}{S}x{S}deep", nullptr},
    {"no_argument", "", {}, true, "", nullptr},
    {"empty_argument", "\"\"", {""}, true, "", nullptr},
    {"only_a_quote", "\\\"", {"\""}, true, "", nullptr},
    {"missing_root", "{ROOT}{S}absent", {"{ROOT}/absent"}, true, "", nullptr},
    {"root_is_a_file", "{ROOT}{S}a.txt", {"{ROOT}/a.txt"}, true, "", nullptr},
};

void PrintTo(const command_case& c, std::ostream* out)
{
    *out << c.name;
}

support::result run_case(const command_case& c, const support::options& extra = {})
{
    support::options options = extra;
    options.cwd = expand(c.cwd);
#ifdef _WIN32
    return run_raw(program_under_test(), expand(c.windows), options);
#else
    std::vector<std::string> args;
    for (const auto& arg : c.posix)
        args.push_back(expand(arg));
    return run_program(args, options);
#endif
}

// No output at all, or exactly the sample tree below `prefix`.
void expect_sample_listing(const support::result& result, const char* prefix)
{
    if (prefix) {
        expect_listing(result, expand(prefix), sample_tree);
        return;
    }
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, "");
}

class CommandLine : public ::testing::TestWithParam<command_case> {
public:
    static void SetUpTestSuite()
    {
        sample_root = scoped_scratch("sample");
        build_tree(sample_root, sample_tree);
#ifdef _WIN32
        // Hidden and system entries are listed like any other.
        SetFileAttributesA((sample_root + "\\.profile").c_str(), FILE_ATTRIBUTE_HIDDEN);
        SetFileAttributesA((sample_root + "\\x").c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
#endif
    }
};

TEST_P(CommandLine, ListsExactlyTheTreeBelowThePrefix)
{
    const command_case& c = GetParam();
    expect_sample_listing(run_case(c), c.prefix);
}

// Raw command lines are a Windows matter; POSIX takes the cases that have arguments of their own.
std::vector<command_case> platform_cases()
{
    std::vector<command_case> out;
    for (const auto& c : command_cases)
#ifdef _WIN32
        out.push_back(c);
#else
        if (c.posix_too)
            out.push_back(c);
#endif
    return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, ::testing::ValuesIn(platform_cases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A file last written at 00:30 in a zone two hours ahead of UTC still shows 22:30 the day before:
// the listing is in UTC whatever the zone.
TEST_F(CommandLine, InZoneTwoHoursAheadTimesStayUtc)
{
#ifdef _WIN32
    // Wine takes a process's zone from its Unix environment, so this case has a ctest entry of its
    // own with TZ set for the whole run; the child inherits it.
    TIME_ZONE_INFORMATION zone;
    GetTimeZoneInformation(&zone);
    ASSERT_EQ(zone.Bias, -120) << "run with TZ two hours ahead of UTC";
    const support::result shifted = run_case(command_cases[0]);
#else
    support::options zone;
    zone.env_set["TZ"] = "XXX-2";
    const support::result shifted = run_case(command_cases[0], zone);
#endif
    expect_sample_listing(shifted, command_cases[0].prefix);
}

#ifndef _WIN32
// The shell has removed the quotes already: a trailing quote is part of the root's name.
TEST(Walk, TrailingQuoteNamesTheDirectoryThatHasIt)
{
    const std::string root = scoped_scratch("quote");
    const std::vector<entry> quoted = {{"in-quoted", false, 1, 2001, 2, 3, 4, 5, 6}};
    build_tree(root + "/q\"", quoted);
    build_tree(root + "/q", {{"in-plain", false, 2}});
    expect_listing(run_program({root + "/q\""}), root + "/q\"/", quoted);
    // And blanks after it are too.
    const std::vector<entry> blank = {{"in-blank", false, 3, 2002, 3, 4, 5, 6, 7}};
    build_tree(root + "/q\" ", blank);
    expect_listing(run_program({root + "/q\" "}), root + "/q\" /", blank);
}
#endif

TEST(Walk, EmptyRootWritesNothing)
{
    const std::string root = scoped_scratch("empty");
    const support::result result = run_program({root});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
}

// A root the system cannot open, its last name longer than a file system allows, lists nothing,
// and does not crash: the walk holds a root of any length.
TEST(Walk, OverlongRootWritesNothing)
{
#ifdef _WIN32
    const std::string root = "Z:\\tmp\\" + std::string(300, 'a');
#else
    const std::string root = "/tmp/" + std::string(5000, 'a');
#endif
    const support::result result = run_program({root});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
}

#ifdef _WIN32
constexpr std::size_t old_limit = 260; // MAX_PATH
#else
constexpr std::size_t old_limit = PATH_MAX;
#endif

// Entries whose paths (and, on Windows, search patterns) reach the system's path limit and pass
// it are listed like any other: the walk builds its paths without that limit. On Windows the paths
// stay well below the 4096 bytes of the Unix path under Wine.
TEST(Walk, PathsPastThePathLimit)
{
    const std::string root = scoped_scratch("limits");
    // Pad directories bring the prefix of "edge" to exactly old_limit - 8 bytes.
    const std::size_t target = old_limit - 8;
    std::vector<entry> tree;
    std::string pad;
    std::size_t length = root.size() + 1;
    while (length + 2 + 5 < target) {
        const std::size_t name = std::min<std::size_t>(200, target - length - 2 - 5);
        pad += std::string(name, 'p');
        tree.push_back({pad, true});
        pad += '/';
        length += name + 1;
    }
    const std::string edge = pad + std::string(target - length - 1, 'e');
    tree.push_back({edge, true});
    ASSERT_EQ(root.size() + 1 + edge.size() + 1, target);

    const std::string past = edge + "/abcdefg/" + std::string(200, 'q') + "/" + std::string(200, 'r');
    const std::vector<entry> below_edge = {
        {"1234567", false, 1},  // a path of limit - 1 bytes
        {"12345678", false, 2}, // of the limit
        {"abc", true},          // a pattern of limit - 1 bytes
        {"abc/x", false, 3},
        {"abc/xyz1", false, 4},
        {"abcd", true}, // a pattern of the limit
        {"abcd/x", false, 5},
        {"abcdef", true},  // a prefix of limit - 1 bytes
        {"abcdefg", true}, // of the limit
        {"abcdefg/x", false, 6},
        {past.substr(edge.size() + 1, past.rfind('/') - edge.size() - 1), true},
        {past.substr(edge.size() + 1), true}, // some 400 bytes past the limit
        {past.substr(edge.size() + 1) + "/end", false, 7},
    };
    std::vector<entry> listed = tree;
    for (const entry& e : below_edge) {
        listed.push_back(e);
        listed.back().path = edge + "/" + e.path;
    }
    build_tree(root, tree);
#ifdef _WIN32
    build_tree(root + sep + replace_all(edge, "/", "\\"), below_edge);
#else
    // Paths past PATH_MAX cannot be named from the root: build them from inside "edge".
    const std::filesystem::path saved = std::filesystem::current_path();
    std::filesystem::current_path(root + sep + edge);
    build_tree(".", below_edge);
    std::filesystem::current_path(saved);
#endif

    expect_listing(run_program({root}), root + sep, listed);
#ifdef _WIN32
    // A root past MAX_PATH: the run-time hands it over whole, and the walk takes it.
    const std::string long_root = root + sep + replace_all(edge, "/", "\\") + "\\abcdefg";
    const std::string q(200, 'q'), r(200, 'r');
    expect_listing(run_program({long_root}), long_root + sep,
                   {{"x", false, 6}, {q, true}, {q + "/" + r, true}, {q + "/" + r + "/end", false, 7}});
#endif
}

// A chain of 300 directories, a file in every fiftieth: the walk's levels outgrow the storage it
// starts with (a page), the listing's paths pass MAX_PATH twice over on Windows (and the
// Unix path under Wine, which resolves each one name by name, stays short enough to be quick),
// and every record is there, in the walk's order.
TEST(Walk, DeepChainIsListedWhole)
{
    const std::string root = scoped_scratch("chain");
    std::vector<entry> tree;
    std::string path;
    for (int level = 0; level < 300; ++level) {
        path += std::string(level ? "/" : "") + "d";
        tree.push_back({path, true});
        if (level % 50 == 0)
            tree.push_back({path + "/f", false, static_cast<std::uint64_t>(level)});
    }
    build_tree(root, tree);
    expect_listing(run_program({root}), root + sep, tree);
}

} // namespace
