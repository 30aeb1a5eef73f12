// The POSIX layer called directly, where the walk cannot show a fault: the stamp of a file that
// has gone between the reading of its directory and its record.
#include "child.h"
#include "fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

} // namespace
