// Values past 32 bits, which a 32-bit build must carry in 64: sizes of 2 GiB and more (sparse
// files), times after 2038 and before 1901, and inode numbers past 2^32 (a comb on xfs whose levels the
// walk takes back level by level under few descriptors).
#include "child_posix.h"
#include "deep_chain_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace support;

// Runs a program of the system, found on PATH or in the system folders: empty when it ran and
// succeeded, else why not.
std::string run_tool(const std::string& program, const std::vector<std::string>& arguments)
{
    const char* path = std::getenv("PATH");
    support::options run;
    run.program = program;
    run.wrapper = {"env",
                   "PATH=" + std::string(path != nullptr ? path : "/usr/bin:/bin") + ":/usr/sbin:/sbin"};
    run.arguments = arguments;
    run.limits = {{RLIMIT_FSIZE, RLIM_INFINITY, RLIM_INFINITY}}; // mkfs.xfs writes far into its image
    const support::result result = support::spawn(run);
    if (!result.started())
        return result.error;
    return result.exit_code == 0
               ? ""
               : program + " (status " + std::to_string(result.exit_code) + "): " + result.err;
}

// A file system mounted on a directory for one test (as root), unmounted when it goes.
class mounted {
public:
    // mount(8) with `arguments` and the target; empty on success, else why not.
    std::string mount(std::vector<std::string> arguments, const std::string& target)
    {
        if (geteuid() != 0)
            return "not root";
        arguments.push_back(target);
        std::string why = run_tool("mount", arguments);
        if (why.empty())
            target_ = target;
        return why;
    }
    ~mounted()
    {
        if (!target_.empty()) {
            EXPECT_EQ(umount(target_.c_str()), 0) << target_ << ": " << std::strerror(errno);
        }
    }

private:
    std::string target_;
};

void make_sized_file(const std::string& path, long long size, long long seconds, long nanoseconds = 0)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
    EXPECT_EQ(futimens(fd, times), 0) << path << ": " << std::strerror(errno);
    close(fd);
}

// Whether the file system under `directory` keeps a last-write time of `seconds` as it is (ext4
// and xfs stop at 1901 and 2446 or 2486).
bool keeps_time(const std::string& directory, long long seconds)
{
    const std::string probe = directory + "/time probe";
    make_sized_file(probe, 0, seconds);
    struct stat status {};
    const bool kept = stat(probe.c_str(), &status) == 0 && status.st_mtime == seconds;
    unlink(probe.c_str());
    return kept;
}

struct wide_file {
    const char* name;
    long long size;
    long long seconds; // since 1970, UTC
    long nanoseconds;
    const char* record_tail;
};

// The last second a 64-bit count of 100-nanosecond ticks from 1601 reaches (its last tick is at
// 0.4775807 s).
constexpr long long last_second = INT64_MAX / 10000000 - 11644473600LL;

// Each is written exactly: the size as its low 32 bits read as a signed number, the time in UTC
// (past the last tick, every field zero).
const wide_file wide_files[] = {
    {"largest positive", 2147483647LL, 946684800, 0, "\" 2147483647  01/01/2000 00:00:00\n"},
    {"2 GiB", 2147483648LL, 946684800, 0, "\" -2147483648  01/01/2000 00:00:00\n"},
    {"3 GB", 3000000000LL, 946684800, 0, "\" -1294967296  01/01/2000 00:00:00\n"},
    {"4 GiB", 4294967296LL, 946684800, 0, "\" 0  01/01/2000 00:00:00\n"},
    {"5 GB", 5000000000LL, 946684800, 0, "\" 705032704  01/01/2000 00:00:00\n"},
    {"past 2038", 0, 2147483648LL, 0, "\" 0  19/01/2038 03:14:08\n"},
    {"2100", 12, 4107542400LL, 0, "\" 12  01/03/2100 00:00:00\n"},
    {"year 10000", 1, 253402300800LL, 0, "\" 1  01/01/10000 00:00:00\n"},
    {"before 1901", 0, -2147483649LL, 0, "\" 0  13/12/1901 20:45:51\n"},
    {"1900", 7, -2208988800LL, 0, "\" 7  01/01/1900 00:00:00\n"},
    {"1601", 0, -11644473600LL, 0, "\" 0  01/01/1601 00:00:00\n"},
    {"the last tick", 3, last_second, 477580799, "\" 3  14/09/30828 02:48:05\n"},
    {"half a second into the last second", 4, last_second, 500000000, "\" 4  00/00/0 00:00:00\n"},
};

TEST(WideValues, SizesPast2GiBAndTimesPast2038AndBefore1901AreExact)
{
    support::scratch scratch("wide");
    std::string root = scratch.path() + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    // The times need a file system that keeps them all (tmpfs does); where TMPDIR's does not, one is
    // mounted for the test.
    mounted memory;
    bool kept = true;
    for (const wide_file& file : wide_files)
        kept = kept && keeps_time(root, file.seconds);
    if (!kept) {
        const std::string why = memory.mount({"-t", "tmpfs", "-o", "size=1m", "tmpfs"}, root);
        if (!why.empty())
            GTEST_SKIP() << "TMPDIR's file system keeps not every time here, and no tmpfs could be mounted: "
                         << why;
    }
    std::vector<std::string> expected;
    for (const wide_file& file : wide_files) {
        make_sized_file(root + "/" + file.name, file.size, file.seconds, file.nanoseconds);
        expected.push_back(std::string("f \"") + root + "/" + file.name + file.record_tail);
    }
    const support::result result = run_program({root});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> records = split_records(result.out);
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected);
}

// Inode numbers of xfs hold the allocation group in their high bits: with groups of 2^28 blocks of
// 4 KiB, every directory made in the third group has one past 2^32, and new directories go to the
// groups in turn. The image is sparse: what mkfs.xfs writes is mostly its 64 MiB log. Under 20
// descriptors the walk of a comb of 33 levels gives up the descriptors of the first 16 or more on
// the way down and takes each back on the way up, checked to be the directory it was, to open its
// leaf: a level whose inode number was kept in 32 bits is not taken back, and the leaves below it
// lose their files.
TEST(WideValues, LevelsWithInodesPast2To32AreTakenBackUnderTwentyDescriptors)
{
    support::scratch scratch("xfs");
    const std::string image = scratch.path() + "/image";
    const std::string root = scratch.path() + "/mounted";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    if (geteuid() != 0)
        GTEST_SKIP() << "a loop mount needs root";
    constexpr long long group_blocks = 268435455; // the most a group may have
    const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int sized = fd >= 0 && ftruncate(fd, static_cast<off_t>(3 * group_blocks * 4096)) == 0 ? 0 : errno;
    if (fd >= 0)
        close(fd);
    if (sized != 0)
        GTEST_SKIP() << "TMPDIR's file system holds no sparse image of 3 TiB: " << std::strerror(sized);
    const std::string made = run_tool(
        "mkfs.xfs",
        {"-q", "-K", "-f", "-d", "agsize=" + std::to_string(group_blocks) + "b", "-l", "size=64m", image});
    if (!made.empty())
        GTEST_SKIP() << "no xfs image: " << made;
    mounted xfs;
    const std::string why = xfs.mount({"-t", "xfs", "-o", "loop,inode64", image}, root);
    if (!why.empty())
        GTEST_SKIP() << "the xfs image cannot be loop-mounted here: " << why;

    constexpr std::size_t levels = 33;
    constexpr rlim_t descriptors = 20;
    // The levels that lose their descriptors on the way down at least: those above the last
    // `descriptors - 3` (fewer still are held where the test's runner hands descriptors down).
    constexpr std::size_t given_up = levels - (descriptors - 3);
    const ordered_comb comb = make_ordered_comb(root, levels);
    std::size_t past = 0;
    for (std::size_t level = 0; level < given_up; ++level) {
        struct stat status {};
        ASSERT_EQ(stat(comb.levels[level].c_str(), &status), 0) << comb.levels[level];
        past += static_cast<std::uint64_t>(status.st_ino) > UINT32_MAX ? 1 : 0;
    }
    ASSERT_GT(past, 0u) << "xfs gave no level that is taken back an inode past 2^32";

    support::options options;
    options.limits = {{RLIMIT_NOFILE, descriptors, descriptors}};
    const support::result result = run_program({root}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_TRUE(records == comb.records) << records.size() << " records of " << comb.records.size();
}

} // namespace
