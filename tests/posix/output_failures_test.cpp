// Standard output that cannot be written: the listing is lost, but the walk still runs to its end,
// nothing is said on standard error and the exit status stays 0.
#include "child.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace posix_test;

void make_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    close(fd);
}

// Access times two days back, so that the next read of the directory moves them (relatime does
// for times that old).
void age_access_time(const std::string& path)
{
    const timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool read_since_aged(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && status.st_atime > time(nullptr) - 86400;
}

struct stdout_case {
    const char* what;
    stdout_kind kind;
};

class FailingStdout : public testing::TestWithParam<stdout_case> {};

// The root's own file records fill the stream's buffer several times over before any subdirectory
// is opened, so every directory below the root is read after the first write has failed.
TEST_P(FailingStdout, WalkRunsToTheEndWithStatusZeroAndNoMessage)
{
    scratch_dir scratch("stdout");
    const std::string root = scratch.path() + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i)
        make_file(root + "/file number " + std::to_string(i) + " padded to a longer record");
    std::vector<std::string> subdirectories;
    for (const char* name : {"a", "b", "a/deeper", "b/deeper", "b/deeper/deepest"}) {
        subdirectories.push_back(root + "/" + name);
        ASSERT_EQ(mkdir(subdirectories.back().c_str(), 0755), 0);
        make_file(subdirectories.back() + "/inside");
    }

    // Whether this file system records reads at all: if not, the last check proves nothing here.
    const std::string probe = scratch.path() + "/probe";
    ASSERT_EQ(mkdir(probe.c_str(), 0755), 0);
    age_access_time(probe);
    if (DIR* dir = opendir(probe.c_str())) {
        while (readdir(dir)) {
        }
        closedir(dir);
    }
    const bool reads_recorded = read_since_aged(probe);
    for (const auto& path : subdirectories)
        age_access_time(path);

    const run_result result = run_treelist({root}, {GetParam().kind});
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    if (reads_recorded) {
        for (const auto& path : subdirectories)
            EXPECT_TRUE(read_since_aged(path)) << path << " was not read";
    }
}

INSTANTIATE_TEST_SUITE_P(Posix, FailingStdout,
                         testing::Values(stdout_case{"DevFull", stdout_kind::dev_full},
                                         stdout_case{"ClosedPipe", stdout_kind::closed_pipe},
                                         stdout_case{"Closed", stdout_kind::closed}),
                         [](const testing::TestParamInfo<stdout_case>& info) { return info.param.what; });

} // namespace
