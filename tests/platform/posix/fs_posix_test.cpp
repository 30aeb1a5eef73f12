// The POSIX layer called directly: a directory is read once, whole, at one moment, with each file's
// stamp taken as it is read, so that what changes afterwards does not change the read.
#include "child_posix.h"
#include "fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Under an address space limit the room found is what the limit leaves, to within a little: it can
// be reserved whole, while it is held next to nothing more is found, and a higher limit finds as
// much more. Checked in a child, which sets its own limit (each failed step its own status); the
// sanitizers' run-times cannot work under one.
TEST(Storage, TheRoomFoundIsWhatTheAddressSpaceLimitLeaves)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#else
    constexpr std::size_t mib = std::size_t{1} << 20;
    constexpr std::size_t most = std::size_t{1} << 30;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // What the process maps already, in pages.
        FILE* statm = std::fopen("/proc/self/statm", "r");
        unsigned long pages = 0;
        if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1)
            _exit(10);
        std::fclose(statm);
        const std::size_t mapped = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const auto limit_at = [mapped](std::size_t room) {
            const rlimit limit{static_cast<rlim_t>(mapped + room), RLIM_INFINITY};
            return setrlimit(RLIMIT_AS, &limit) == 0;
        };
        if (!limit_at(64 * mib))
            _exit(11);
        const std::size_t room = storage_room(most);
        // Within a sixty-fourth below what the limit leaves (less what the C library maps meanwhile).
        if (room > 64 * mib || room < 60 * mib)
            _exit(12);
        storage_range range{};
        if (!storage_reserve(range, room) || range.reserved != room)
            _exit(13);
        if (storage_room(most) > 2 * mib)
            _exit(14);
        storage_release(range);
        if (storage_room(most) != room)
            _exit(15);
        if (!limit_at(96 * mib) || storage_room(most) < room + 31 * mib)
            _exit(16);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child's code)";
#endif
}

} // namespace
