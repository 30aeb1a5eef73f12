// The walk and the record writer run in-process over the in-memory layer: the order of the
// listing, "." and "..", types that lie, opens and reads that fail,
// directories that vanish, the longest names, the deepest trees the storage holds and memory
// refused, and a reader of the output that goes.
// Every run is also held to memfs::check, the promises that hold over any tree.
#include "memfs.h"
#include "records.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <random>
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
    std::map<std::string, int> reads; // of the directories named
};

void PrintTo(const listing_case& c, std::ostream* out)
{
    *out << c.what;
}

class Listing : public testing::TestWithParam<listing_case> {};

TEST_P(Listing, IsTheOneTheReadsGive)
{
    const listing_case& c = GetParam();
    const memfs::walk_result result = run(c.tree);
    EXPECT_EQ(memfs::outline(result.output), c.outline);
    for (const auto& [path, reads] : c.reads)
        EXPECT_EQ(result.reads.at(path), reads) << path;
}

std::string name_of(std::size_t length, char fill = 'n')
{
    return std::string(length, fill);
}

// Names of the most bytes a platform gives, and one past that (which no real one gives): the walk
// makes room for the longest before it enters a directory, so only that one is left out.
const std::string name_most = name_of(name_capacity), name_past = name_of(name_capacity + 1, 'm');
const std::string dir_most = name_of(name_capacity, 'd'), dir_past = name_of(name_capacity + 1, 'e');

const listing_case listing_cases[] = {
    {"PlatformOrderFilesFirstEachSubtreeAfterItsRecord",
     dir("", {file("b"), dir("z", {dir("q", {file("w")}), file("c")}), file("a"), dir("y"), file("m")}),
     {"f R/b", "f R/a", "f R/m", "d R/z/", "f R/z/c", "d R/z/q/", "f R/z/q/w", "d R/y/"},
     {{"", 1}, {"z/", 1}, {"z/q/", 1}, {"y/", 1}}},
    {"DotsAreNeverRecordsWhateverTheirType",
     dir("", {file("."), file(".."), file("..."), file(".a"), file("..b"),
              dir("x", {file(".").shown_as(type::directory), dir(".."), file("f")}),
              dir("y", {file("g"), dir("."), dir("..")}), dir(".z")}),
     {"f R/...", "f R/.a", "f R/..b", "d R/x/", "f R/x/f", "d R/y/", "f R/y/g", "d R/.z/"},
     {{"x/", 1}, {"y/", 1}}},
    {"DotsAnywhereOrMissing",
     dir("", {file("a"), dir("."), dir("s", {file("t")}).without_dots(), dir("..")}).without_dots(),
     {"f R/a", "d R/s/", "f R/s/t"},
     {{"", 1}}},
    // A directory shown as a file is a file record and is not entered; a file shown as a directory
    // keeps its directory record, and its open finds no directory.
    {"TypesAsTheReadGivesThem",
     dir("", {dir("t", {file("hidden")}).shown_as(type::file), file("v").shown_as(type::directory),
              dir("plain"), dir("w", {dir("u2", {file("y")}).shown_as(type::file)})}),
     {"f R/t", "d R/v/", "d R/plain/", "d R/w/", "f R/w/u2"},
     {{"", 1}, {"w/", 1}, {"t/", 0}, {"w/u2/", 0}}},
    {"EntriesTheTypeOfWhichIsLookedUp",
     dir("", {file("g").without_type(), dir("h", {file("i").without_type()}).without_type()}),
     {"f R/g", "d R/h/", "f R/h/i"},
     {}},
    {"DirectoriesThatCannotBeReadKeepTheirRecordAndNothingBelow",
     dir("", {dir("locked", {file("secret")}).failing_open(),
              dir("p1", {file("k"), dir("s", {file("deep")})}).failing_read(),
              dir("cut", {file("a"), file("b"), dir("c")}).cut_read(3),
              dir("cut2", {file("a"), dir("c"), dir("e")}).cut_read(4), file("after")}),
     {"f R/after", "d R/locked/", "d R/p1/", "d R/cut/", "f R/cut/a", "d R/cut2/", "f R/cut2/a",
      "d R/cut2/c/"},
     {{"locked/", 0}, {"p1/", 1}, {"cut/", 1}, {"cut2/", 1}, {"cut2/c/", 1}, {"cut2/e/", 0}}},
    {"DirectoriesThatVanish",
     dir("", {dir("gone", {file("x")}).vanishing(vanish::when_listed),
              dir("untyped", {file("x")}).without_type().vanishing(vanish::when_listed),
              dir("next", {file("n")})}),
     {"d R/gone/", "d R/untyped/", "d R/next/", "f R/next/n"},
     {{"gone/", 0}, {"untyped/", 0}, {"next/", 1}}},
    {"RootThatCannotBeOpened", dir("", {file("a")}).failing_open(), {}, {{"", 0}}},
    {"RootThatCannotBeRead", dir("", {file("a"), dir("b")}).failing_read(), {}, {{"", 1}}},
    {"NamesOfTheMostBytesAndOnePast",
     dir("", {file(name_past), file(name_most), dir(dir_past, {file("x")}), dir(dir_most, {file(name_most)}),
              dir("d", {file(name_past), dir(dir_most, {file(name_most)})}), file("z")}),
     {"f R/" + name_most, "f R/z", "d R/" + dir_most + "/", "f R/" + dir_most + "/" + name_most, "d R/d/",
      "d R/d/" + dir_most + "/", "f R/d/" + dir_most + "/" + name_most},
     {{dir_most + "/", 1}, {dir_past + "/", 0}}},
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

// A chain of `depth` directories `name` below the root, a file "f" in each.
memfs::layout chain_of(const std::string& name, int depth)
{
    memfs::layout chain = dir(name, {file("f")});
    for (int level = 1; level < depth; ++level)
        chain = dir(name, {file("f"), chain});
    return dir("", {file("f"), chain});
}

struct deep_case {
    const char* what;
    std::string name;
    std::size_t levels_entered; // the root's included
};

void PrintTo(const deep_case& c, std::ostream* out)
{
    *out << c.what;
}

class DeepChain : public testing::TestWithParam<deep_case> {};

// Storage grows level by level until the depth or the path reaches what is reserved: the levels
// up to there are listed whole, the next keeps its record and nothing below it, and that is the
// one storage refusal. With the prefix "/" and room for the longest name made before each level,
// one-byte names meet the 24 levels first, three-byte names the 96-byte path (the 20th level's
// prefix of 77 bytes and its room of 17 take 94).
TEST_P(DeepChain, IsListedUntilTheStorageEndsThenKeepsTheNextRecord)
{
    const deep_case& c = GetParam();
    const memfs::walk_result result = run(chain_of(c.name, 40), {}, "/");
    std::vector<std::string> expected;
    std::string path = "/";
    for (std::size_t level = 0; level < c.levels_entered; ++level) {
        expected.push_back("f " + path + "f");
        path += c.name + "/";
        expected.push_back("d " + path);
    }
    EXPECT_EQ(memfs::outline(result.output), expected);
    EXPECT_EQ(result.opens.size(), c.levels_entered);
    EXPECT_EQ(result.refused, std::vector<std::string>{path});
}

INSTANTIATE_TEST_SUITE_P(Walk, DeepChain,
                         testing::Values(deep_case{"OneByteNamesMeetTheDepth", "a", depth_capacity},
                                         deep_case{"ThreeByteNamesMeetThePath", "abc", 20}),
                         [](const testing::TestParamInfo<deep_case>& param) { return param.param.what; });

// The root's prefix takes room for itself, a separator and the longest name: the longest root that
// fits the path's reservation with that is listed, one byte more is refused and lists nothing.
TEST(Walk, RootAsLongAsThePathStorageHoldsAndOneByteMore)
{
    struct root_case {
        std::size_t length; // of the prefix: with 1 + 15 + 2 bytes of room, 96 at the most
        bool listed;
    };
    for (const root_case c : {root_case{78, true}, root_case{79, false}}) {
        SCOPED_TRACE(std::to_string(c.length) + "-byte root");
        const std::string prefix = "/" + std::string(c.length - 2, 'r') + "/";
        const memfs::walk_result result = run(dir("", {file("f")}), {}, prefix);
        EXPECT_EQ(memfs::outline(result.output),
                  c.listed ? std::vector<std::string>{"f " + prefix + "f"} : std::vector<std::string>{});
        EXPECT_EQ(result.refused, c.listed ? std::vector<std::string>{} : std::vector<std::string>{""});
    }
}

// Whether `record` ("f PATH" or "d PATH") is of an entry strictly below the directory `prefix`.
bool below(const std::string& record, const std::string& prefix)
{
    return record.size() > prefix.size() + 2 && record.compare(2, prefix.size(), prefix) == 0;
}

// Memory refused at every amount the walk could ask for: each directory whose descent was refused
// keeps its record and loses what is below it, and nothing else is lost (siblings that need no
// more storage than was had are listed). Each run is held to memfs::check as well.
TEST(Walk, MemoryRefusedAtAnyPointLosesOnlyWhatIsBelowTheDirectory)
{
    memfs::layout deep = chain_of("abc", 6);
    deep.children.push_back(dir("side", {file("s"), dir("in", {file("t")})}));
    deep.children.push_back(file("after"));
    const memfs::walk_result whole = run(deep, {}, "R/");
    ASSERT_TRUE(whole.refused.empty());
    const std::vector<std::string> all = memfs::outline(whole.output);
    bool some_lost = false;
    bool some_after_loss = false;
    for (std::size_t limit = 0; limit <= whole.most_usable; limit += memfs::storage_step) {
        SCOPED_TRACE("storage limit " + std::to_string(limit));
        memfs::output_plan plan;
        plan.storage_limit = static_cast<long>(limit);
        const memfs::walk_result result = run(deep, plan, "R/");
        ASSERT_EQ(result.refused.empty(), limit >= whole.most_usable);
        const std::vector<std::string> records = memfs::outline(result.output);
        // The directories not entered, each with its record kept; "" is the root, and then nothing
        // is listed.
        std::vector<std::string> lost;
        for (const std::string& gone : result.refused) {
            EXPECT_TRUE(gone.empty() ||
                        std::find(records.begin(), records.end(), "d " + gone) != records.end())
                << gone;
            lost.push_back(gone);
        }
        std::vector<std::string> expected;
        if (result.refused.empty() || !result.refused.front().empty())
            for (const std::string& record : all) {
                bool kept = true;
                for (const std::string& gone : lost)
                    kept = kept && !below(record, gone);
                if (kept)
                    expected.push_back(record);
            }
        EXPECT_EQ(records, expected);
        const bool directory_lost = !lost.empty() && !lost.back().empty();
        some_lost = some_lost || directory_lost;
        some_after_loss = some_after_loss || (directory_lost && records.back() != "d " + lost.back());
    }
    EXPECT_TRUE(some_lost);
    EXPECT_TRUE(some_after_loss) << "no refusal was followed by more of the listing";
}

// A directory whose entries do not fit the entry storage (each record takes some 40 bytes of
// entries_capacity) keeps its record and nothing of it is listed, while a sibling after it and the
// files before it are; a root too wide lists nothing.
TEST(Walk, ADirectoryWiderThanTheEntryStorageKeepsItsRecordAndNothingOfIt)
{
    std::vector<memfs::layout> wide;
    for (std::size_t i = 0; i < entries_capacity / 16; ++i)
        wide.push_back(file("w" + std::to_string(i)));
    wide.push_back(dir("below", {file("x")}));
    const memfs::walk_result result = run(dir("", {file("a"), dir("wide", wide), dir("next", {file("n")})}));
    EXPECT_EQ(memfs::outline(result.output),
              (std::vector<std::string>{"f R/a", "d R/wide/", "d R/next/", "f R/next/n"}));
    EXPECT_EQ(result.refused, std::vector<std::string>{"R/wide/"});
    const memfs::walk_result root = run(dir("", wide));
    EXPECT_EQ(root.output, "");
    EXPECT_EQ(root.refused, std::vector<std::string>{""});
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

// A full device: the write that fails takes the records before the failing one, nothing is
// written after it (memfs::check holds the layer to that), and the walk goes on to its end.
TEST(Walk, GoesOnWhenAWriteFailsWithTheReaderThere)
{
    const memfs::walk_result whole = run(small_tree);
    const std::vector<std::string> all = memfs::outline(whole.output);
    ASSERT_EQ(all.size(), 9u);
    for (long kept = 0; kept < 9; ++kept) {
        SCOPED_TRACE("a full device after " + std::to_string(kept) + " records");
        const memfs::walk_result result = run(small_tree, {kept, false});
        EXPECT_EQ(memfs::outline(result.output), std::vector<std::string>(all.begin(), all.begin() + kept));
        EXPECT_EQ(result.failed_writes, 1);
        EXPECT_EQ(result.open_attempts, whole.open_attempts);
        EXPECT_EQ(result.reads, whole.reads);
    }
}

// A random tree of every kind of entry and hook the layer has, a few levels deep.
memfs::layout random_tree(std::mt19937& random, int depth)
{
    memfs::layout tree = dir("");
    const auto width = static_cast<unsigned>(random() % 7);
    for (unsigned i = 0; i < width; ++i) {
        const std::string name = std::string(1, static_cast<char>('a' + i)) + std::to_string(random() % 100);
        if (depth == 0 || random() % 3 == 0) {
            tree.children.push_back(file(name, static_cast<std::uint32_t>(random())));
            continue;
        }
        memfs::layout sub = random_tree(random, depth - 1);
        sub.name = name;
        switch (random() % 12) {
        case 0:
            sub.failing_open();
            break;
        case 1:
            sub.failing_read();
            break;
        case 2:
            sub.cut_read(static_cast<long>(random() % 4));
            break;
        case 3:
            sub.vanishing(vanish::when_listed);
            break;
        case 4:
            sub.without_type();
            break;
        case 5:
            sub.shown_as(type::file);
            break;
        default:
            break;
        }
        tree.children.push_back(sub);
    }
    return tree;
}

// Helpers read ahead in a random order, with random delays, some reads given up: the listing is
// byte for byte the one of the walk without helpers, whatever the schedule, also where the reader
// goes or writes fail; and helpers did take part, also below the walk's path (a directory read ahead
// while its parent was itself only read ahead, not yet entered), as they can where the walk's own
// reads are slow. Also with helpers that run only while reads wait (the schedule's delays sleep,
// so that they start and stop as the reads are seen to wait), with a base of helpers or none.
TEST(ReadAhead, ListsTheSameBytesUnderAnySchedule)
{
    memfs::output_plan slow_walk;
    slow_walk.walk_read_us = 400;
    const memfs::output_plan plans[] = {{}, {-1, true, -1, 4}, {5, false}, slow_walk};
    long taken = 0;
    long below_path = 0;
    for (std::uint32_t seed = 1; seed <= 24; ++seed) {
        std::mt19937 random(seed);
        const memfs::layout tree = random_tree(random, 4);
        for (const memfs::output_plan& base : plans) {
            const memfs::walk_result alone = run(tree, base);
            struct counts {
                std::size_t helpers, waiting;
            };
            for (const counts c : {counts{1, 0}, counts{3, 0}, counts{7, 0}, counts{0, 8}, counts{2, 6}}) {
                const std::size_t helpers = c.helpers + c.waiting;
                SCOPED_TRACE("tree " + std::to_string(seed) + ", " + std::to_string(c.helpers) +
                             " helpers and " + std::to_string(c.waiting) + " more while reads wait");
                memfs::output_plan plan = base;
                plan.helpers = c.helpers;
                plan.waiting_helpers = c.waiting;
                plan.schedule_seed = seed * 16 + static_cast<std::uint32_t>(helpers);
                const memfs::walk_result result = run(tree, plan);
                EXPECT_EQ(result.attempted, alone.attempted);
                EXPECT_EQ(result.output, alone.output);
                EXPECT_EQ(result.reads, alone.reads);
                taken += result.reads_ahead_taken;
                below_path += result.reads_ahead_below_path;
            }
        }
    }
    EXPECT_GT(taken, 0) << "no read ahead was ever taken";
    EXPECT_GT(below_path, 0) << "no directory below the walk's path was read ahead";
}

// Where memory runs short, helpers and the walk share it: the listing may lose more, but every
// promise of memfs::check holds at every limit.
TEST(ReadAhead, KeepsEveryPromiseWhereMemoryRunsShort)
{
    std::mt19937 random(7);
    const memfs::layout tree = random_tree(random, 4);
    const memfs::walk_result whole = run(tree);
    for (std::size_t limit = 0; limit <= whole.most_usable + 4096; limit += 64) {
        SCOPED_TRACE("storage limit " + std::to_string(limit));
        memfs::output_plan plan;
        plan.storage_limit = static_cast<long>(limit);
        plan.helpers = 3;
        plan.schedule_seed = static_cast<std::uint32_t>(limit);
        (void)run(tree, plan);
    }
}

} // namespace

namespace {

// A tree of `fanout` subdirectories and two files in every directory, `depth` levels below the root.
memfs::layout bushy(unsigned fanout, unsigned depth, const std::string& name = "")
{
    memfs::layout tree = dir(name);
    tree.children.push_back(file("f1", 1));
    tree.children.push_back(file("f2", 2));
    for (unsigned i = 0; depth != 0 && i < fanout; ++i)
        tree.children.push_back(bushy(fanout, depth - 1, "d" + std::to_string(i)));
    return tree;
}

} // namespace

// Where the walk is slow at every directory and the helpers quick, the helpers read ahead
// everything the walk's thread does not need at once: it reads itself only the directories that no
// helper could have started, those on its first path down (each one found by a read of its own and
// entered at once). The helpers must read in the walk's order, keep their window for what the walk
// needs soonest, wake as work comes, and offer again what gave its place up.
TEST(ReadAhead, TheWalkReadsOnlyWhatNoHelperCouldHaveStarted)
{
    struct shape {
        unsigned fanout, depth;
    };
    for (const shape s : {shape{4, 3}, shape{2, 6}, shape{9, 2}}) {
        const memfs::layout tree = bushy(s.fanout, s.depth);
        std::vector<std::string> first_path{root_prefix};
        for (unsigned level = 0; level < s.depth; ++level)
            first_path.push_back(first_path.back() + "d0/");
        for (const std::size_t helpers : {2u, 5u}) {
            SCOPED_TRACE(std::to_string(s.fanout) + " wide, " + std::to_string(s.depth) + " deep, " +
                         std::to_string(helpers) + " helpers");
            memfs::output_plan plan;
            plan.steady = true;
            plan.helpers = helpers;
            plan.most_delay_us = 50;
            plan.walk_read_us = 2000;
            const memfs::walk_result result = run(tree, plan);
            EXPECT_EQ(result.walk_reads, first_path);
        }
    }
}

namespace {

// Helpers past the base run only while reads wait: where every read sleeps (slow storage), they
// read ahead, more at once than the base could, also where there is no base (one or two
// processors); where no read waits, none of them runs, and with no base the walk reads every
// directory itself. The listing is the one of the walk without helpers either way.
TEST(ReadAhead, MoreHelpersRunWhileReadsWaitAndNoneWhileTheyDoNot)
{
    const memfs::layout tree = bushy(6, 3);
    const memfs::walk_result alone = run(tree);
    struct reads {
        std::uint32_t delay_us; // of every read, the walk's and the helpers'
        std::size_t base;
    };
    // With quick reads, no base: with one, its reads and the walk's would wait on the in-memory
    // layer's one lock, and a read that waits on a lock waits as one on storage does.
    for (const reads r : {reads{1500, 0}, reads{1500, 1}, reads{0, 0}}) {
        SCOPED_TRACE(std::to_string(r.delay_us) + " us a read, " + std::to_string(r.base) + " base helpers");
        memfs::output_plan plan;
        plan.steady = true;
        plan.helpers = r.base;
        plan.waiting_helpers = 8;
        plan.most_delay_us = r.delay_us;
        plan.walk_read_us = r.delay_us;
        const memfs::walk_result result = run(tree, plan);
        EXPECT_EQ(result.output, alone.output);
        // Where the system does not count a thread's sleeps, no read is seen to wait.
        std::uint64_t sleeps = 0;
        if (r.delay_us != 0 && thread_sleeps(sleeps)) {
            EXPECT_GT(result.reads_ahead_taken, 100);
            EXPECT_GT(result.most_reads_ahead_at_once, static_cast<long>(r.base) + 2);
        } else {
            // The base alone, and the walk's own thread where it reads a directory as a helper would.
            EXPECT_LE(result.most_reads_ahead_at_once, static_cast<long>(r.base) + (r.base != 0 ? 1 : 0));
            if (r.base == 0) {
                EXPECT_EQ(result.reads_ahead_taken, 0);
            }
        }
    }
}

// A chain gives helpers nothing to read ahead: the walk enters each level's one subdirectory as
// soon as it has read the level. So the helpers start only at the first level the walk read that
// gives them work (a second subdirectory, files enough to share their stats, or a slow read), and
// read ahead from there on; on a chain, never.
TEST(ReadAhead, HelpersStartAtTheFirstLevelThatGivesThemWork)
{
    const auto chain_above = [](memfs::layout bottom, std::vector<memfs::layout> files) {
        for (int level = 0; level < 6; ++level) {
            std::vector<memfs::layout> children = files;
            children.push_back(bottom);
            bottom = dir("c", children);
        }
        return dir("", {file("f"), bottom});
    };
    struct start_case {
        const char* what;
        memfs::layout tree;
        std::uint32_t walk_read_us;
        bool starts;
    };
    const std::vector<start_case> cases = {
        {"a chain", chain_of("c", 30), 0, false},
        {"a chain, then a bushy tree", chain_above(bushy(3, 3, "b"), {file("f")}), 0, true},
        {"a chain of levels with files to share",
         chain_above(dir("b", {}), {file("f0"), file("f1"), file("f2"), file("f3")}), 0, true},
        {"a chain of slow reads", chain_of("c", 30), 2000, true},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        const memfs::walk_result alone = run(c.tree);
        memfs::output_plan plan;
        plan.steady = true;
        plan.helpers = 3;
        plan.most_delay_us = 50;
        plan.walk_read_us = c.walk_read_us;
        const memfs::walk_result result = run(c.tree, plan);
        EXPECT_EQ(result.output, alone.output);
        EXPECT_EQ(result.helpers_asked, c.starts ? 1 : 0);
        if (!c.starts) {
            EXPECT_EQ(result.reads_ahead_taken, 0);
        }
    }
    // Below the chain, the bushy tree's directories are read ahead.
    memfs::output_plan plan;
    plan.steady = true;
    plan.helpers = 3;
    plan.most_delay_us = 50;
    plan.walk_read_us = 2000;
    EXPECT_GT(run(chain_above(bushy(3, 3, "b"), {file("f")}), plan).reads_ahead_taken, 10);
}

// With a helper for each of many wide directories, each would hold one read ahead whole: the
// memory would grow with the helpers and the directories (under a memory limit the process was
// killed where one thread lists the tree). The reads ahead that grow past a small directory's
// size are a few at a time, whatever the count of wide directories or of helpers, and the others
// are read again as those are taken; the listing is the one of the walk without helpers.
TEST(ReadAhead, OnlyAFewWideDirectoriesAreHeldAtOnce)
{
    memfs::layout tree = dir("");
    for (int d = 0; d < 32; ++d) {
        memfs::layout wide = dir("w" + std::to_string(d));
        for (int f = 0; f < 24; ++f)
            wide.children.push_back(file("f" + std::to_string(f), static_cast<std::uint32_t>(f)));
        tree.children.push_back(wide);
    }
    const memfs::walk_result alone = run(tree);
    memfs::output_plan plan;
    plan.steady = true;
    plan.helpers = 8;
    plan.most_delay_us = 50;
    plan.walk_read_us = 1000;
    const memfs::walk_result result = run(tree, plan);
    EXPECT_EQ(result.output, alone.output);
    EXPECT_GT(result.reads_ahead_taken, 16);
    EXPECT_GT(result.most_large_reads_ahead, 2);
    EXPECT_LE(result.most_large_reads_ahead, 8);
}

// A directory the walk reads itself (the root, say) leaves its files' stats to complete, and the
// helpers share them: a wide flat directory is not listed on one thread. Every record is
// completed once, before the walk writes it (the in-memory layer checks both), and the listing is
// the one of the walk without helpers.
TEST(ReadAhead, HelpersShareTheStatsOfWhatTheWalkReadsItself)
{
    memfs::layout tree = dir("");
    for (int f = 0; f < 32; ++f)
        tree.children.push_back(file("f" + std::to_string(f), static_cast<std::uint32_t>(f)));
    tree.children.push_back(bushy(2, 1, "d"));
    const memfs::walk_result alone = run(tree);
    memfs::output_plan plan;
    plan.steady = true;
    plan.helpers = 4;
    // 2 ms: a Windows sleep rounds shorter ones down to none.
    plan.complete_us = 2000;
    const memfs::walk_result result = run(tree, plan);
    EXPECT_EQ(result.output, alone.output);
    EXPECT_GT(result.level_records_by_helpers, 4);
}

} // namespace
