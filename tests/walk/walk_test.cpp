// The walk and the record writer run in-process over the in-memory layer: the order of the
// listing, "." and "..", types that lie or change between passes, opens and passes that fail,
// directories that vanish, the path limits, the deepest tree, and a reader of the output that goes.
// Every run is also held to memfs::check, the promises that hold over any tree.
#include "memfs.h"
#include "records.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using memfs::dir;
using memfs::file;
using memfs::type;
using memfs::vanish;

const std::string root_prefix = "R/";

memfs::walk_result run(const memfs::layout& tree, const memfs::output_plan& plan = {},
                       const std::string& prefix = root_prefix)
{
    memfs::walk_result result = memfs::walk(tree, prefix, plan);
    EXPECT_EQ(memfs::check(result, prefix), std::vector<std::string>{});
    return result;
}

struct listing_case {
    const char* what;
    memfs::layout tree;
    std::vector<std::string> outline;
    std::map<std::string, int> passes; // of the directories named
};

void PrintTo(const listing_case& c, std::ostream* out)
{
    *out << c.what;
}

class Listing : public testing::TestWithParam<listing_case> {};

TEST_P(Listing, IsTheOneThePassesGive)
{
    const listing_case& c = GetParam();
    const memfs::walk_result result = run(c.tree);
    EXPECT_EQ(memfs::outline(result.output), c.outline);
    for (const auto& [path, passes] : c.passes)
        EXPECT_EQ(result.passes.at(path), passes) << path;
}

std::string name_of(std::size_t length, char fill = 'n')
{
    return std::string(length, fill);
}

// With the prefix "R/", a path of 63 bytes is the longest that fits the 64-byte buffer.
const std::string file_63 = name_of(61), file_64 = name_of(62, 'm');
const std::string dir_63 = name_of(60, 'd'), dir_64 = name_of(61, 'e');
const std::string child_63 = name_of(59, 'c'), child_64 = name_of(60, 'k');

const listing_case listing_cases[] = {
    {"PlatformOrderFilesFirstEachSubtreeAfterItsRecord",
     dir("", {file("b"), dir("z", {dir("q", {file("w")}), file("c")}), file("a"), dir("y"), file("m")}),
     {"f R/b", "f R/a", "f R/m", "d R/z/", "f R/z/c", "d R/z/q/", "f R/z/q/w", "d R/y/"},
     {{"", 2}, {"z/", 2}, {"z/q/", 1}, {"y/", 1}}},
    {"DotsAreNeverRecordsWhateverTheirType",
     dir("", {file("."), file(".."), file("..."), file(".a"), file("..b"),
              dir("x", {file(".").shown_as(type::file, type::directory), dir(".."), file("f")}),
              dir("y", {file("g"), dir("."), dir("..")}), dir(".z")}),
     {"f R/...", "f R/.a", "f R/..b", "d R/x/", "f R/x/f", "d R/y/", "f R/y/g", "d R/.z/"},
     {{"x/", 1}, {"y/", 1}}},
    {"DotsAnywhereOrMissing",
     dir("", {file("a"), dir("."), dir("s", {file("t")}).without_dots(), dir("..")}).without_dots(),
     {"f R/a", "d R/s/", "f R/s/t"},
     {{"", 2}}},
    {"TypesThatChangeBetweenPasses",
     dir("", {dir("t", {file("hidden")}).shown_as(type::directory, type::file),
              dir("u", {file("x")}).shown_as(type::file, type::directory),
              file("v").shown_as(type::file, type::directory), dir("plain"),
              dir("w", {dir("u2", {file("y")}).shown_as(type::file, type::directory)})}),
     {"f R/u", "f R/v", "d R/u/", "f R/u/x", "d R/v/", "d R/plain/", "d R/w/", "f R/w/u2"},
     {{"", 2}, {"w/", 1}, {"u/", 1}}},
    {"EntriesTheTypeOfWhichIsLookedUp",
     dir("", {file("g").without_type(), dir("h", {file("i").without_type()}).without_type()}),
     {"f R/g", "d R/h/", "f R/h/i"},
     {}},
    {"DirectoriesThatCannotBeReadKeepTheirRecordAndNothingBelow",
     dir("", {dir("locked", {file("secret")}).failing_open(),
              dir("p1", {file("k"), dir("s", {file("deep")})}).failing_pass(0),
              dir("p2", {file("k"), dir("s", {file("deep")})}).failing_pass(1),
              dir("cut", {file("a"), file("b"), dir("c")}).cut_pass(0, 3),
              dir("cut2", {file("a"), dir("c"), dir("e")}).cut_pass(1, 4), file("after")}),
     {"f R/after", "d R/locked/", "d R/p1/", "d R/p2/", "f R/p2/k", "d R/cut/", "f R/cut/a", "d R/cut2/",
      "f R/cut2/a", "d R/cut2/c/"},
     {{"locked/", 0}, {"p1/", 1}, {"p2/", 2}, {"cut/", 1}, {"cut2/", 2}, {"cut2/c/", 1}, {"cut2/e/", 0}}},
    {"DirectoriesThatVanish",
     dir("", {dir("gone", {file("x")}).vanishing(vanish::when_listed),
              dir("emptied", {file("a"), dir("s", {file("b")})}).vanishing(vanish::after_first_pass),
              dir("untyped", {file("x")}).without_type().vanishing(vanish::when_listed),
              dir("next", {file("n")})}),
     {"d R/gone/", "d R/emptied/", "f R/emptied/a", "d R/untyped/", "d R/next/", "f R/next/n"},
     {{"gone/", 0}, {"emptied/", 2}, {"emptied/s/", 0}}},
    {"RootThatCannotBeOpened", dir("", {file("a")}).failing_open(), {}, {{"", 0}}},
    {"RootWhosePassFails", dir("", {file("a"), dir("b")}).failing_pass(0), {}, {{"", 1}}},
    {"PathsAtTheLimitAndOnePast",
     dir("", {file(file_64), file(file_63), dir(dir_64, {file("x")}), dir(dir_63, {file("x"), dir("y")}),
              dir("d", {file(child_64), file(child_63), dir(name_of(58, 'g')), dir(name_of(59, 'h'))}),
              file("z")}),
     {"f R/" + file_63, "f R/z", "d R/" + dir_63 + "/", "d R/d/", "f R/d/" + child_63,
      "d R/d/" + name_of(58, 'g') + "/"},
     {{dir_63 + "/", 2}, {dir_64 + "/", 0}}},
};

INSTANTIATE_TEST_SUITE_P(Walk, Listing, testing::ValuesIn(listing_cases),
                         [](const testing::TestParamInfo<listing_case>& param) { return param.param.what; });

TEST(Walk, RecordsCarryTheSizeAndTimeOfTheirFile)
{
    memfs::layout big = file("big", 0x80000000u);
    memfs::layout old = file("old", 7);
    old.stamp = {7, 1601, 1, 2, 3, 4, 5};
    const memfs::walk_result result = run(dir("", {big, old, dir("x", {file("in x", 12)})}));
    EXPECT_EQ(result.output, "f \"R/big\" -2147483648  06/05/2024 07:08:09\n"
                             "f \"R/old\" 7  02/01/1601 03:04:05\n"
                             "d \"R/x/\"\n"
                             "f \"R/x/in x\" 12  06/05/2024 07:08:09\n");
}

// The deepest tree a path can name: with the one-byte prefix "/", 31 levels of "a/" fill 63 bytes,
// so the root and those 31 take every one of the walk's path_capacity / 2 levels.
TEST(Walk, DeepestChainThatFitsIsListedWhole)
{
    memfs::layout chain = dir("a", {file("f")});
    for (int depth = 0; depth < 40; ++depth)
        chain = dir("a", {file("f"), chain});
    const memfs::walk_result result = run(dir("", {file("f"), chain}), {}, "/");
    std::vector<std::string> expected;
    std::string path = "/";
    for (std::size_t level = 0; path.size() + 1 < path_capacity; ++level) {
        expected.push_back("f " + path + "f");
        path += "a/";
        if (path.size() < path_capacity)
            expected.push_back("d " + path);
    }
    EXPECT_EQ(memfs::outline(result.output), expected);
    EXPECT_EQ(result.open_attempts.size(), path_capacity / 2 - 1);
    EXPECT_EQ(result.opens.size(), path_capacity / 2);
}

// Standard output's buffer is the walk's own, whatever takes the output: the records go out in
// writes of whole records that fill it (memfs::check holds each write to whole records), the last
// write with what is left once the walk is over.
TEST(Walk, RecordsGoOutWholeInWritesThatFillTheBuffer)
{
    std::vector<memfs::layout> files;
    for (int i = 0; i < 60; ++i)
        files.push_back(file("file" + std::to_string(i), static_cast<std::uint32_t>(i)));
    const memfs::walk_result result = run(dir("", {dir("a", files), dir("b", files)}));
    ASSERT_EQ(memfs::outline(result.output).size(), 122u);
    EXPECT_EQ(result.output, result.attempted);
    EXPECT_LE(static_cast<std::size_t>(result.writes), result.output.size() / output_buffer_bytes + 1);
    EXPECT_GE(static_cast<std::size_t>(result.writes),
              result.output.size() / (output_buffer_bytes + record_capacity));
}

// A tree of 9 records in which the reader goes after every possible number of them.
const memfs::layout small_tree = dir("", {file("a"), dir("x", {file("b"), dir("y", {file("c")}), file("d")}),
                                          dir("z", {file("e")}), file("f")});

TEST(Walk, EndsAtOnceWhenTheReaderGoes)
{
    const memfs::walk_result whole = run(small_tree);
    const std::vector<std::string> all = memfs::outline(whole.output);
    ASSERT_EQ(all.size(), 9u);
    for (std::size_t kept = 0; kept <= all.size(); ++kept) {
        SCOPED_TRACE("reader gone after " + std::to_string(kept) + " records");
        const memfs::walk_result result = run(small_tree, {static_cast<long>(kept), true});
        // memfs::check has seen that nothing was read or written after the failed write.
        EXPECT_EQ(memfs::outline(result.output),
                  std::vector<std::string>(all.begin(), all.begin() + static_cast<long>(kept)));
        EXPECT_EQ(result.failed_writes, kept < all.size() ? 1 : 0);
    }
}

TEST(Walk, GoesOnWhenAWriteFailsWithTheReaderThere)
{
    const memfs::walk_result whole = run(small_tree);
    const memfs::walk_result result = run(small_tree, {3, false});
    EXPECT_EQ(result.attempted, whole.output);
    const std::vector<std::string> all = memfs::outline(whole.output);
    ASSERT_EQ(all.size(), 9u);
    EXPECT_EQ(memfs::outline(result.output), std::vector<std::string>(all.begin(), all.begin() + 3));
    EXPECT_EQ(result.lost_records, 6);
}

} // namespace
