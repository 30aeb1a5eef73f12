// Running the built treelist as a child process with its standard output wired in the ways a shell
// can wire it, and scratch trees: the names the POSIX suites call, over the test support library
// (tests/support).
#pragma once

#include "child_process.h"
#include "harness.h"
#include "listing.h"
#include "scratch.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace posix_test {

// Set at build time to the treelist executable under test.
extern const char* const treelist_program;

enum class stdout_kind {
    pipe,        // read by the test
    dev_full,    // every write fails with ENOSPC
    closed_pipe, // a pipe whose read end is closed before the child starts
    closed,      // descriptor 1 not open at all
};

// The support library's result, with the exit status also under the name these suites use.
struct run_result : support::result {
    int status = -1; // exit code, or 128 + signal number
};

struct run_options {
    stdout_kind out = stdout_kind::pipe;
    // Started in front of the program, e.g. {"setpriv", ...,"--"}; looked up on PATH.
    std::vector<std::string> wrapper{};
    int timeout_seconds = 30;
    // Resource limits set in the child before it starts, e.g. {RLIMIT_NOFILE, 20, 20}.
    std::vector<support::options::limit> limits{};
    // Set: the child runs traced, and this is called at the entry of every openat (or openat2) it
    // makes with the name it opens, before the kernel looks the name up (support::options::on_openat).
    std::function<void(const std::string& name, pid_t child)> on_openat{};
    // Set: the child runs traced, and this is called at the entry of every system call it makes
    // (support::options::on_syscall).
    std::function<void(long number, const std::uint64_t* arguments)> on_syscall{};
    const char* program = nullptr; // null: treelist_program
    bool empty_environment = false;
    std::map<std::string, std::string> env_set{};
};

// Runs treelist with `arguments` and collects what it writes and how it ends.
run_result run_treelist(const std::vector<std::string>& arguments, const run_options& options = {});

// The directories that `child` holds open, as the paths their descriptors name.
std::vector<std::string> open_directories(pid_t child);

// A started child whose standard output is a pipe of `pipe_capacity` bytes the caller reads from
// `out`; its standard error is collected by finish().
struct running_child {
    support::process process;
    pid_t pid = -1;
    int out = -1;
};
// With `nonblocking`, the child's end of the pipe is in non-blocking mode.
running_child start_treelist(const std::vector<std::string>& arguments, int pipe_capacity,
                             bool nonblocking = false);
// Closes the caller's end, reads standard error to its end and waits; returns the status as above.
int finish(running_child& child, std::string& err);

// Reads exactly `count` bytes from `fd` (fewer only at end of file).
std::string read_exactly(int fd, std::size_t count);
std::string read_to_end(int fd);

// A new empty directory below $TMPDIR (or /tmp), removed with everything in it when the object goes.
using scratch_dir = support::scratch;
using support::remove_tree_at;

// The record the walk must write for a file of `size` bytes and modification time `seconds` since
// 1970 (UTC), line end included.
inline std::string file_record(const std::string& path, long long size, long long seconds)
{
    return support::file_record(path, static_cast<unsigned long long>(size), support::utc_time(seconds));
}
inline std::string directory_record(const std::string& path)
{
    return support::directory_record(path);
}

// Splitting a listing into records and checking the walk's order: the end-to-end suites' own.
using support::order_violation;
using support::split_records;

// 2000-01-01 00:00:00 UTC, written "01/01/2000 00:00:00": the last-write time of every file that
// make_file_at makes.
constexpr time_t fixed_time = 946684800;

// A new empty file `name` in the open directory `at` (AT_FDCWD: a path), last written at fixed_time.
void make_file_at(int at, const std::string& name);
void make_file(const std::string& path);

// Makes this process's mount namespace its own (its children share it), so that what it mounts is
// seen by nobody else and goes when it ends. False, with the reason, where that cannot be done.
bool private_mounts(std::string& why);
// Mounts a new file system of `type` ("tmpfs", "ramfs") at `at`; false, with the reason, where it
// cannot.
bool mount_fs(const char* type, const std::string& at, std::string& why);

} // namespace posix_test
