// Starting a program under test as a child process: its standard streams, working directory and
// environment as the test chooses, and a time limit it cannot outlive. Every suite starts its
// children here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace support {

enum class stream_kind {
    null_device,    // /dev/null or NUL
    absent,         // not open in the child at all
    pipe,           // input: holds `input_text`, and what the child leaves unread is counted;
                    // output: collected into the result
    closed_pipe,    // output: a pipe whose read end is closed before the child starts
    file,           // `path`: input read from its start; output created empty (a device opened as is)
    read_only_file, // output: `path` opened for reading only, so every write fails
#ifndef _WIN32
    socket, // output: a stream socket, collected as a pipe is (see socket_send_buffer)
#endif
};

struct stream {
    stream_kind kind = stream_kind::null_device;
    std::string path{}; // file and read_only_file
};

struct options {
    std::string program;
    // POSIX: argv after argv[0]. Windows: joined by single spaces, unquoted, after the quoted program
    // name: the command line exactly as a shell user would type it. With an empty `program` the
    // command line is the arguments alone and Windows finds the program from it.
    std::vector<std::string> arguments;
    // No arguments at all, not even the program's name (an empty command line on Windows).
    bool bare = false;
    // Windows: when not empty, the command line after the program's quoted name, in UTF-16 and
    // started through CreateProcessW, so that the child's run-time converts it to its own code page
    // (`arguments` is then not used).
    std::wstring wide_arguments;
    // Windows: when not empty, the whole command line in UTF-16, argument 0 included, started
    // through CreateProcessW (`arguments` and `wide_arguments` are then not used). With an empty
    // `program` Windows finds the program from the line, so its path may hold any character.
    std::wstring wide_command_line;
    // POSIX: words in front of the program, the first looked up on PATH, e.g. {"setpriv", ..., "--"}.
    std::vector<std::string> wrapper;
    std::string cwd;                            // empty: the test's own
    std::map<std::string, std::string> env_set; // added to, or replacing in, the environment
    bool empty_environment = false;             // start from no variables at all (env_set still applies)
    stream in{stream_kind::null_device};
    stream out{stream_kind::pipe};
    stream err{stream_kind::pipe};
    std::string input_text; // in == pipe: written into it before the child starts
    // out == pipe: the test's end is closed after its first read, as a reader that stops early does
    // (`| head -1`); the child's later writes find the reader gone.
    bool out_first_read_only = false;
    // The child is killed when it runs longer, the run reported as timed out and the test failed.
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
    int pipe_capacity = 0; // POSIX: the capacity of standard output's pipe (0: the system's)
    // POSIX: the child's end of standard output's pipe is non-blocking, as some parents hand it over.
    bool out_nonblocking = false;
    // POSIX, out == socket: the send buffer of the child's end (0: the system's) and its send
    // timeout (0: none), with which a write blocked on a full socket fails with EINTR when the child
    // is stopped and continued, even without a signal handler.
    int socket_send_buffer = 0;
    std::chrono::milliseconds socket_send_timeout{0};
    // The most a child may write to each collected stream, and (POSIX) to a file: past it the stream
    // is cut off and the child killed (a file stops within a MiB past it, held by the child's
    // file-size limit, and is looked at while the child runs), and the test fails. A walk that goes round in
    // circles ends here, not on a full disk.
    std::size_t output_cap = std::size_t{64} << 20;
#ifndef _WIN32
    // Resource limits set in the child just before it starts the program.
    struct limit {
        int resource;
        unsigned long long soft, hard; // RLIM_INFINITY for none
    };
    std::vector<limit> limits;
    // When set, the child runs under ptrace and this is called at the entry of each openat (or
    // openat2) it makes, with the name it opens and the child's id, before the kernel looks the name
    // up: the test can change the tree at that exact point. start() and finish() must then be called
    // by one thread.
    std::function<void(const std::string& name, long child)> on_openat;
    // When set, the child runs under ptrace as with on_openat, and this is called at the entry of
    // every system call it makes, with the call's number and its six arguments.
    std::function<void(long number, const std::uint64_t* arguments)> on_syscall;
    // When set, the child runs under ptrace as with on_openat, and this is called as each system call
    // returns, with the call's number, what it returned (-errno where it failed) and the id of the
    // thread that made it (the child's own id for its first thread).
    std::function<void(long number, long long value, long thread)> on_syscall_exit;
#endif
};

struct result {
    std::string error; // not empty: the child could not be started, and why
    bool timed_out = false;
    bool over_cap = false; // a stream reached options::output_cap and was cut off
    bool exited = false;   // ended on its own with an exit status, not by a signal or a kill
    int exit_code = -1;    // the exit status, or 128 + the signal's number on POSIX
    std::string out;
    std::string err;
    std::vector<std::size_t> out_reads; // the size of each read that standard output's pipe gave
    long long in_unread = -1;           // in == pipe: bytes the child left in it
    // File streams: the position of the file pointer the child shared with the test, after the run.
    long long in_offset = -1;
    long long out_offset = -1;
    long long err_offset = -1;
    bool started() const { return error.empty(); }
};

struct process_state;

// A started child. Ended (killed if need be) and reaped when the object goes, so that a test that
// stops early leaves nothing running.
class process {
public:
    process();
    explicit process(std::unique_ptr<process_state> state);
    process(process&&) noexcept;
    process& operator=(process&&) noexcept;
    ~process();

    const std::string& error() const;
    long id() const; // the process id, -1 when it did not start
#ifndef _WIN32
    // The read end of standard output's pipe (out == pipe), for a caller that reads it itself while
    // the child runs; finish() collects whatever is left. -1 once closed.
    int output() const;
    // Closes the test's end of standard output's pipe: the child's reader is gone.
    void close_output();
#endif

    std::unique_ptr<process_state> state;
};

process start(const options& options);
// Collects the output pipes to their ends and waits for the child, both within the time limit
// counted from start(). A child still running then is killed; the test fails with what it was.
result finish(process& child);
result spawn(const options& options);

// A path handed over by ctest, as this platform names it: under Wine the Unix root is drive Z:.
std::string native_path(const std::string& path);

#ifdef _WIN32
// Runs a command of the host system through /bin/sh (Wine starts Unix executables too), e.g. to
// chmod a fixture, and returns its exit status. Wine does not report when a Unix process ends, so
// the command leaves its status in a file as its last act, and that file is waited for within the
// time limit. No double quotes in `command_line`.
int run_unix(const std::string& command_line,
             std::chrono::milliseconds time_limit = std::chrono::seconds(60));
// `text` in the process's code page as UTF-16.
std::wstring widen(const std::string& text);
// The Unix path of a Windows path on drive Z:, and the Windows path of a Unix one.
std::string unix_path(const std::string& windows_path);
std::string windows_path(const std::string& unix_path);
#endif

} // namespace support
