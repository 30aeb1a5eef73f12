// The listing of random trees against records built here from lstat and gmtime_r: odd names,
// links that must not be followed, special files that must not be opened, sizes past 4 GiB.
#include "child_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace support;

// Only `directory` is listed with a directory record. The other kinds, links and special files
// included, are listed as files with the size and time lstat gives for the entry itself.
enum class kind { file, directory, link_to_file, link_to_directory, dangling_link, fifo, socket, device };

struct node {
    std::string path; // full path
    kind type;
};

// Makes the entries on disk and keeps a node for each one, in the order of making; the root itself
// gets no node. Names, sizes, kinds and times are drawn from one generator, so adding or moving a
// single draw changes the rest of the tree a seed gives. The ASSERT macros in the members return
// only from the member they stand in, so whoever calls grow() must look at HasFatalFailure()
// afterwards.
class random_tree {
public:
    random_tree(std::uint64_t seed, std::string root) : random_(seed), root_(std::move(root))
    {
        // The root is directory 0, with an empty set of names beside it. So `directories_` is
        // never empty, and index 0 can serve as the fallback parent in new_path().
        directories_.push_back(root_);
        names_.emplace_back();
    }

    const std::vector<node>& nodes() const { return nodes_; }

    void grow(int count)
    {
        // The special files once each, and sizes at the 32-bit edges; the rest at random.
        for (kind special : {kind::fifo, kind::socket, kind::device})
            add(special);
        // Cut to 32 bits, 4294967296 becomes 0 and 5000000000 becomes 705032704. Read as signed
        // 32-bit numbers, 2147483648 and 3000000000 turn negative and 4294967295 becomes -1. These
        // files also give link_to_file its first targets before any link is drawn.
        for (std::uint64_t size : {4294967296ULL, 5000000000ULL, 3000000000ULL, 2147483648ULL, 4294967295ULL})
            add_file(size);
        // `count` includes the eight entries made above. Of 100 draws, about 45 are files, 27
        // directories, 10 links to files, 10 links to directories and 8 dangling links.
        while (static_cast<int>(nodes_.size()) < count) {
            const int pick = pick_in(0, 99);
            if (pick < 45)
                add_file(random_size());
            else if (pick < 72)
                add(kind::directory);
            else if (pick < 82)
                add(kind::link_to_file);
            else if (pick < 92)
                add(kind::link_to_directory);
            else
                add(kind::dangling_link);
        }
    }

private:
    // Both ends are included, so an index into a container needs its size minus one as `high`, and
    // the container must not be empty.
    int pick_in(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::uint64_t random_size()
    {
        const int pick = pick_in(0, 9);
        if (pick < 6)
            return static_cast<std::uint64_t>(pick_in(0, 70000));
        if (pick < 8) // negative as a signed 32-bit number
            return std::uniform_int_distribution<std::uint64_t>(1ULL << 31, (1ULL << 32) - 1)(random_);
        // From 4 GiB to 1 TiB, both included: the size no longer fits 32 bits, signed or not.
        return std::uniform_int_distribution<std::uint64_t>(1ULL << 32, 1ULL << 40)(random_);
    }

    // A new name for directory `d`: bytes a shell or a quote would trip over, UTF-8, bytes of no
    // encoding at all, leading dots; never '/', NUL or a line feed.
    std::string new_name(std::size_t d, std::size_t room)
    {
        static const char* const pieces[] = {" ",
                                             "\"",
                                             "'",
                                             "\\",
                                             "*",
                                             "?",
                                             "$",
                                             "%",
                                             ";",
                                             "\t",
                                             "\r",
                                             "\x01",
                                             "\x1f",
                                             "\x7f",
                                             "\xc3\xa9",
                                             "\xc3\x9f",
                                             "\xe2\x82\xac",
                                             "\xe6\x97\xa5",
                                             "\xf0\x9f\x98\x80",
                                             "-",
                                             "=",
                                             "~",
                                             "#"};
        // Draws whole names until one is usable, so a rejected name costs a new length and new
        // bytes and is not patched up.
        for (;;) {
            // One name in thirty gets the longest length a file name may have, counted in bytes;
            // the others get 1 to 14.
            std::size_t length = pick_in(0, 29) == 0 ? NAME_MAX : static_cast<std::size_t>(pick_in(1, 14));
            length = std::min(length, room);
            std::string name;
            // One name in five starts with a dot, and a third of those with two. With a length of
            // 1 the ".." is already too long, the loop below does not run, and the check at the
            // end turns the name down.
            if (pick_in(0, 4) == 0)
                name = pick_in(0, 2) == 0 ? ".." : ".";
            while (name.size() < length) {
                const int what = pick_in(0, 9);
                std::string piece;
                if (what < 4)
                    piece = std::string(
                        1, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[pick_in(0, 61)]);
                else if (what < 7)
                    piece = pieces[pick_in(0, sizeof pieces / sizeof *pieces - 1)];
                else
                    piece = std::string(1, static_cast<char>(pick_in(0x80, 0xFF)));
                // A piece that does not fit is replaced by a single 'x' and never cut, so a UTF-8
                // sequence from the table goes in whole and the name ends exactly at `length`.
                // With length 5 and 3 bytes so far, a 3-byte piece would make 6, so an 'x' makes
                // it 4 and the loop draws again.
                if (name.size() + piece.size() <= length)
                    name += piece;
                else
                    name += 'x';
            }
            // "." and ".." exist in every directory already. The insert both tests and reserves
            // the name: a repeat in the same directory gives false and another round, as otherwise
            // creating the entry would fail because it exists.
            if (name != "." && name != ".." && names_[d].insert(name).second)
                return name;
        }
    }

    // A directory to put the next entry in: often the newest, so that chains grow deep.
    std::size_t pick_directory()
    {
        // Half the draws take the newest directory outright. The other half choose evenly among
        // all of them, the newest included, so older directories keep filling up as well.
        return pick_in(0, 1) == 0
                   ? directories_.size() - 1
                   : static_cast<std::size_t>(pick_in(0, static_cast<int>(directories_.size()) - 1));
    }

    std::string new_path()
    {
        std::size_t d = pick_directory();
        // Keep every path far from the limit; the deepest paths have a test of their own.
        while (directories_[d].size() > 3000)
            d = 0;
        // A parent of at most 3000 bytes leaves at least 500 bytes of room, more than NAME_MAX
        // (255), so the longest path is 3000 + 1 + 255 = 3256 bytes, under PATH_MAX (4096). A
        // directory whose own path passes 3000 can be made, but gets no entries.
        return directories_[d] + "/" + new_name(d, 3500 - directories_[d].size());
    }

    // Sets only the modification time; UTIME_OMIT leaves the access time alone.
    // AT_SYMLINK_NOFOLLOW puts the time on the link itself: following it would change the target's
    // time, or fail on a dangling link.
    void set_random_time(const std::string& path)
    {
        // From before 1901 to past 2446: the file system keeps what it can and lstat says what it kept.
        const timespec times[2] = {{0, UTIME_OMIT},
                                   {static_cast<time_t>(std::uniform_int_distribution<long long>(
                                        -3000000000LL, 16000000000LL)(random_)),
                                    static_cast<long>(pick_in(0, 999999999))}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
    }

    void add_file(std::uint64_t size)
    {
        const std::string path = new_path();
        // O_EXCL makes an existing entry an error, so no earlier file or link target is reused.
        // O_CLOEXEC keeps the descriptor out of the program under test.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Sparse: a size past 4 GiB costs no disk.
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << std::strerror(errno);
        close(fd);
        // Must come after ftruncate, which may itself set the modification time.
        set_random_time(path);
        nodes_.push_back({path, kind::file});
        files_.push_back(path);
    }

    // Makes one entry of the given kind. Links and special files leave the switch by `break` and
    // share the last two lines; directories and files return earlier, having recorded themselves.
    void add(kind type)
    {
        const std::string path = new_path();
        switch (type) {
        case kind::directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << std::strerror(errno);
            // The two vectors grow together, so that `names_[d]` goes on belonging to
            // `directories_[d]`. No time is set here: directory records carry none, and later
            // entries would change it anyway.
            directories_.push_back(path);
            names_.emplace_back();
            nodes_.push_back({path, type});
            return;
        case kind::link_to_file: {
            // Without a file to point at, a dangling link takes its place. The path drawn above is
            // dropped and its name merely stays reserved.
            if (files_.empty())
                return add(kind::dangling_link);
            const std::string& target =
                files_[static_cast<std::size_t>(pick_in(0, static_cast<int>(files_.size()) - 1))];
            ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << std::strerror(errno);
            break;
        }
        case kind::link_to_directory: {
            // Any directory, the root and the link's own parents included: followed, it would loop.
            const std::string& target =
                directories_[static_cast<std::size_t>(pick_in(0, static_cast<int>(directories_.size()) - 1))];
            // Half the links hold a full path, half a relative "..", which is resolved from the
            // directory the link is in. For a link directly in the root that is the scratch
            // directory, so following it would leave the tree altogether.
            ASSERT_EQ(symlink(pick_in(0, 1) ? target.c_str() : "..", path.c_str()), 0)
                << std::strerror(errno);
            break;
        }
        case kind::dangling_link:
            ASSERT_EQ(symlink("no such entry", path.c_str()), 0) << std::strerror(errno);
            break;
        case kind::fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << std::strerror(errno);
            break;
        case kind::socket:
            // mknod makes the socket's entry with no process behind it, and takes paths longer
            // than the address bind() would need can hold.
            ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0644, 0), 0) << std::strerror(errno);
            break;
        case kind::device:
            // A terminal device: opened by mistake it could block or take the controlling tty.
            ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0644, makedev(5, 0)), 0) << std::strerror(errno);
            break;
        case kind::file:
            return add_file(0);
        }
        // Applied to the entry itself, so a link gets a time that differs from its target's.
        set_random_time(path);
        nodes_.push_back({path, type});
    }

    std::mt19937_64 random_;
    std::string root_;
    std::vector<std::string> directories_;
    // The names taken in each directory, index for index with `directories_`.
    std::vector<std::set<std::string>> names_;
    // Paths of the regular files only, as the targets link_to_file picks from.
    std::vector<std::string> files_;
    std::vector<node> nodes_;
};

// Makes text readable in a failure message: bytes outside 0x20 to 0x7e become \xNN, so a record's
// final line feed shows as \x0a. A backslash in the text is not doubled, so the result is for
// reading and cannot be turned back reliably.
std::string printable(const std::string& text)
{
    std::string out;
    for (const char byte : text) {
        // Where char is signed, 0xc3 would be passed to snprintf as a negative int and print as
        // ffffffc3, which does not fit `hex`.
        const auto c = static_cast<unsigned char>(byte);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// Compares the two lists without regard to order and returns an empty string when they are equal.
// Copies are counted: a record expected twice and listed once is reported missing once. The
// arguments are taken by value because they are sorted here, while the caller still needs the
// listing's own order for order_violation().
std::string multiset_difference(std::vector<std::string> expected, std::vector<std::string> actual)
{
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    std::vector<std::string> missing;
    std::vector<std::string> extra;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(),
                        std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(),
                        std::back_inserter(extra));
    std::string report;
    // At most ten lines a side, so one early slip does not bury the log; the callers compare the
    // record counts as well.
    for (std::size_t i = 0; i < missing.size() && i < 10; ++i)
        report += "missing:    " + printable(missing[i]) + "\n";
    for (std::size_t i = 0; i < extra.size() && i < 10; ++i)
        report += "unexpected: " + printable(extra[i]) + "\n";
    return report;
}

struct tree_case {
    std::uint64_t seed;
    const char* root_suffix; // how the root is spelt on the command line, after its path
};

class RandomTree : public testing::TestWithParam<tree_case> {};

TEST_P(RandomTree, ListingEqualsTheTreeInTheGuaranteedOrder)
{
    support::scratch scratch("random");
    const std::string root = scratch.path() + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    random_tree tree(GetParam().seed, root);
    tree.grow(220);
    // A fatal failure inside grow() ends only the member it happened in, so the test has to stop
    // here itself before comparing a half-made tree.
    if (testing::Test::HasFatalFailure())
        return;

    const std::string prefix = root + "/";
    std::vector<std::string> expected;
    for (const node& n : tree.nodes()) {
        if (n.type == kind::directory) {
            expected.push_back(directory_record(n.path + "/"));
            continue;
        }
        // lstat describes the link, not its target: a link to ".." is expected with size 2, the
        // length of its text. It is read once the tree is finished and before the program runs.
        struct stat status {};
        ASSERT_EQ(lstat(n.path.c_str(), &status), 0);
        expected.push_back(
            file_record(n.path, static_cast<long long>(status.st_size), status.st_mtim.tv_sec));
    }

    support::options options;
    // Opening a fifo that has no writer blocks, and a followed link can loop; the limit turns
    // either into a failure instead of a hang.
    options.time_limit = std::chrono::seconds(60);
    const support::result result = run_program({root + GetParam().root_suffix}, options);
    ASSERT_FALSE(result.timed_out) << "a special file was opened, or a link followed";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(multiset_difference(expected, records), "");
    EXPECT_EQ(records.size(), expected.size());
    // The comparison above ignores order, so order is checked separately. The prefix ends in one
    // separator whether or not the root was given with one.
    EXPECT_EQ(printable(order_violation(records, prefix)), "");
}

INSTANTIATE_TEST_SUITE_P(Posix, RandomTree,
                         testing::Values(tree_case{1, ""}, tree_case{2, "/"}, tree_case{3, ""},
                                         tree_case{4, "/"}, tree_case{5, ""}),
                         [](const testing::TestParamInfo<tree_case>& param) {
                             // The seed becomes part of the test's name, so no two cases may share
                             // one.
                             return "Seed" + std::to_string(param.param.seed);
                         });

// Wide directories nested in wide directories. The levels of the walk read their records into
// one shared buffer, each level after what its parent holds, so in these trees the reads of the
// deeper levels start far into it (past 16 KiB) and at the many offsets the widths give. Whatever
// the layout, the listing is the whole tree, every record right, in the walk's order.
struct wide_case {
    // Also the name of the test instance, so it must be unique and made of letters, digits or
    // underscores.
    const char* what;
    std::vector<int> widths; // the files of each level, the root's first
};

// gtest finds this through the argument's namespace, so it has to stay in the same one as
// wide_case.
void PrintTo(const wide_case& c, std::ostream* out)
{
    *out << c.what;
}

class WideNesting : public testing::TestWithParam<wide_case> {};

TEST_P(WideNesting, EveryRecordRightAndInOrder)
{
    support::scratch scratch("wide");
    const std::string root = scratch.path() + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    std::vector<std::string> expected;
    // Each level: its files, with three subdirectories made among them (first, halfway, last); the
    // one made halfway holds the next level, the others a few files.
    std::string at = root + "/";
    const std::vector<int>& widths = GetParam().widths;
    for (std::size_t level = 0; level < widths.size(); ++level) {
        // Names of 45 to 47 bytes make 72-byte getdents64 records: 19 bytes of header, the name
        // and its NUL, rounded up to 8. A level of width 300 therefore fills more than 21,000
        // bytes.
        const std::string padding = "-a-name-long-enough-to-fill-a-buffer-soon-" + std::to_string(level);
        std::string next;
        // Runs one step past the last file index, so that the third subdirectory comes after all
        // the files. The three positions are distinct for widths of 2 and up.
        for (int i = 0; i <= widths[level]; ++i) {
            if (i == 0 || i == widths[level] / 2 || i == widths[level]) {
                const std::string sub = at + "sub" + std::to_string(i) + "/";
                ASSERT_EQ(mkdir(sub.c_str(), 0755), 0) << sub;
                expected.push_back(directory_record(sub));
                // The middle subdirectory becomes the next level and gets no small files; on the
                // last level it stays empty. The `continue` also passes over the file of this
                // index: width 30 gives 29 files, f0 to f29 without f15, and `expected` leaves it
                // out in the same way.
                if (i == widths[level] / 2 && next.empty()) {
                    next = sub;
                    continue;
                }
                for (int j = 0; j < 3; ++j) {
                    make_file(sub + "small" + std::to_string(j));
                    expected.push_back(file_record(sub + "small" + std::to_string(j), 0, fixed_time));
                }
            }
            if (i < widths[level]) {
                const std::string path = at + "f" + std::to_string(i) + padding;
                make_file(path);
                expected.push_back(file_record(path, 0, fixed_time));
            }
        }
        at = next;
    }

    const support::result result = run_program({root});
    EXPECT_TRUE(result.exited) << "status " << result.exit_code;
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(multiset_difference(expected, records), "");
    EXPECT_EQ(records.size(), expected.size());
    EXPECT_EQ(printable(order_violation(records, root + "/")), "");
}

INSTANTIATE_TEST_SUITE_P(Posix, WideNesting,
                         testing::Values(wide_case{"WideSmallWide", {300, 30, 500}},
                                         wide_case{"WideMediumMediumWide", {300, 100, 100, 500}},
                                         wide_case{"SmallWideSmallWide", {40, 300, 30, 500}},
                                         wide_case{"WideThreeDeep", {300, 200, 300, 500}},
                                         wide_case{"FiveLevelsNearFull", {250, 60, 60, 60, 60, 500}}),
                         [](const testing::TestParamInfo<wide_case>& param) { return param.param.what; });

// The order checker must itself catch each way the order can break.
struct order_case {
    const char* what;
    std::vector<std::string> records;
    // True when order_violation() must return an empty string for these records.
    bool holds;
};

TEST(OrderCheck, TellsEachBrokenOrderFromAGoodOne)
{
    const std::string p = "/r/";
    // Written by hand, so no tree or program run is involved. In the last case the names
    // themselves contain quotes: ending the path at the first inner quote would read the directory
    // /r/"x"/ as /r/.
    const order_case cases[] = {
        {"files, then each directory with its subtree",
         {"f \"/r/a\" 1  01/01/2000 00:00:00\n", "d \"/r/x/\"\n", "f \"/r/x/c\" 1  01/01/2000 00:00:00\n",
          "d \"/r/x/y/\"\n", "d \"/r/z/\"\n"},
         true},
        {"a file after a subdirectory of its own directory",
         {"d \"/r/x/\"\n", "f \"/r/a\" 1  01/01/2000 00:00:00\n"},
         false},
        {"a subtree broken up by a sibling",
         {"d \"/r/x/\"\n", "d \"/r/z/\"\n", "f \"/r/x/c\" 1  01/01/2000 00:00:00\n"},
         false},
        {"contents before their directory's record",
         {"f \"/r/x/c\" 1  01/01/2000 00:00:00\n", "d \"/r/x/\"\n"},
         false},
        {"a directory record without its separator", {"d \"/r/x\"\n"}, false},
        {"a quote inside a name is not the end of the path",
         {"f \"/r/a\" b\" 1  01/01/2000 00:00:00\n", "d \"/r/\"x\"/\"\n",
          "f \"/r/\"x\"/c\" 1  01/01/2000 00:00:00\n"},
         true},
    };
    // EXPECT lets the remaining cases run after a failure, and the message carries the case's
    // label and whatever the checker reported.
    for (const auto& c : cases)
        EXPECT_EQ(order_violation(c.records, p).empty(), c.holds)
            << c.what << ": " << order_violation(c.records, p);
}

} // namespace
