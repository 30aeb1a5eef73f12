// Running the built treelist as a child process with its standard output wired in the ways a shell
// can wire it, and scratch trees that the tests build and remove through directory descriptors.
#pragma once

#include "harness.h"

#include <cstddef>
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

struct run_result {
    int status = -1; // exit code, or 128 + signal number
    bool timed_out = false;
    std::string out; // empty unless stdout_kind::pipe
    std::string err;
};

struct run_options {
    stdout_kind out = stdout_kind::pipe;
    // Started in front of the program, e.g. {"setpriv", ...,"--"}; looked up on PATH.
    std::vector<std::string> wrapper;
    int timeout_seconds = 120;
};

// Runs treelist with `arguments` and collects what it writes and how it ends.
run_result run_treelist(const std::vector<std::string>& arguments, const run_options& options = {});

// A started child whose standard output is the write end of a pipe the caller reads from `out`;
// its standard error is collected by finish().
struct running_child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};
running_child start_treelist(const std::vector<std::string>& arguments, int pipe_capacity);
// Closes the caller's ends, reads standard error to its end and waits; returns the status as above.
int finish(running_child& child, std::string& err);

// Reads exactly `count` bytes from `fd` (fewer only at end of file).
std::string read_exactly(int fd, std::size_t count);
std::string read_to_end(int fd);

// A new empty directory below $TMPDIR (or /tmp), removed with everything in it when the object goes.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& tag);
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Removes `name` in the directory `at` and everything below it, without building full paths, so
// trees deeper than a path can name go too. Modes are ignored (the tests run as root); a directory
// the caller can no longer read is made readable first.
void remove_tree_at(int at, const char* name);

// The record the walk must write for a file of `size` bytes and modification time `seconds` since
// 1970 (UTC), formatted with printf and gmtime_r, line end included.
std::string file_record(const std::string& path, long long size, long long seconds);
std::string directory_record(const std::string& path);

// Splitting a listing into records and checking the walk's order: the end-to-end suites' own.
using harness::order_violation;
using harness::split_records;

} // namespace posix_test
