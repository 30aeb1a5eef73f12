// The POSIX layer called directly: a directory is read once, whole, at one moment, with each file's
// stamp taken as it is read, so that what changes afterwards does not change the read; and what a
// level or a read ahead opens, it gives back.
#include "affinity.h"
#include "child_posix.h"
#include "fs.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The directory streams made over a descriptor (fdopendir, as the portable reader makes them) and
// not yet given up (closedir) in this process, through the linker's wraps of both.
namespace {
std::set<DIR*> streams_open;
}

extern "C" {
DIR* __real_fdopendir(int fd);
int __real_closedir(DIR* stream);

DIR* __wrap_fdopendir(int fd)
{
    DIR* const stream = __real_fdopendir(fd);
    if (stream != nullptr)
        streams_open.insert(stream);
    return stream;
}

int __wrap_closedir(DIR* stream)
{
    streams_open.erase(stream);
    return __real_closedir(stream);
}
}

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

// The descriptors this process holds.
int descriptors_open()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (const dirent* entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

// Every way a directory is opened and given up, as the walk takes them: a level opened, read and
// closed below its parent; a read ahead dropped; a read ahead taken as a level and closed. Each
// holds a descriptor, and with the portable reader the stream over it, while it is open; when all
// are closed, this process holds no more of either than before.
TEST(DirClose, GivesUpEveryDescriptorAndStreamALevelOrAReadAheadHeld)
{
    support::scratch scratch("close");
    const std::string root = scratch.path() + "/";
    const std::vector<std::string> names = {"level", "dropped", "taken"};
    for (const std::string& name : names) {
        ASSERT_EQ(mkdir((root + name).c_str(), 0755), 0);
        make_file(root + name + "/f");
    }
    const int descriptors = descriptors_open();
    ASSERT_GT(descriptors, 0);
    const std::size_t streams = streams_open.size();

    std::string path = root;
    path.resize(4096);
    dir_shared shared;
    dir_shared helper_scratch;
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, 1 << 20));
    dir_handle top;
    ASSERT_TRUE(dir_open_root(top, shared, path.data(), root.size()));
    entry_sink sink{&range, 0, false};
    ASSERT_TRUE(dir_read(top, sink));
    std::map<std::string, const entry_record*> entries;
    for (std::size_t at = 0; at < sink.end;) {
        const auto* entry = reinterpret_cast<const entry_record*>(range.base + at);
        entries[entry_name(*entry)] = entry;
        at += entry->bytes;
    }
    ASSERT_EQ(entries.size(), names.size());
    std::size_t end = sink.end;
    const auto subdirectory = [&](const std::string& name) {
        path.replace(root.size(), name.size() + 1, name + "/");
        return root.size() + name.size() + 1;
    };

    dir_handle level;
    ASSERT_TRUE(dir_open(level, top, *entries.at("level"), subdirectory("level")));
    entry_sink level_sink{&range, end, false};
    EXPECT_TRUE(dir_read(level, level_sink));
#if TREELIST_PORTABLE_READER
    // The root's stream and the level's: the count sees the reader's streams at all.
    EXPECT_EQ(streams_open.size(), streams + 2);
#endif
    dir_close(level);

    for (const char* name : {"dropped", "taken"}) {
        SCOPED_TRACE(name);
        dir_ahead ahead{};
        ASSERT_TRUE(dir_pin(top, ahead));
        entry_sink ahead_sink{&range, end, false};
        ahead_followup left{};
        ASSERT_TRUE(dir_read_ahead(ahead, helper_scratch, *entries.at(name), ahead_sink, left));
        if (left.records != 0)
            dir_complete(ahead.dir, range.base, left, 0, left.records);
        if (std::string(name) == "dropped") {
            dir_ahead_drop(ahead);
        } else {
            dir_handle taken;
            ASSERT_TRUE(dir_open_ahead(taken, top, subdirectory(name), ahead));
            dir_close(taken);
        }
        dir_unpin(top);
    }
    dir_close(top);
    storage_release(range);

    EXPECT_EQ(descriptors_open(), descriptors);
    EXPECT_EQ(streams_open.size(), streams) << "directory streams left open";
}

// The helpers of the processor count: none on one or two processors, one fewer than the
// processors from three on, those of the affinity the walk runs with, whatever the machine has.
// (More may run while reads wait on the storage; those are counted apart.)
TEST(Helpers, OneFewerThanTheAffinitysProcessorsFromThreeOn)
{
    const std::vector<std::size_t> all = support::affinity();
    ASSERT_FALSE(all.empty());
    support::scratch scratch("helpers");
    const std::string path = scratch.path() + "/";
    dir_shared shared;
    dir_handle root;
    ASSERT_TRUE(dir_open_root(root, shared, path.c_str(), path.size()));
    for (std::size_t count = 1; count <= all.size(); ++count) {
        SCOPED_TRACE(std::to_string(count) + " of " + std::to_string(all.size()) + " processors");
        ASSERT_TRUE(support::set_affinity({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)}));
        EXPECT_EQ(dir_helpers(shared, ahead_helpers_wanted(processors_available())).base,
                  count >= 3 ? count - 1 : 0);
    }
    ASSERT_TRUE(support::set_affinity(all));
    dir_close(root);
    if (all.size() < 3)
        GTEST_SKIP() << "this process may run on " << all.size() << " processors: no helper runs at all";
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
