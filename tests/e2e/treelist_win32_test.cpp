// Cases only Windows has: drive letters, double-byte code pages, standard handles, and a
// subdirectory the platform refuses to read.
#include "listing.h"
#include "scratch.h"
#include "suite.h"
#include "tree.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

using namespace support;
namespace fs = std::filesystem;

namespace {

const std::vector<entry> small_tree = {
    {"f.txt", false, 5, 2005, 3, 14, 8, 5, 3},
    {"sub", true},
    {"sub/g.txt", false, 6, 2011, 9, 9, 9, 9, 9},
};

// A bare drive letter names the root of that drive, not its current directory.
TEST(Windows, BareDriveListsTheRootOfTheDrive)
{
    const char* prefix_dir = std::getenv("WINEPREFIX");
    if (!prefix_dir)
        GTEST_SKIP() << "needs Wine with WINEPREFIX set, to map a drive letter to a folder";
    const std::string root = scoped_scratch("drive");
    build_tree(root, small_tree);
    const std::string link = std::string(prefix_dir) + "/dosdevices/q:";
    ASSERT_EQ(run_unix("/bin/ln -sfn " + unix_path(root) + " " + link), 0);
    support::options options;
    options.cwd = "Q:\\sub";
    const support::result result = run_raw(program_under_test(), "Q:", options);
    run_unix("/bin/rm -f " + link);
    expect_listing(result, "Q:\\", small_tree);
}

// In code page 932 the character U+8868 is the bytes 0x95 0x5C: its second byte is no separator,
// so the root still gets one and the directory's own contents are listed.
// Runs in a ctest entry of its own under a Japanese locale (code page 932; Wine takes it from the
// Unix environment): there the character U+8868 is the bytes 0x95 0x5C. Its second byte is no
// separator, so the root still gets one and the directory's own contents are listed.
TEST(Windows, DoubleByteRootEndingInTheSeparatorByte)
{
    ASSERT_EQ(GetACP(), 932u) << "run with LC_ALL=ja_JP.UTF-8 and LOCPATH set";
    const std::string root = scoped_scratch("dbcs");
    const std::string hyou = "\x95\x5C";
    fs::create_directories(fs::path(root) / L"\u8868");
    std::ofstream(fs::path(root) / L"\u8868" / L"f.txt", std::ios::binary) << "12345";
    std::ofstream(fs::path(root) / L"\u8868x.txt", std::ios::binary) << "decoy";
    set_last_write_utc(root + "\\" + hyou + "\\f.txt", {"", false, 0, 2005, 3, 14, 8, 5, 3});

    const support::result result = run_raw(program_under_test(), root + "\\" + hyou);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "f \"" + root + "\\" + hyou + "\\f.txt\" 5  14/03/2005 08:05:03\r\n");
}

// Standard output to a pipe goes out from the listing's own buffer, never a write per record: the
// pipe sees a handful of reads for all the records.
TEST(Windows, OutputReachesAPipeBufferedNotPerRecord)
{
    std::vector<entry> tree;
    for (int i = 0; i < 300; ++i)
        tree.push_back({"file-" + std::to_string(i) + ".txt", false, static_cast<std::uint64_t>(i)});
    const std::string root = scoped_scratch("buffered");
    build_tree(root, tree);
    const support::result result = run_program({root});
    expect_listing(result, root + "\\", tree);
    ASSERT_GT(result.out.size(), 3u * 4096u);
    EXPECT_LT(result.out_reads.size(), tree.size() / 8);
}

struct output_case {
    const char* name;
    support::stream_kind kind;
};

// Exit status 0 whatever standard output is; a file gets exactly what a pipe gets.
TEST(Windows, StandardOutputClosedRedirectedOrFailing)
{
    const std::string root = scoped_scratch("stdout");
    build_tree(root, small_tree);
    const std::string listing = run_program({root}).out;
    ASSERT_FALSE(listing.empty());
    const std::string target = root + "-out.txt";
    std::ofstream(target).close();

    using k = support::stream_kind;
    for (const output_case& c : {output_case{"closed", k::absent}, output_case{"nul", k::null_device},
                                 output_case{"file", k::file}, output_case{"read-only", k::read_only_file}}) {
        SCOPED_TRACE(c.name);
        support::options options;
        options.program = program_under_test();
        options.arguments = {root};
        options.in.kind = k::absent;
        options.out = {c.kind, target};
        options.err.kind = k::absent;
        const support::result result = support::spawn(options);
        ASSERT_TRUE(result.started()) << result.error;
        EXPECT_EQ(result.exit_code, 0);
        if (c.kind == k::file) {
            std::ifstream in(target, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), listing);
        }
    }
    fs::remove(target);
}

// Over a build whose disk holds 100,000 bytes of standard output's file (its own ctest entry): the
// disk takes part of a record and the next write fails. The file is cut back to the end of the last
// record it took whole, a prefix of the listing; the process ends normally.
TEST(Windows, AFullDiskLeavesTheRecordsItTookWhole)
{
    std::vector<entry> tree;
    for (int i = 0; i < 1500; ++i)
        tree.push_back({"file number " + std::to_string(i) + " padded to a longer record.txt", false, 7});
    const std::string root = scoped_scratch("disk-full");
    fs::create_directory(root + "\\tree");
    build_tree(root + "\\tree", tree);
    const std::string listing = run_program({root + "\\tree"}).out;
    constexpr std::size_t disk_bytes = 100000;
    ASSERT_GT(listing.size(), disk_bytes + 32768);
    const std::size_t whole = listing.rfind('\n', disk_bytes - 1) + 1;
    ASSERT_NE(whole, disk_bytes) << "the disk fills at a record's end";

    support::options options;
    options.program = program_under_test();
    options.arguments = {root + "\\tree"};
    options.out = {support::stream_kind::file, root + "\\out.txt"};
    const support::result result = support::spawn(options);
    ASSERT_TRUE(result.started()) << result.error;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::ifstream in(root + "\\out.txt", std::ios::binary);
    const std::string written(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(written == listing.substr(0, whole)) << written.size() << " bytes, " << whole << " expected";
}

// Over a build whose storage commit is refused past a range's first page (its own ctest entry):
// deep down a chain of long names, the directory whose level can no longer be had keeps its record
// and shows nothing below it; everything above it and beside the chain is listed, and the process
// ends normally.
TEST(Windows, CommitRefusedPartwayDownADeepChain)
{
    const std::string root = scoped_scratch("commit");
    const int levels = 24;
    std::string script = "cd " + unix_path(root) + " && : >top.txt && mkdir side && : >side/s.txt";
    std::vector<std::pair<bool, std::string>> chain; // the records of the chain, in order
    std::string path = root;
    for (int depth = 1; depth <= levels; ++depth) {
        const std::string name = std::string(148, 'n') + std::to_string(10 + depth);
        script += " && mkdir " + name + " && cd " + name + " && : >f.txt";
        path += "\\" + name;
        chain.push_back({true, path + "\\"});
        chain.push_back({false, path + "\\f.txt"});
    }
    ASSERT_EQ(run_unix(script), 0);
    const support::result result = run_program({root});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");

    std::vector<std::pair<bool, std::string>> listed;
    for (const std::string& record : split_records(result.out)) {
        bool directory = false;
        std::string listed_path, rest;
        ASSERT_TRUE(parse_record(record, directory, listed_path, rest)) << record;
        listed.push_back({directory, listed_path});
    }
    // The root's file, then its two subtrees in the order the search yields them.
    ASSERT_GE(listed.size(), 3u) << result.out;
    EXPECT_EQ(listed[0], std::make_pair(false, root + "\\top.txt"));
    const std::vector<std::pair<bool, std::string>> side = {{true, root + "\\side\\"},
                                                            {false, root + "\\side\\s.txt"}};
    const auto side_at = std::search(listed.begin(), listed.end(), side.begin(), side.end());
    ASSERT_NE(side_at, listed.end()) << result.out;
    listed.erase(side_at, side_at + 2);
    listed.erase(listed.begin());
    // What is left is the chain down to the refused level's record, with nothing below it.
    ASSERT_LE(listed.size(), chain.size());
    EXPECT_TRUE(std::equal(listed.begin(), listed.end(), chain.begin())) << result.out;
    ASSERT_FALSE(listed.empty());
    EXPECT_TRUE(listed.back().first) << "the last record is the refused directory's";
    EXPECT_GT(listed.size(), 2u) << "refused at the root's own subdirectory, not partway";
    EXPECT_LT(listed.size(), chain.size() - 1) << "never refused";
    run_unix("/bin/rm -rf " + unix_path(root));
}

// Needs a Wine server without the DAC capabilities (its own ctest entry): as root a mode of 000
// stops nothing. The unreadable directory keeps its record and the walk goes on with its siblings.
TEST(Windows, UnreadableSubdirectory)
{
    const std::vector<entry> tree = {
        {"a.txt", false, 1, 2001, 1, 1, 1, 1, 1},
        {"locked", true},
        {"locked/secret.txt", false, 2, 2002, 2, 2, 2, 2, 2},
        {"locked/inner", true},
        {"z", true},
        {"z/z.txt", false, 3, 2003, 3, 3, 3, 3, 3},
    };
    support::scratch scratch("unreadable");
    const std::string root = scratch.path();
    build_tree(root, tree);
    scratch.set_mode(root + "\\locked", 0);
    const support::result result = run_program({root});
    scratch.restore_modes();
    const std::vector<entry> visible = {tree[0], tree[1], tree[4], tree[5]};
    expect_listing(result, root + "\\", visible);
}

} // namespace
