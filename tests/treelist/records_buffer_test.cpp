// Standard output's buffer as the walk fills it, seen write by write on the in-memory layer built
// with long paths: when the buffer goes out, how a record too long to be formatted whole is cut,
// and a reader that goes in the middle of one.
#include "memfs.h"
#include "records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace {

using memfs::dir;
using memfs::file;

const std::string root_prefix = "/r/";
// What follows the path of a file record of the layer's default stamp, size 0.
const std::string file_tail = "\" 0  06/05/2024 07:08:09\n";
const std::size_t file_record_overhead = 3 + file_tail.size(); // `f "` and the tail

std::vector<std::size_t> sizes_of(const std::vector<std::string>& writes)
{
    std::vector<std::size_t> sizes;
    for (const std::string& write : writes)
        sizes.push_back(write.size());
    return sizes;
}

// Files in the root whose records are `record_sizes` bytes long each, in that order.
memfs::layout files_of_record_sizes(const std::vector<std::size_t>& record_sizes)
{
    memfs::layout root = dir("");
    for (std::size_t i = 0; i < record_sizes.size(); ++i) {
        std::string name = std::to_string(i) + "-";
        name.resize(record_sizes[i] - file_record_overhead - root_prefix.size(), 'x');
        root.children.push_back(file(name));
    }
    return root;
}

// Records of 256 bytes that fill the buffer exactly, the last of them `last_short` bytes shorter,
// then records of the sizes `after`.
std::vector<std::size_t> filling(std::size_t last_short, const std::vector<std::size_t>& after)
{
    static_assert(output_buffer_bytes % 256 == 0, "records of 256 bytes fill the buffer");
    std::vector<std::size_t> sizes(output_buffer_bytes / 256, 256);
    sizes.back() -= last_short;
    sizes.insert(sizes.end(), after.begin(), after.end());
    return sizes;
}

struct flush_case {
    const char* what;
    std::vector<std::size_t> record_sizes;
    std::vector<std::size_t> write_sizes;
};

void PrintTo(const flush_case& c, std::ostream* out)
{
    *out << c.what;
}

class BufferFlush : public testing::TestWithParam<flush_case> {};

// The buffer goes out as soon as its records reach its size, not a record later; and the rest at
// the end of the walk.
TEST_P(BufferFlush, GoesOutOnceItsRecordsReachItsSize)
{
    const flush_case& c = GetParam();
    const memfs::walk_result result = memfs::walk(files_of_record_sizes(c.record_sizes), root_prefix);
    EXPECT_EQ(memfs::check(result, root_prefix), std::vector<std::string>{});
    EXPECT_EQ(sizes_of(result.write_log), c.write_sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Memfs, BufferFlush,
    testing::Values(flush_case{"ExactlyFull", filling(0, {40}), {output_buffer_bytes, 40}},
                    flush_case{"OneByteShort", filling(1, {40}), {output_buffer_bytes - 1 + 40}},
                    flush_case{"ExactlyFullAtTheEnd", filling(0, {}), {output_buffer_bytes}}),
    [](const testing::TestParamInfo<flush_case>& param) { return param.param.what; });

// A chain of 15 directories of 255-byte names below the root prefix, whose deepest holds the file
// "before", then `last` (a file, or a directory holding "inside"), then the file "after" and the
// directory "sub" holding "x". The deepest directory's prefix has 3 + 15 * 256 = 3843 bytes.
constexpr int chain_levels = 15;

std::string level_name(int depth)
{
    return std::string(255, static_cast<char>('a' + depth));
}

std::string deepest_prefix()
{
    std::string prefix = root_prefix;
    for (int depth = chain_levels - 1; depth >= 0; --depth)
        prefix += level_name(depth) + "/";
    return prefix;
}

memfs::layout chain_to(memfs::layout last)
{
    memfs::layout level = dir("", {file("before"), std::move(last), file("after"), dir("sub", {file("x")})});
    for (int depth = 0; depth < chain_levels; ++depth) {
        level.name = level_name(depth);
        level = dir("", {std::move(level)});
    }
    return level;
}

struct long_case {
    const char* what;
    bool directory;
    std::size_t path_bytes; // of the record's path, the separator of a directory's included
    bool in_pieces;
};

void PrintTo(const long_case& c, std::ostream* out)
{
    *out << c.what;
}

class LongRecord : public testing::TestWithParam<long_case> {};

// A path of fewer bytes than record_path_bytes is formatted whole into the buffer; one of exactly
// that many goes out in three pieces: its head with the records before it, the path on its own,
// and the rest of it with the records after it.
TEST_P(LongRecord, IsWholeBelowTheLimitAndInThreePiecesAtIt)
{
    const long_case& c = GetParam();
    static_assert(record_path_bytes == 4096, "the layer's paths reach past a record formatted whole");
    const std::size_t name_bytes = c.path_bytes - deepest_prefix().size() - (c.directory ? 1 : 0);
    const std::string name(name_bytes, 'L');
    const memfs::walk_result result = memfs::walk(
        chain_to(c.directory ? dir(name, {file("inside")}) : file(name)), root_prefix);
    ASSERT_EQ(memfs::check(result, root_prefix), std::vector<std::string>{});

    const std::string head = c.directory ? "d \"" : "f \"";
    const std::string tail = c.directory ? "\"\n" : file_tail;
    const std::string path = deepest_prefix() + name + (c.directory ? "/" : "");
    ASSERT_EQ(path.size(), c.path_bytes);
    const auto alone = std::find(result.write_log.begin(), result.write_log.end(), path);
    if (!c.in_pieces) {
        EXPECT_TRUE(alone == result.write_log.end()) << "the path went out on its own";
        const bool whole = std::any_of(
            result.write_log.begin(), result.write_log.end(),
            [&](const std::string& w) { return w.find(head + path + tail) != std::string::npos; });
        EXPECT_TRUE(whole) << "no write holds the record whole";
        return;
    }
    ASSERT_TRUE(alone != result.write_log.end()) << "no write holds the path alone";
    ASSERT_TRUE(alone != result.write_log.begin() && alone + 1 != result.write_log.end());
    const std::string& before = *(alone - 1);
    ASSERT_GE(before.size(), head.size());
    EXPECT_EQ(before.substr(before.size() - head.size()), head);
    EXPECT_EQ(before.find('"', before.rfind('\n') + 1), before.size() - 1)
        << "more than the head after the records";
    EXPECT_EQ((alone + 1)->compare(0, tail.size(), tail), 0) << *(alone + 1);
}

INSTANTIATE_TEST_SUITE_P(Memfs, LongRecord,
                         testing::Values(long_case{"FileBelowTheLimit", false, 4095, false},
                                         long_case{"FileAtTheLimit", false, 4096, true},
                                         long_case{"DirectoryBelowTheLimit", true, 4095, false},
                                         long_case{"DirectoryAtTheLimit", true, 4096, true}),
                         [](const testing::TestParamInfo<long_case>& param) { return param.param.what; });

// A reader that goes at the write of a long record's path, its middle piece: that write is the
// last, and the walk reads nothing more (no pass goes on, nothing is entered: the layer counts a
// call after the reader went as a violation). What was handed over is the listing up to that point.
TEST(LongRecord, AReaderGoneAtItsMiddlePieceEndsTheWalk)
{
    const std::string name(4096 - deepest_prefix().size(), 'L');
    const memfs::layout tree = chain_to(file(name));
    const memfs::walk_result whole = memfs::walk(tree, root_prefix);
    ASSERT_EQ(memfs::check(whole, root_prefix), std::vector<std::string>{});
    const auto middle = std::find(whole.write_log.begin(), whole.write_log.end(), deepest_prefix() + name);
    ASSERT_TRUE(middle != whole.write_log.end());
    const auto index = middle - whole.write_log.begin();
    std::size_t through = 0;
    for (auto w = whole.write_log.begin(); w <= middle; ++w)
        through += w->size();

    memfs::output_plan plan;
    plan.gone_at_write = index;
    const memfs::walk_result cut = memfs::walk(tree, root_prefix, plan);
    EXPECT_EQ(cut.violations, std::vector<std::string>{});
    EXPECT_TRUE(cut.reader_went_in_walk);
    EXPECT_EQ(cut.write_log.size(), static_cast<std::size_t>(index) + 1);
    EXPECT_EQ(cut.attempted, whole.attempted.substr(0, through));
    EXPECT_TRUE(std::none_of(cut.open_attempts.begin(), cut.open_attempts.end(), [](const std::string& p) {
        return p.size() > 4 && p.compare(p.size() - 4, 4, "sub/") == 0;
    }));
}

// Where standard output stops part way: the records before that point, each whole, as a prefix of
// the listing. A tree whose listing holds records of every length, from 30 bytes to one in three
// pieces, and directory records of nearly 4 KiB, so that a stop falls in every kind of record and
// piece.
const memfs::layout& stopping_tree()
{
    static const memfs::layout tree = [] {
        memfs::layout chain = chain_to(file(std::string(4096 - deepest_prefix().size(), 'L')));
        for (int i = 0; i < 40; ++i)
            chain.children.push_back(file(std::string(static_cast<std::size_t>(i) * 7 + 1, 'f')));
        return chain;
    }();
    return tree;
}

// The end of the last record within the first `bytes` of `listing`.
std::size_t whole_records(const std::string& listing, std::size_t bytes)
{
    if (bytes >= listing.size())
        return listing.size();
    const std::size_t end = listing.rfind('\n', bytes == 0 ? 0 : bytes - 1);
    return bytes == 0 || end == std::string::npos ? 0 : end + 1;
}

// The places to stop at: every byte of the first records, and around every write's end, and a
// stride across the rest.
std::vector<std::size_t> stops(const memfs::walk_result& whole)
{
    std::vector<std::size_t> at;
    for (std::size_t bytes = 0; bytes < 400; ++bytes)
        at.push_back(bytes);
    std::size_t end = 0;
    for (const std::string& write : whole.write_log) {
        end += write.size();
        for (std::size_t bytes = end > 300 ? end - 300 : 0; bytes < end + 300; ++bytes)
            at.push_back(bytes);
    }
    for (std::size_t bytes = 0; bytes < whole.output.size(); bytes += 37)
        at.push_back(bytes);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    return at;
}

struct stop_case {
    const char* what;
    bool limit;    // a file-size limit known from the start (room), else a full disk (take_bytes)
    bool cuttable; // the output can be cut back
};

void PrintTo(const stop_case& c, std::ostream* out)
{
    *out << c.what;
}

class OutputStop : public testing::TestWithParam<stop_case> {};

// A full disk takes part of a record and fails: the output is cut back to the end of the last record
// it took whole, and nothing is written after; where it cannot be cut, it ends in what the disk took.
// Under a file-size limit only the records that fit are written, nothing is cut, and nothing more is
// written after them. Either way the walk goes on to its end (memfs::check).
TEST_P(OutputStop, LeavesTheRecordsBeforeTheStopWhole)
{
    const stop_case& c = GetParam();
    const memfs::walk_result whole = memfs::walk(stopping_tree(), root_prefix);
    ASSERT_EQ(memfs::check(whole, root_prefix), std::vector<std::string>{});
    ASSERT_GT(whole.write_log.size(), 4u);
    for (const std::size_t bytes : stops(whole)) {
        SCOPED_TRACE(testing::Message() << "stop at " << bytes << " of " << whole.output.size());
        memfs::output_plan plan;
        (c.limit ? plan.room : plan.take_bytes) = static_cast<long>(bytes);
        plan.uncuttable = !c.cuttable;
        const memfs::walk_result result = memfs::walk(stopping_tree(), root_prefix, plan);
        ASSERT_EQ(memfs::check(result, root_prefix), std::vector<std::string>{});
        const std::size_t kept = c.cuttable || c.limit ? whole_records(whole.output, bytes)
                                                       : std::min(bytes, whole.output.size());
        ASSERT_TRUE(result.output == whole.output.substr(0, kept))
            << result.output.size() << " bytes written, " << kept << " expected";
        const bool torn = bytes < whole.output.size() && whole_records(whole.output, bytes) != bytes;
        EXPECT_EQ(result.cuts, !c.limit && torn ? 1 : 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Memfs, OutputStop,
                         testing::Values(stop_case{"FullDisk", false, true},
                                         stop_case{"FullDiskNotCuttable", false, false},
                                         stop_case{"FileSizeLimit", true, true},
                                         stop_case{"FileSizeLimitNotCuttable", true, false}),
                         [](const testing::TestParamInfo<stop_case>& param) { return param.param.what; });

} // namespace
