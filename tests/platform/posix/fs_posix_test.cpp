// The POSIX layer called directly: a directory is read once, whole, at one moment, with each file's
// stamp taken as it is read, so that what changes afterwards does not change the read.
#include "child_posix.h"
#include "fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace support;

struct read_entry {
    bool is_directory;
    std::uint32_t size;
    std::uint16_t year;
};

// Every entry a read of `range` holds, from `begin` to `end`, by name; a name twice fails the test.
std::map<std::string, read_entry> entries_of(const storage_range& range, std::size_t end)
{
    std::map<std::string, read_entry> entries;
    for (std::size_t at = 0; at < end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(range.base + at);
        EXPECT_TRUE(entries
                        .emplace(entry_name(entry),
                                 read_entry{entry.is_directory, entry.stamp.size_low, entry.stamp.year})
                        .second)
            << entry_name(entry);
        at += entry.bytes;
    }
    return entries;
}

TEST(DirRead, TakesTheDirectoryAsItIsAtTheReadAndNothingLater)
{
    support::scratch scratch("read-once");
    const std::string root = scratch.path() + "/";
    const int fd = open((root + "gone").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(write(fd, "twelve bytes", 12), 12);
    close(fd);
    make_file(root + "stays");
    ASSERT_EQ(mkdir((root + "old").c_str(), 0755), 0);

    const std::string path = root;
    dir_shared shared;
    dir_handle dir;
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, 1 << 20));
    ASSERT_TRUE(dir_open_root(dir, shared, path.c_str(), root.size()));
    entry_sink sink{&range, 0, false};
    ASSERT_TRUE(dir_read(dir, sink));
    ASSERT_FALSE(sink.refused);
    // What happens after the read is not in it: a file that goes keeps the stamp it had, a new
    // subdirectory is not there.
    ASSERT_EQ(unlink((root + "gone").c_str()), 0);
    ASSERT_EQ(mkdir((root + "new").c_str(), 0755), 0);
    const std::map<std::string, read_entry> entries = entries_of(range, sink.end);
    dir_close(dir);
    storage_release(range);

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries.at("gone").is_directory);
    EXPECT_EQ(entries.at("gone").size, 12u);
    EXPECT_NE(entries.at("gone").year, 0);
    EXPECT_FALSE(entries.at("stays").is_directory);
    EXPECT_EQ(entries.at("stays").year, 2000);
    EXPECT_TRUE(entries.at("old").is_directory);
}

} // namespace
