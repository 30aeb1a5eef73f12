// Running the real treelist as a child process on fixture trees built by the tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace harness {

#ifdef _WIN32
constexpr char sep = '\\';
constexpr const char* line_end = "\r\n";
#else
constexpr char sep = '/';
constexpr const char* line_end = "\n";
#endif

// Paths of the program under test and of the test executable itself (set by main).
extern std::string treelist_program;
extern std::string self_program;

struct child_result {
    int exit_code = -1;
    std::string out;
    std::string err;
    std::vector<std::size_t> out_reads; // the size of each read that standard output's pipe gave
};

struct child_options {
    std::string cwd;                            // empty: the test's own
    std::map<std::string, std::string> env_set; // added to (or replacing in) the test's environment
};

#ifdef _WIN32
// Starts `program` with the command line `"<program>" <arguments>`, exactly as typed in a shell.
child_result run_raw(const std::string& program, const std::string& arguments,
                     const child_options& options = {});
// The same with a UTF-16 command line, so the child sees the arguments in its own code page.
child_result run_raw_wide(const std::string& program, const std::wstring& arguments,
                          const child_options& options = {});
// Runs a command of the host system through /bin/sh (Wine starts Unix executables too), e.g. to
// chmod a fixture, and returns its exit status. No double quotes in `command_line`.
int run_unix(const std::string& command_line);
// The Unix path of a Windows path on drive Z:.
std::string unix_path(const std::string& windows_path);
#else
// Reads a child's standard output and error (either descriptor may be -1) to their ends and closes
// them; false when `timeout_ms` (negative: no limit) ran out first.
bool read_outputs(int out_fd, int err_fd, std::string& out, std::string& err, int timeout_ms = -1);
child_result run_args(const std::string& program, const std::vector<std::string>& arguments,
                      const child_options& options = {});
#endif

// Runs treelist with the one argument `root`, the platform's own way.
child_result run_treelist(const std::string& root);

// One entry of a fixture tree; `path` uses '/' and is relative to the fixture root.
struct entry {
    std::string path;
    bool directory = false;
    std::uint64_t size = 0;
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// A fresh, empty directory for one test, removed when the test ends (see scratch_dir).
std::string scratch_dir(const std::string& name);
void remove_tree(const std::string& path);

// Creates every entry below `root` (which must exist), with its exact size (sparse past a few
// bytes) and last-write time.
void build_tree(const std::string& root, const std::vector<entry>& entries);
void set_last_write_utc(const std::string& path, const entry& e);
// Extends an empty file to `size` bytes without writing them (sparse where the file system can).
void set_size(const std::string& path, std::uint64_t size);
// Seconds since 1970-01-01 UTC of the entry's time (negative before 1970).
std::int64_t unix_seconds(const entry& e);

// The record the walk writes for `e` below `prefix`, line end included.
std::string expected_record(const std::string& prefix, const entry& e);
std::vector<std::string> expected_records(const std::string& prefix, const std::vector<entry>& entries);

// Splits output into records, each with its line end; an unterminated tail is returned as is.
std::vector<std::string> split_records(const std::string& out);

// Checks the order the walk guarantees over `records` (all below `prefix`): in every directory the
// file records come before the directory records, and each directory record is followed at once by
// its whole subtree. Returns an empty string when it holds, else what is wrong.
std::string order_violation(const std::vector<std::string>& records, const std::string& prefix);

// Expects exit status 0, nothing on standard error, and exactly the records of `tree` below
// `prefix`, each whole with its line end, in an order the walk guarantees.
void expect_listing(const child_result& result, const std::string& prefix, const std::vector<entry>& tree);

} // namespace harness
