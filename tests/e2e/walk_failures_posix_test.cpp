// Directories the walk cannot read, one that vanishes between its record and its descent, and a
// tree deeper than PATH_MAX.
#include "child_posix.h"
#include "deep_chain_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace support;

#ifdef TREELIST_UNTYPED_READER
constexpr bool untyped_reader = true;
#else
constexpr bool untyped_reader = false;
#endif

std::string zero_file_record(const std::string& path)
{
    return file_record(path, 0, fixed_time);
}

// The subdirectory names of `path` in the order the file system yields them.
std::vector<std::string> directory_order(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 &&
                std::strcmp(entry->d_name, "..") != 0)
                names.emplace_back(entry->d_name);
        }
        closedir(dir);
    }
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Root may read and search anything; without these two capabilities it is held to the mode bits.
const std::vector<std::string> without_dac_override = {"setpriv",
                                                       "--bounding-set=-dac_override,-dac_read_search",
                                                       "--inh-caps=-dac_override,-dac_read_search", "--"};

bool on_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    for (std::size_t start = 0; start <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

struct unreadable_case {
    const char* what;
    mode_t mode;
    // Records of the locked directory's own entries that the walk still writes: with read but no
    // search permission the names can be read, but nothing about the entries behind them.
    bool names_listed;
};

class UnreadableDirectory : public testing::TestWithParam<unreadable_case> {};

TEST_P(UnreadableDirectory, KeepsItsRecordAndTheWalkGoesOnWithTheNextSibling)
{
    support::scratch scratch("unreadable");
    const std::string root = scratch.path() + "/root";
    const std::string prefix = root + "/";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    make_file(prefix + "top");
    for (const char* name : {"d0", "d1", "d2", "d3", "d4", "d5"}) {
        ASSERT_EQ(mkdir((prefix + name).c_str(), 0755), 0);
        make_file(prefix + name + "/inside");
        ASSERT_EQ(mkdir((prefix + name + "/below").c_str(), 0755), 0);
        make_file(prefix + name + "/below/deeper");
    }
    // The first directory the walk descends into is the one locked, so that siblings follow it.
    const std::vector<std::string> order = directory_order(root);
    ASSERT_EQ(order.size(), 6u);
    const std::string locked = prefix + order.front() + "/";

    std::vector<std::string> everything{zero_file_record(prefix + "top")};
    for (const auto& name : order) {
        everything.push_back(directory_record(prefix + name + "/"));
        everything.push_back(zero_file_record(prefix + name + "/inside"));
        everything.push_back(directory_record(prefix + name + "/below/"));
        everything.push_back(zero_file_record(prefix + name + "/below/deeper"));
    }
    // The fixture as root sees it, so that what goes missing below is the lock's doing.
    const support::result as_root = run_program({root});
    ASSERT_EQ(sorted(split_records(as_root.out)), sorted(everything));

    std::vector<std::string> expected;
    for (const auto& record : everything) {
        const bool inside_locked = record.compare(3, locked.size(), locked) == 0 &&
                                   record.size() > locked.size() + 5;
        if (!inside_locked)
            expected.push_back(record);
    }
    if (GetParam().names_listed) {
        // Readable names but no stat: size and time come out as zeros; the subdirectory cannot be opened.
        expected.push_back("f \"" + locked + "inside\" 0  00/00/0 00:00:00\n");
        // Where the reader gives no entry types, nothing tells the subdirectory from a file.
        expected.push_back(untyped_reader ? "f \"" + locked + "below\" 0  00/00/0 00:00:00\n"
                                          : directory_record(locked + "below/"));
    }

    support::options options;
    if (geteuid() == 0) {
        // Root is held to the mode bits only through setpriv; without it the lock proves nothing.
        if (!on_path("setpriv"))
            GTEST_SKIP() << "running as root and setpriv cannot be started: a mode cannot lock a directory";
        options.wrapper = without_dac_override;
    }
    scratch.set_mode(locked, GetParam().mode);
    const support::result result = run_program({root}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(sorted(records), sorted(expected));
    EXPECT_EQ(order_violation(records, prefix), "");
    // The locked directory's record, then its siblings with their contents.
    const auto at = std::find(records.begin(), records.end(), directory_record(locked));
    ASSERT_NE(at, records.end());
    EXPECT_NE(std::find(at, records.end(), zero_file_record(prefix + order.back() + "/below/deeper")),
              records.end());
}

INSTANTIATE_TEST_SUITE_P(Posix, UnreadableDirectory,
                         testing::Values(unreadable_case{"NoPermissionAtAll", 0000, false},
                                         unreadable_case{"SearchWithoutRead", 0311, false},
                                         unreadable_case{"ReadWithoutSearch", 0444, true}),
                         [](const testing::TestParamInfo<unreadable_case>& param) {
                             return param.param.what;
                         });

// A directory removed after its record is written and before the walk opens it: the child is
// stopped at the entry of the openat that descends into it, and the directory goes then.
TEST(RemovedDirectory, KeepsItsRecordAndTheWalkGoesOnWithTheNextSibling)
{
    support::scratch scratch("removed");
    const std::string root = scratch.path() + "/r";
    const std::string prefix = root + "/";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    make_file(prefix + "top");
    for (const char* name : {"d0", "d1", "d2"}) {
        ASSERT_EQ(mkdir((prefix + name).c_str(), 0755), 0);
        make_file(prefix + name + "/x");
    }
    const std::string first = directory_order(root).front();
    const std::string gone = prefix + first + "/";

    const support::result control = run_program({root});
    ASSERT_EQ(control.exit_code, 0);
    const std::vector<std::string> everything = split_records(control.out);
    ASSERT_EQ(everything.size(), 7u);
    const std::string lost = zero_file_record(gone + "x");
    std::vector<std::string> expected;
    for (const auto& record : everything)
        if (record != lost)
            expected.push_back(record);
    // The siblings come after the directory that goes.
    const auto at = std::find(expected.begin(), expected.end(), directory_record(gone));
    ASSERT_NE(at, expected.end());
    ASSERT_EQ(expected.end() - at, 5);

    support::options options;
    bool removed = false;
    options.on_openat = [&](const std::string& name, long) {
        if (name != first || removed)
            return;
        removed = true;
        ASSERT_EQ(unlink((gone + "x").c_str()), 0);
        ASSERT_EQ(rmdir(gone.c_str()), 0);
    };
    const support::result result = run_program({root}, options);
    ASSERT_TRUE(removed);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(split_records(result.out), expected);
}

struct limit_guard {
    int resource;
    rlimit saved{};
    limit_guard(int which, rlim_t soft) : resource(which)
    {
        getrlimit(resource, &saved);
        rlimit changed = saved;
        changed.rlim_cur = std::min(soft, saved.rlim_max);
        setrlimit(resource, &changed);
    }
    ~limit_guard() { setrlimit(resource, &saved); }
};

// A chain whose paths pass PATH_MAX more than three times over is listed whole, as find lists it,
// in the walk's order, on the default 8 MiB stack and with a descriptor limit well below the depth.
TEST(DeepTree, PastPathMaxSeveralTimesIsListedAsFindListsIt)
{
    support::scratch scratch("deep");
    const std::string root = scratch.path() + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    const std::vector<std::string> expected = make_chain(root, 3000, 100, 10);
    ASSERT_GT(expected.back().size(), 3u * PATH_MAX);

    support::result result;
    {
        limit_guard stack(RLIMIT_STACK, 8 * 1024 * 1024);
        limit_guard descriptors(RLIMIT_NOFILE, 1024);
        result = run_program({root});
    }
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_TRUE(records == expected) << records.size() << " records, " << expected.size() << " expected";
    EXPECT_TRUE(sorted(records) == find_records(root));
}

} // namespace
