// The POSIX layer called directly, where the walk cannot show a fault: the stamp of a file that
// has gone between the reading of its directory and its record, and what a second pass sees of a
// subdirectory made after the first.
#include "child.h"
#include "fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace posix_test;

TEST(EntryStamp, AFileGoneSinceItsDirectoryWasReadHasEveryFieldZero)
{
    scratch_dir scratch("stamp");
    const std::string root = scratch.path() + "/";
    const int fd = open((root + "gone").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, "twelve bytes", 12), 12);
    close(fd);

    const std::string path = root;
    dir_shared shared;
    dir_handle dir;
    ASSERT_TRUE(dir_open_root(dir, shared, path.c_str(), root.size()));
    ASSERT_TRUE(pass_start(dir));
    dir_entry entry{};
    bool found = false;
    while (!found && pass_next(dir, entry))
        found = std::strcmp(entry_name(entry), "gone") == 0;
    ASSERT_TRUE(found);

    // While it is there, the stamp shows it; a stamp left over from that must not survive.
    file_stamp stamp{};
    entry_stamp(dir, entry, stamp);
    ASSERT_EQ(stamp.size_low, 12u);
    ASSERT_NE(stamp.year, 0);
    ASSERT_EQ(unlink((root + "gone").c_str()), 0);
    std::memset(&stamp, 0xA5, sizeof stamp);
    entry_stamp(dir, entry, stamp);
    EXPECT_EQ(stamp.size_low, 0u);
    EXPECT_EQ(stamp.year, 0);
    EXPECT_EQ(stamp.month, 0);
    EXPECT_EQ(stamp.day, 0);
    EXPECT_EQ(stamp.hour, 0);
    EXPECT_EQ(stamp.minute, 0);
    EXPECT_EQ(stamp.second, 0);
    pass_end(dir);
    dir_close(dir);
}

// The names one pass of `dir` yields.
std::vector<std::string> pass_names(dir_handle& dir)
{
    std::vector<std::string> names;
    if (!pass_start(dir))
        return names;
    dir_entry entry{};
    while (pass_next(dir, entry))
        names.emplace_back(entry_name(entry));
    pass_end(dir);
    return names;
}

bool holds(const std::vector<std::string>& names, const char* name)
{
    for (const std::string& n : names)
        if (n == name)
            return true;
    return false;
}

// A directory the first pass read whole is replayed by the second, so a subdirectory made between
// the two is not in it; one too big for a single read is read again and shows it. The portable
// reader reads every pass afresh.
TEST(SecondPass, ReplaysADirectoryReadWholeAndReadsAgainOneThatWasNot)
{
    struct shape {
        const char* what;
        int files;
        bool new_one_seen;
    };
    const bool replays = TREELIST_PORTABLE_READER == 0;
    // 16 KiB is the most one read asks for; 2,000 names of 40 bytes need several.
    for (const shape& c : {shape{"small", 3, !replays}, shape{"large", 2000, true}}) {
        SCOPED_TRACE(c.what);
        scratch_dir scratch("replay");
        const std::string root = scratch.path() + "/";
        for (int i = 0; i < c.files; ++i) {
            const std::string name = root + "file-with-a-name-of-forty-bytes-" + std::to_string(10000 + i);
            close(open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        ASSERT_EQ(mkdir((root + "old").c_str(), 0755), 0);

        // The layer reads only the prefixes of open levels from the path.
        const std::string path = root;
        dir_shared shared;
        dir_handle dir;
        ASSERT_TRUE(dir_open_root(dir, shared, path.c_str(), root.size()));
        const std::vector<std::string> first = pass_names(dir);
        ASSERT_EQ(first.size(), static_cast<std::size_t>(c.files) + 3);
        ASSERT_EQ(mkdir((root + "new").c_str(), 0755), 0);
        const std::vector<std::string> second = pass_names(dir);
        dir_close(dir);
        EXPECT_TRUE(holds(second, "old"));
        EXPECT_EQ(holds(second, "new"), c.new_one_seen);
        EXPECT_EQ(second.size(), first.size() + (c.new_one_seen ? 1 : 0));
    }
}

} // namespace
