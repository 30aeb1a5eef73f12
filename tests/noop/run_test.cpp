// Starts the real noop under many command lines and standard-stream setups. Every run must end
// with status 0, leave standard input unread, write nothing to standard output or error, and
// create nothing in its current directory.
#include "noop_test.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Each case from run_cases takes the same path: the test body makes a scratch directory, run
// builds the standard streams with make_stream, starts the program, waits for it and fills a
// run_result, which the test body then compares with fixed expectations. make_stream and run exist
// once for Windows and once for POSIX, with the same signatures, so the cases and the checks are
// shared. For a pipe or a file the test holds on to a handle or descriptor of its own and measures
// through it after the child has gone. An absent stream gets no ends at all.
enum class stream { pipe, file, absent };
enum class environment { inherited, empty };

// The cases are initialised by position, so a field moved or inserted here shifts the values in
// run_cases; a new one belongs at the end, with a default. `name` also becomes the test's name and
// part of the scratch directory's, so it must be unique and made of letters, digits and
// underscores.
struct run_case {
    const char* name;
    // What follows the quoted program name on the command line, byte for byte. The POSIX build
    // has no command line and passes these split at spaces, one argument per word.
    std::string arguments;
    // Non-zero: `arguments` is repeated (the last copy cut short) until the whole command line,
    // program name included, is exactly this many bytes.
    std::size_t command_line_bytes = 0;
    stream in = stream::pipe;
    stream out = stream::pipe;
    stream err = stream::pipe;
    environment env = environment::inherited;
    // No command line at all, not even the program name: the entry sees no arguments.
    bool bare = false;
};

// GoogleTest finds this overload through the parameter's type and prints the case by name instead
// of dumping the bytes of the struct.
void PrintTo(const run_case& c, std::ostream* os)
{
    *os << c.name;
}

// Its length is the yardstick for unread input. make_stream writes all of it to the pipe before
// the child exists, so it has to stay short enough for the pipe's buffer.
const char* const stdin_text = "input that noop must leave unread\n";

// Files and absent streams are tried on one stream at a time and then on all three, so that the
// name of a failing case points to the stream that matters. The 30000-byte lines stay below the
// 32767 characters Windows accepts as a command line.
std::vector<run_case> run_cases()
{
    using s = stream;
    std::vector<run_case> cases = {
        {"no_arguments", ""},
        {"empty_command_line", "", 0, s::pipe, s::pipe, s::pipe, environment::inherited, true},
        {"quotes", R"(a "b c" "d\"e" \\"f g\\\" "" """ 'h i' "unterminated)"},
        {"wildcards", R"(* *.* ?.exe ..\* C:\*\*.txt "*" [a-z]* ~ %PATH% $HOME)", 0, s::file, s::file,
         s::file},
        {"options_and_separators", "/? -h --help -- /c dir & | > < ^ ;", 0, s::pipe, s::file, s::pipe},
        {"high_bytes", "\xe9t\xe9 \x81\x40 \xff\xfe \x7f", 0, s::file, s::pipe, s::file},
        {"many_short_arguments_30000_bytes", "x ", 30000},
        {"one_argument_30000_bytes", "y", 30000, s::file, s::file, s::file},
        {"quoted_arguments_30000_bytes", "\"a b\" ", 30000, s::absent, s::absent, s::absent},
        {"stdin_file", "", 0, s::file, s::pipe, s::pipe},
        {"stdout_file", "", 0, s::pipe, s::file, s::pipe},
        {"stderr_file", "", 0, s::pipe, s::pipe, s::file},
        {"all_files", "", 0, s::file, s::file, s::file},
        {"stdin_absent", "", 0, s::absent, s::pipe, s::pipe},
        {"stdout_absent", "", 0, s::pipe, s::absent, s::pipe},
        {"stderr_absent", "", 0, s::pipe, s::pipe, s::absent},
        {"all_absent", "", 0, s::absent, s::absent, s::absent},
        {"all_absent_with_arguments", "a \"b c\" *", 0, s::absent, s::absent, s::absent},
        {"bare_all_absent", "", 0, s::absent, s::absent, s::absent, environment::inherited, true},
        {"empty_environment", "a b", 0, s::pipe, s::pipe, s::pipe, environment::empty},
        {"empty_environment_all_absent", "", 0, s::absent, s::absent, s::absent, environment::empty},
    };
    return cases;
}

// The arguments of `c` after `prefix` (the program name and a space), padded to the full length.
std::string arguments_for(const run_case& c, std::size_t prefix_bytes)
{
    if (c.command_line_bytes == 0)
        return c.arguments;
    std::string out;
    // The subtraction is unsigned, so the wanted total must be larger than the prefix, and the
    // arguments must not be empty or the loop below would never end. With a prefix of 43 bytes and
    // a total of 30000, `want` is 29957; "x " is appended until there are 29958 bytes, and the
    // resize drops the last space.
    std::size_t want = c.command_line_bytes - prefix_bytes;
    while (out.size() < want)
        out += c.arguments;
    out.resize(want);
    return out;
}

// Declared ahead of its two platform definitions because scratch needs it first.
unsigned long process_id();

// A fresh directory for one run, removed afterwards; named by process so that test runs of
// other builds sharing the temporary directory never meet.
struct scratch {
    // The files behind the streams live in "io", apart from "cwd", so that they do not count when
    // the test checks that the child's current directory is still empty.
    fs::path root;
    explicit scratch(const std::string& name)
    {
        // Tells apart the directories made within one process, where the process id is the same
        // for all.
        static std::atomic<unsigned> serial{0};
        root = fs::temp_directory_path() /
               ("noop_test_" + std::to_string(process_id()) + "_" + std::to_string(serial++) + "_" + name);
        // Process ids are reused, so an earlier process that was stopped before its cleanup may
        // have left a directory of this name.
        fs::remove_all(root);
        fs::create_directories(root / "cwd");
        fs::create_directories(root / "io");
    }
    ~scratch()
    {
        // The overload with an error code reports failure instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    fs::path cwd() const { return root / "cwd"; }
    fs::path io(const char* name) const { return root / "io" / name; }
};

// What a run left behind, for the checks that are the same on both builds.
struct run_result {
    // The defaults matter where a measurement is not made. The stdin values start at -1, which no
    // expectation equals, so a failed query fails the test. The output texts and offsets start
    // empty and at 0, so an absent output passes its checks.
    bool started = false;
    std::string start_error;
    bool exited_normally = false;
    long exit_status = -1;
    long long stdin_left = -1;   // stdin pipe: bytes still unread
    long long stdin_offset = -1; // stdin file: position of the shared file pointer
    std::string out_written;     // what reached the stdout pipe, or the file's contents
    std::string err_written;
    long long out_offset = 0; // file position after the run (files only)
    long long err_offset = 0;
};

#ifdef _WIN32

unsigned long process_id()
{
    return GetCurrentProcessId();
}

// Owns one Windows handle and closes it once; copying is deleted because two owners would close
// the same handle twice.
struct handle {
    HANDLE h = nullptr;
    handle() = default;
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, other calls as null. Folding both into
    // null lets the rest test one value; code that assigns `h` directly has to do this itself, as
    // make_stream does.
    explicit handle(HANDLE value) : h(value == INVALID_HANDLE_VALUE ? nullptr : value) {}
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    ~handle() { reset(); }
    void reset()
    {
        if (h)
            CloseHandle(h);
        h = nullptr;
    }
};

std::string last_error(const char* what)
{
    // GetLastError is overwritten by later API calls, so this has to be called right after the one
    // that failed.
    return std::string(what) + " failed, error " + std::to_string(GetLastError());
}

// Reads a pipe to its end (every writer closed).
std::string drain(HANDLE h)
{
    std::string out;
    char buf[4096];
    DWORD got = 0;
    // Once the writers have closed and the buffer is empty, ReadFile fails with a broken pipe,
    // which is the normal way out of this loop.
    while (ReadFile(h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    return out;
}

std::string file_contents(const fs::path& path)
{
    std::string out;
    handle f(CreateFileA(path.string().c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    // The text stands in for the contents, so the comparison with an empty string fails and shows
    // the path.
    if (!f.h)
        return "<cannot open " + path.string() + ">";
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(f.h, buf, sizeof buf, &got, nullptr) && got > 0)
        out.append(buf, got);
    return out;
}

long long file_offset(HANDLE h)
{
    LARGE_INTEGER zero{}, pos{};
    // A move by zero from the current position changes nothing and returns that position.
    return SetFilePointerEx(h, zero, &pos, FILE_CURRENT) ? pos.QuadPart : -1;
}

// One standard stream of the child: the end it inherits and the end the test keeps.
struct stream_ends {
    handle child;
    handle ours; // pipes: the other end; files: a handle of our own on the same file object
};

bool make_stream(stream kind, bool input, const fs::path& file, stream_ends& ends, std::string& error)
{
    // Makes the handles created with it inheritable, which the child's ends must be to reach it
    // through CreateProcessA.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (kind == stream::absent)
        return true;
    if (kind == stream::pipe) {
        HANDLE r = nullptr, w = nullptr;
        if (!CreatePipe(&r, &w, &inherit, 0)) {
            error = last_error("CreatePipe");
            return false;
        }
        ends.child.h = input ? r : w;
        ends.ours.h = input ? w : r;
        // CreatePipe applied the inheritable setting to both ends. Without this the child would
        // also receive the test's end, and for standard input that is a writer to its own pipe.
        SetHandleInformation(ends.ours.h, HANDLE_FLAG_INHERIT, 0);
        if (input) {
            DWORD put = 0;
            DWORD size = static_cast<DWORD>(std::char_traits<char>::length(stdin_text));
            if (!WriteFile(ends.ours.h, stdin_text, size, &put, nullptr) || put != size) {
                error = last_error("WriteFile to the stdin pipe");
                return false;
            }
        }
        return true;
    }
    if (input) {
        // Opened with no sharing, so it must be closed before the file is opened again below; the
        // end of this block does that. The second open also starts with its file pointer at 0,
        // whereas this handle's has moved past the text.
        handle make(CreateFileA(file.string().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD size = static_cast<DWORD>(std::char_traits<char>::length(stdin_text));
        DWORD put = 0;
        if (!make.h || !WriteFile(make.h, stdin_text, size, &put, nullptr) || put != size) {
            error = last_error("writing the stdin file");
            return false;
        }
    }
    ends.child.h = CreateFileA(file.string().c_str(), input ? GENERIC_READ : GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                               input ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Direct assignment bypasses the constructor's conversion, and the destructor would otherwise
    // try to close the invalid value.
    if (ends.child.h == INVALID_HANDLE_VALUE) {
        ends.child.h = nullptr;
        error = last_error("CreateFileA");
        return false;
    }
    // The inherited handle shares its file object, and so its file pointer, with ours.
    HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, ends.child.h, self, &ends.ours.h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        error = last_error("DuplicateHandle");
        return false;
    }
    return true;
}

run_result run(const run_case& c, const scratch& dir)
{
    run_result result;
    stream_ends in, out, err;
    // Stops at the first stream that cannot be made: `started` stays false, `start_error` says
    // why, and the ends made so far are closed as they go out of scope.
    if (!make_stream(c.in, true, dir.io("stdin"), in, result.start_error) ||
        !make_stream(c.out, false, dir.io("stdout"), out, result.start_error) ||
        !make_stream(c.err, false, dir.io("stderr"), err, result.start_error))
        return result;

    std::string command_line;
    if (!c.bare) {
        command_line = "\"" + noop_test::program + "\" ";
        // The length passed counts both quotes and the space: a program path of 40 characters
        // gives 43, leaving 29957 bytes of a 30000-byte line for the arguments.
        command_line += arguments_for(c, command_line.size());
        if (c.command_line_bytes == 0 && c.arguments.empty())
            command_line.pop_back(); // no arguments: not even a trailing space
    }
    // CreateProcessA takes a pointer to non-const characters, so it gets a writable copy. For a
    // bare case this holds the terminator alone.
    std::vector<char> buffer(command_line.begin(), command_line.end());
    buffer.push_back('\0');

    // An empty block: its terminating zero for the (absent) last string and the block's own.
    char empty_environment[2] = {'\0', '\0'};

    STARTUPINFOA si{};
    si.cb = sizeof si;
    // With this flag the three handles below are used as given, so a null one from an absent
    // stream reaches the child as a missing stream.
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.child.h;
    si.hStdOutput = out.child.h;
    si.hStdError = err.child.h;
    PROCESS_INFORMATION pi{};
    std::string cwd = dir.cwd().string();
    // The program is named apart from the command line, so a bare case can still be started. A
    // null environment means the child inherits the test's own.
    if (!CreateProcessA(noop_test::program.c_str(), buffer.data(), nullptr, nullptr, TRUE, 0,
                        c.env == environment::empty ? empty_environment : nullptr, cwd.c_str(), &si, &pi)) {
        result.start_error = last_error("CreateProcessA");
        return result;
    }
    result.started = true;
    handle process(pi.hProcess), thread(pi.hThread);
    // The stdin end stays open: unread input is counted through it once the child has gone.
    out.child.reset();
    // As long as the test itself held a writing end, drain would never see the end of the pipe and
    // would wait forever.
    err.child.reset();

    WaitForSingleObject(process.h, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.h, &code)) {
        result.exited_normally = true;
        result.exit_status = static_cast<long>(code);
    }

    auto finish_output = [&](stream kind, stream_ends& ends, const char* name, std::string& written,
                             long long& offset) {
        if (kind == stream::pipe)
            written = drain(ends.ours.h);
        else if (kind == stream::file) {
            // The position has to be read before the handle is closed. It is the child's too,
            // since both handles refer to one file object.
            offset = file_offset(ends.ours.h);
            ends.ours.reset();
            written = file_contents(dir.io(name));
        }
    };
    finish_output(c.out, out, "stdout", result.out_written, result.out_offset);
    finish_output(c.err, err, "stderr", result.err_written, result.err_offset);
    if (c.in == stream::pipe) {
        DWORD left = 0;
        // Looks at the pipe through its reading end without taking anything out of it, so `left`
        // is what the child did not read.
        if (PeekNamedPipe(in.child.h, nullptr, 0, nullptr, &left, nullptr))
            result.stdin_left = left;
    } else if (c.in == stream::file) {
        result.stdin_offset = file_offset(in.ours.h);
    }
    return result;
}

#else

unsigned long process_id()
{
    return static_cast<unsigned long>(getpid());
}

// Owns one file descriptor, with -1 for none, since 0 is a valid descriptor.
struct descriptor {
    int fd = -1;
    descriptor() = default;
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    ~descriptor() { reset(); }
    void reset()
    {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
};

// Takes the error as an argument because posix_spawn returns its error number, while the other
// calls here leave theirs in errno.
std::string errno_text(const char* what, int error)
{
    return std::string(what) + " failed: " + std::strerror(error);
}

// Serves both pipes and files. On a pipe, read returns 0 only after the last writing end is
// closed, so run closes its copy of the child's end first.
std::string drain(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(got));
    return out;
}

std::string file_contents(const fs::path& path)
{
    descriptor f;
    f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return "<cannot open " + path.string() + ">";
    return drain(f.fd);
}

struct stream_ends {
    descriptor child;
    descriptor ours; // pipes: the other end; files: the same open file description
};

bool make_stream(stream kind, bool input, const fs::path& file, stream_ends& ends, std::string& error)
{
    std::size_t size = std::char_traits<char>::length(stdin_text);
    if (kind == stream::absent)
        return true;
    if (kind == stream::pipe) {
        int fds[2];
        // Close-on-exec keeps both original descriptors out of the child; it gets the copies that
        // the spawn actions put at 0, 1 and 2, which do not carry the flag.
        if (pipe2(fds, O_CLOEXEC) != 0) {
            error = errno_text("pipe2", errno);
            return false;
        }
        ends.child.fd = input ? fds[0] : fds[1];
        ends.ours.fd = input ? fds[1] : fds[0];
        if (input && write(ends.ours.fd, stdin_text, size) != static_cast<ssize_t>(size)) {
            error = errno_text("write to the stdin pipe", errno);
            return false;
        }
        return true;
    }
    // Opened for reading and writing so that, for standard input, one descriptor can write the
    // text here and then be read by the child.
    ends.child.fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (ends.child.fd < 0) {
        error = errno_text("open", errno);
        return false;
    }
    if (input) {
        // Writing moved the position to the end of the text; it goes back to 0 so that the child
        // could read everything and any later position other than 0 shows a read or a seek.
        if (write(ends.child.fd, stdin_text, size) != static_cast<ssize_t>(size) ||
            lseek(ends.child.fd, 0, SEEK_SET) != 0) {
            error = errno_text("writing the stdin file", errno);
            return false;
        }
    }
    // The duplicate shares the file position with the child's descriptor, so what the child does
    // to it can be seen from here.
    ends.ours.fd = fcntl(ends.child.fd, F_DUPFD_CLOEXEC, 0);
    if (ends.ours.fd < 0) {
        error = errno_text("fcntl", errno);
        return false;
    }
    return true;
}

run_result run(const run_case& c, const scratch& dir)
{
    run_result result;
    stream_ends in, out, err;
    if (!make_stream(c.in, true, dir.io("stdin"), in, result.start_error) ||
        !make_stream(c.out, false, dir.io("stdout"), out, result.start_error) ||
        !make_stream(c.err, false, dir.io("stderr"), err, result.start_error))
        return result;

    std::vector<std::string> words;
    if (!c.bare) {
        words.push_back(noop_test::program);
        std::string arguments = arguments_for(c, noop_test::program.size() + 1);
        std::size_t start = 0;
        // Runs of spaces and a trailing space give no word, and quotes have no meaning here: `a "b
        // c" *` becomes the four words `a`, `"b`, `c"` and `*`. The step past the end of the
        // string finishes the loop.
        while (start <= arguments.size()) {
            std::size_t end = arguments.find(' ', start);
            if (end == std::string::npos)
                end = arguments.size();
            if (end > start)
                words.push_back(arguments.substr(start, end - start));
            start = end + 1;
        }
    }
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must not change from here until the
    // program has been started.
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    char* empty_environment[] = {nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const stream_ends* ends[3] = {&in, &out, &err};
    // The index is the descriptor number in the child: 0, 1 and 2. An absent stream is closed
    // explicitly, since the child would otherwise inherit the test's own.
    for (int target = 0; target < 3; ++target) {
        if (ends[target]->child.fd >= 0)
            posix_spawn_file_actions_adddup2(&actions, ends[target]->child.fd, target);
        else
            posix_spawn_file_actions_addclose(&actions, target);
    }
    std::string cwd = dir.cwd().string();
    // Takes effect in the child before the program is started, so a relative program path would be
    // looked up from the scratch directory.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    pid_t pid = 0;
    int error = posix_spawn(&pid, noop_test::program.c_str(), &actions, nullptr, argv.data(),
                            c.env == environment::empty ? empty_environment : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        result.start_error = errno_text("posix_spawn", error);
        return result;
    }
    result.started = true;
    // The stdin end stays open: unread input is counted through it once the child has gone.
    out.child.reset();
    err.child.reset();

    int status = 0;
    // A signal can interrupt the wait before the child has ended, in which case it is simply
    // repeated.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so it is reported as -1 and cannot pass for
    // status 0.
    result.exited_normally = WIFEXITED(status);
    result.exit_status = result.exited_normally ? WEXITSTATUS(status) : -1;

    auto finish_output = [&](stream kind, stream_ends& e, const char* name, std::string& written,
                             long long& offset) {
        if (kind == stream::pipe)
            written = drain(e.ours.fd);
        else if (kind == stream::file) {
            offset = lseek(e.ours.fd, 0, SEEK_CUR);
            written = file_contents(dir.io(name));
        }
    };
    finish_output(c.out, out, "stdout", result.out_written, result.out_offset);
    finish_output(c.err, err, "stderr", result.err_written, result.err_offset);
    if (c.in == stream::pipe) {
        int left = -1;
        // FIONREAD gives the number of bytes waiting in the pipe and leaves them there.
        if (ioctl(in.child.fd, FIONREAD, &left) == 0)
            result.stdin_left = left;
    } else if (c.in == stream::file) {
        result.stdin_offset = lseek(in.ours.fd, 0, SEEK_CUR);
    }
    return result;
}

#endif

class Runs : public testing::TestWithParam<run_case> {};

TEST_P(Runs, ExitsZeroReadsNothingWritesNothing)
{
    const run_case& c = GetParam();
    // Declared before the result and alive until the end of the test, because the checks below
    // still look at its files.
    scratch dir(c.name);
    run_result r = run(c, dir);
    // Ends the test here if nothing was started, since the expectations below would only be
    // comparing defaults.
    ASSERT_TRUE(r.started) << r.start_error;

    EXPECT_TRUE(r.exited_normally);
    EXPECT_EQ(r.exit_status, 0);

    EXPECT_EQ(r.out_written, "") << "standard output";
    EXPECT_EQ(r.err_written, "") << "standard error";
    // The positions are checked besides the contents because a seek moves the shared file pointer
    // without writing a byte.
    EXPECT_EQ(r.out_offset, 0) << "standard output file position";
    EXPECT_EQ(r.err_offset, 0) << "standard error file position";

    long long stdin_size = static_cast<long long>(std::char_traits<char>::length(stdin_text));
    if (c.in == stream::pipe) {
        EXPECT_EQ(r.stdin_left, stdin_size) << "bytes left in the stdin pipe";
    } else if (c.in == stream::file) {
        EXPECT_EQ(r.stdin_offset, 0) << "stdin file position";
        // The position alone would not show a change to the file itself, so its size is compared
        // as well.
        EXPECT_EQ(fs::file_size(dir.io("stdin")), static_cast<std::uintmax_t>(stdin_size));
    }

    EXPECT_TRUE(fs::is_empty(dir.cwd())) << "noop created something in its current directory";
}

// Names each test after its case instead of its index, so a single one can be picked with a filter
// and keeps its name when the list changes.
INSTANTIATE_TEST_SUITE_P(Noop, Runs, testing::ValuesIn(run_cases()),
                         [](const testing::TestParamInfo<run_case>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
