// The POSIX suites' helpers around the program under test: a child whose standard output the test
// reads itself, the directories a child holds open, records of files with a fixed time, and file
// systems mounted for the test.
#pragma once

#include "child_process.h"
#include "listing.h"
#include "scratch.h"
#include "suite.h"

#include <cstddef>
#include <ctime>
#include <string>
#include <sys/types.h>
#include <vector>

namespace support {

// The directories that `child` holds open, as the paths their descriptors name.
std::vector<std::string> open_directories(pid_t child);

// A started child whose standard output is a pipe of `pipe_capacity` bytes the caller reads from
// `out`; its standard error is collected by finish().
struct running_child {
    process handle;
    pid_t pid = -1;
    int out = -1;
};
// With `nonblocking`, the child's end of the pipe is in non-blocking mode.
running_child start_treelist(const std::vector<std::string>& arguments, int pipe_capacity,
                             bool nonblocking = false);
// Closes the caller's end, reads standard error to its end and waits; returns the exit status, or
// 128 + the signal's number.
int finish(running_child& child, std::string& err);

// Reads exactly `count` bytes from `fd` (fewer only at end of file).
std::string read_exactly(int fd, std::size_t count);
std::string read_to_end(int fd);

// The record the walk must write for a file of `size` bytes and modification time `seconds` since
// 1970 (UTC), line end included.
inline std::string file_record(const std::string& path, long long size, long long seconds)
{
    return file_record(path, static_cast<unsigned long long>(size), utc_time(seconds));
}

// 2000-01-01 00:00:00 UTC, written "01/01/2000 00:00:00": the last-write time of every file that
// make_file_at makes.
constexpr time_t fixed_time = 946684800;

// A new empty file `name` in the open directory `at` (AT_FDCWD: a path), last written at fixed_time.
void make_file_at(int at, const std::string& name);
void make_file(const std::string& path);

// Makes this process's mount namespace its own (its children share it), so that what it mounts is
// seen by nobody else and goes when it ends. False, with the reason, where that cannot be done.
bool private_mounts(std::string& why);
// Mounts a new file system of `type` ("tmpfs", "ramfs") at `at`, with mount(8)'s `options`
// ("size=100k") where given; false, with the reason, where it cannot.
bool mount_fs(const char* type, const std::string& at, std::string& why, const char* options = nullptr);

} // namespace support
