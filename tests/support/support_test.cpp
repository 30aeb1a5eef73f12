// The support library's own promises, with this executable as the child: started with "--child
// MODE" it does one small thing and exits, so the checks need no other program on either platform.
#include "child_process.h"
#include "listing.h"
#include "scratch.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

// Path of this executable, set by main() before the tests run and used by child() as the program
// to start. It stays empty in the child, where main() returns earlier.
std::string self;

// The child's side --------------------------------------------------------------------------------

bool write_stream(int which, const std::string& text)
{
#ifdef _WIN32
    HANDLE h = GetStdHandle(which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD put = 0;
    // A missing standard handle is null and a failed lookup is INVALID_HANDLE_VALUE; both count as
    // a stream that takes no write. A partial write counts as failure too.
    return h && h != INVALID_HANDLE_VALUE &&
           WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr) && put == text.size();
#else
    return write(which, text.data(), text.size()) == static_cast<ssize_t>(text.size());
#endif
}

// Reads standard input to its end; false if it cannot be read at all.
bool read_input(std::string& text)
{
    char buffer[4096];
#ifdef _WIN32
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (!h || h == INVALID_HANDLE_VALUE)
        return false;
    DWORD got = 0;
    bool any = false;
    while (ReadFile(h, buffer, sizeof buffer, &got, nullptr)) {
        any = true;
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    // When the writer has closed its end of a pipe, ReadFile fails with ERROR_BROKEN_PIPE. That is
    // a normal end of input, even if nothing was read before it.
    return any || GetLastError() == ERROR_BROKEN_PIPE;
#else
    for (;;) {
        const ssize_t got = read(0, buffer, sizeof buffer);
        // A closed descriptor 0 ends here with EBADF, which lets "probe" tell absent input from
        // empty input.
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        text.append(buffer, static_cast<std::size_t>(got));
    }
#endif
}

// The value returned becomes the exit status that the tests compare. An unknown mode gives 100,
// which none of them expects. `argument` is an empty string, not null, when the command line has
// none.
int child_main(const std::string& mode, const char* argument)
{
#ifndef _WIN32
    signal(SIGPIPE, SIG_IGN); // a write to a pipe without a reader fails instead
#endif
    if (mode == "hang") {
        // Far beyond the time limits set on the test's side, so in these tests the child ends by
        // being killed.
        std::this_thread::sleep_for(std::chrono::minutes(10));
        return 0;
    }
    if (mode == "echo") {
        // What came in goes out, "E" goes to standard error, and the status says it was all done.
        std::string in;
        read_input(in);
        // The && stops at the first failure: "E" is written after the whole input has been echoed,
        // and 3 means that both writes were complete.
        return write_stream(1, in) && write_stream(2, "E") ? 3 : 4;
    }
    if (mode == "probe") {
        // Bit 0: standard output takes a write; bit 1: standard error does; bit 2: input can be read.
        std::string in;
        // Each operand uses its own stream, so their order of evaluation does not matter. With
        // output absent and the other two working the status is 0 | 2 | 4 = 6.
        return (write_stream(1, "o") ? 1 : 0) | (write_stream(2, "e") ? 2 : 0) | (read_input(in) ? 4 : 0);
    }
    if (mode == "cwd") {
        write_stream(1, fs::current_path().string());
        return 0;
    }
    if (mode == "flood") {
        // Writes to standard output until a write fails; the status says so. On POSIX a file-size
        // limit does not stop it, as it does not stop treelist: it ignores SIGXFSZ and writes on.
        const std::string block(1 << 16, 'x');
#ifndef _WIN32
        (void)std::signal(SIGXFSZ, SIG_IGN);
        // SIGPIPE is ignored above, so a pipe whose reader has gone gives EPIPE and ends the loop,
        // while EFBIG keeps it going.
        while (write_stream(1, block) || errno == EFBIG) {
        }
#else
        while (write_stream(1, block)) {
        }
#endif
        return 5;
    }
#ifndef _WIN32
    if (mode == "open") {
        // Opens the path given, and says through the status whether that worked.
        return open(argument, O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1;
    }
    if (mode == "nofile") {
        // The soft limit of descriptors, and whether standard output is non-blocking.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        // O_NONBLOCK belongs to the open file description, not to the process, so the child sees
        // what was set on it before the start.
        const bool nonblocking = (fcntl(1, F_GETFL) & O_NONBLOCK) != 0;
        write_stream(1, std::to_string(limit.rlim_cur) + (nonblocking ? " non-blocking" : " blocking"));
        return 0;
    }
#endif
    if (mode == "env") {
        // The marker tells a missing variable from one that is set but empty.
        const char* value = std::getenv(argument);
        write_stream(1, value ? value : "<unset>");
        return 0;
    }
    return 100;
}

// The test's side ---------------------------------------------------------------------------------

support::options child(const std::string& mode, const std::string& argument = "")
{
    // Common options for starting this executable in one of the modes above. The 60 seconds keep a
    // stuck child from holding up the suite; tests of the limit itself set a shorter one
    // afterwards. An empty argument is left off the command line, and main() supplies "" in its
    // place.
    support::options o;
    o.program = self;
    o.arguments = {"--child", mode};
    if (!argument.empty())
        o.arguments.push_back(argument);
    o.time_limit = std::chrono::seconds(60);
    return o;
}

std::string contents(const std::string& path)
{
    // Binary mode keeps line ends as they were written. A file that cannot be opened reads as an
    // empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool process_gone(long id)
{
#ifdef _WIN32
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (!h)
        return true;
    // A process that has ended can still be opened while somebody holds a handle to it, so opening
    // proves nothing. Its handle is signalled once it has ended, and a wait of 0 just asks.
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
#else
    // Signal 0 delivers nothing and checks that the process exists. A child that has ended but was
    // not waited for still exists, so this turns true after it has been reaped.
    return kill(static_cast<pid_t>(id), 0) != 0;
#endif
}

TEST(TimeLimit, AHangingChildIsKilledAtItsLimitAndTheTestFails)
{
    support::options o = child("hang");
    o.time_limit = std::chrono::milliseconds(500);
    const auto began = std::chrono::steady_clock::now();
    support::process hanging = support::start(o);
    ASSERT_EQ(hanging.error(), "");
    const long id = hanging.id();
    support::result r;
    // The macro intercepts the failure raised inside finish() and passes when there is exactly one
    // and its text contains "timed out". The statement may assign to the local `r`, which the
    // checks below then read.
    EXPECT_NONFATAL_FAILURE(r = support::finish(hanging), "timed out");
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(process_gone(id));
    EXPECT_LT(took, std::chrono::seconds(20)); // not the child's ten minutes
}

TEST(TimeLimit, AChildLeftRunningIsEndedWhenItsProcessObjectGoes)
{
    long id = -1;
    {
        support::process started = support::start(child("hang"));
        ASSERT_EQ(started.error(), "");
        id = started.id();
        // Shows that the child was alive inside the block; without it the last check would also
        // pass for a child that had ended by itself.
        ASSERT_FALSE(process_gone(id));
    }
    EXPECT_TRUE(process_gone(id));
}

TEST(Spawn, PipesCarryInputOutputErrorAndTheStatus)
{
    support::options o = child("echo");
    o.in.kind = support::stream_kind::pipe;
    o.input_text = "some input\n";
    const support::result r = support::spawn(o);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_TRUE(r.exited);
    // 3 is the "echo" child's word that both of its writes were complete.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "some input\n");
    EXPECT_EQ(r.err, "E");
    EXPECT_EQ(r.in_unread, 0);
    ASSERT_FALSE(r.out_reads.empty());
}

TEST(Spawn, InputLeftUnreadIsCounted)
{
    support::options o = child("cwd"); // reads nothing
    o.in.kind = support::stream_kind::pipe;
    o.input_text = "left alone";
    const support::result r = support::spawn(o);
    ASSERT_TRUE(r.started()) << r.error;
    // "left alone" has 10 bytes, and the "cwd" child reads none of them.
    EXPECT_EQ(r.in_unread, 10);
}

TEST(Spawn, FilesGetTheOutputAndShareTheirPosition)
{
    support::scratch dir("spawn-files");
    const std::string in = dir.path() + "/in", out = dir.path() + "/out";
    std::ofstream(in, std::ios::binary) << "from a file";
    support::options o = child("echo");
    o.in = {support::stream_kind::file, in};
    o.out = {support::stream_kind::file, out};
    const support::result r = support::spawn(o);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(contents(out), "from a file");
    // The output went to the file, so nothing is collected here.
    EXPECT_EQ(r.out, "");
    // "from a file" has 11 bytes: the child read them all from one file and wrote them all to the
    // other, which moves both positions to 11.
    EXPECT_EQ(r.in_offset, 11);
    EXPECT_EQ(r.out_offset, 11);
}

struct probe_case {
    const char* what;
    support::stream_kind in, out, err;
    int status; // see the "probe" child
};

TEST(Spawn, EachKindOfStreamIsWhatItSays)
{
    using k = support::stream_kind;
    // The status adds up 1 for output, 2 for error and 4 for input. Null devices give 7, since
    // they accept writes and reading them ends at once without an error; with error absent it is 1
    // + 4 = 5.
    const probe_case cases[] = {
        {"pipes", k::null_device, k::pipe, k::pipe, 7},
        {"null devices", k::null_device, k::null_device, k::null_device, 7},
        {"all absent", k::absent, k::absent, k::absent, 0},
        {"output absent", k::null_device, k::absent, k::pipe, 6},
        {"output to a pipe nobody reads", k::null_device, k::closed_pipe, k::pipe, 6},
        {"output to a file opened for reading", k::null_device, k::read_only_file, k::pipe, 6},
        {"error absent", k::pipe, k::pipe, k::absent, 5},
    };
    // One empty file serves all three streams, and its path is passed with every kind, though
    // among these cases just read_only_file is a kind of file.
    support::scratch dir("spawn-streams");
    const std::string file = dir.path() + "/file";
    std::ofstream(file).close();
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.what);
        support::options o = child("probe");
        o.in = {c.in, file};
        o.out = {c.out, file};
        o.err = {c.err, file};
        const support::result r = support::spawn(o);
        ASSERT_TRUE(r.started()) << r.error;
        EXPECT_EQ(r.exit_code, c.status);
        // Text comes back through a pipe alone: for a null device the write succeeds, yet the
        // collected text is empty.
        EXPECT_EQ(r.out, c.out == k::pipe ? "o" : "");
        EXPECT_EQ(r.err, c.err == k::pipe ? "e" : "");
    }
}

TEST(Spawn, WorkingDirectoryAndEnvironment)
{
    support::scratch dir("spawn-cwd");
    support::options o = child("cwd");
    o.cwd = dir.path();
    // The child reports its directory with symbolic links resolved, and the temporary folder may
    // be reached through one, so the expected path is resolved as well.
    EXPECT_EQ(fs::path(support::spawn(o).out), fs::canonical(dir.path()));

    o = child("env", "SUPPORT_TEST_VALUE");
    o.env_set["SUPPORT_TEST_VALUE"] = "a b=c";
    EXPECT_EQ(support::spawn(o).out, "a b=c");
    // The same variable again: values in env_set must survive when the inherited environment is
    // dropped.
    o.empty_environment = true;
    EXPECT_EQ(support::spawn(o).out, "a b=c");
    o = child("env", "PATH");
    // PATH is not in env_set, so it must be missing from the emptied environment.
    o.empty_environment = true;
    EXPECT_EQ(support::spawn(o).out, "<unset>");
}

#ifndef _WIN32
TEST(Spawn, AWrapperRunsInFrontOfTheProgram)
{
    support::options o = child("env", "SUPPORT_WRAPPED");
    // env sets the variable and then runs the rest of its command line, so the child finds the
    // value just when the wrapper really came first.
    o.wrapper = {"env", "SUPPORT_WRAPPED=by env"};
    EXPECT_EQ(support::spawn(o).out, "by env");
}
#endif

// A child that writes without end is cut off at its cap, whatever takes its output, and the test
// that started it fails: neither the test's memory nor the disk fills.
TEST(OutputCap, AChildPastItsCapIsCutOffAndTheTestFails)
{
    support::options o = child("flood");
    o.output_cap = std::size_t{1} << 20;
    support::result r;
    EXPECT_NONFATAL_FAILURE(r = support::spawn(o), "more than its cap");
    EXPECT_TRUE(r.over_cap);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out.size(), o.output_cap);
#ifndef _WIN32
    // A file stops within a MiB past the cap (room for a writer that writes whole records only),
    // and the child is ended by the library, not by a signal of the file-size limit: one that
    // ignores it would otherwise write on until its time limit.
    support::scratch dir("spawn-cap");
    o.out = {support::stream_kind::file, dir.path() + "/out"};
    o.time_limit = std::chrono::seconds(20);
    EXPECT_NONFATAL_FAILURE(r = support::spawn(o), "more than its cap");
    EXPECT_TRUE(r.over_cap);
    EXPECT_FALSE(r.timed_out);
    EXPECT_GT(fs::file_size(dir.path() + "/out"), o.output_cap);
    EXPECT_LE(fs::file_size(dir.path() + "/out"), o.output_cap + (std::size_t{1} << 20));
#endif
}

#ifndef _WIN32
TEST(Spawn, LimitsAndANonBlockingOutputReachTheChild)
{
    support::options o = child("nofile");
    const std::string plain = support::spawn(o).out;
    EXPECT_NE(plain.find(" blocking"), std::string::npos) << plain;
    o.limits = {{RLIMIT_NOFILE, 37, 40}};
    o.out_nonblocking = true;
    EXPECT_EQ(support::spawn(o).out, "37 non-blocking");
}

// The traced child stops at each openat, where the test sees the name before the kernel does: the
// file made there is the one the child then opens.
TEST(Traced, TheHookSeesEachOpenBeforeTheKernelDoes)
{
    support::scratch dir("spawn-traced");
    const std::string made = dir.path() + "/made at the open";
    support::options o = child("open", made);
    std::vector<std::string> seen;
    o.on_openat = [&](const std::string& name, long pid) {
        EXPECT_GT(pid, 0);
        seen.push_back(name);
        // The file does not exist until this moment, and the child exits with 0 if its open
        // succeeds, so that status proves the hook ran before the kernel looked the name up.
        if (name == made)
            std::ofstream(made).close();
    };
    const support::result r = support::spawn(o);
    ASSERT_TRUE(r.started()) << r.error;
    EXPECT_EQ(r.exit_code, 0);
    // A search and not a comparison of the whole list, because starting a program can open other
    // files first, such as shared libraries.
    EXPECT_NE(std::find(seen.begin(), seen.end(), made), seen.end());
}

TEST(Traced, AHangingTracedChildIsKilledAtItsLimitAndTheTestFails)
{
    support::options o = child("hang");
    o.time_limit = std::chrono::milliseconds(500);
    // The hook has nothing to do; it is set so that the child runs traced, and the time limit has
    // to hold there too.
    o.on_openat = [](const std::string&, long) {};
    support::result r;
    EXPECT_NONFATAL_FAILURE(r = support::spawn(o), "timed out");
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
}
#endif

TEST(Spawn, AProgramThatCannotStartIsAnErrorNotAStatus)
{
    support::options o;
    // The directory exists and the file in it does not, so the start fails on the program itself.
    o.program = (fs::path(self).parent_path() / "no such program").string();
    const support::result r = support::spawn(o);
    EXPECT_FALSE(r.started());
    EXPECT_NE(r.error, "");
    EXPECT_FALSE(r.exited);
}

TEST(Scratch, UniqueBelowTmpdirAndRemovedWithWhatItHolds)
{
    std::string first_path;
    {
        // Both are alive at once with the same tag, so the difference has to come from the random
        // ending.
        support::scratch first("same"), second("same");
        first_path = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_TRUE(fs::is_directory(first.path()));
        EXPECT_TRUE(fs::is_empty(first.path()));
        EXPECT_NE(first.path().find("treelist-same-"), std::string::npos);
        fs::create_directories(fs::path(first.path()) / "a" / "b");
        std::ofstream(fs::path(first.path()) / "a" / "b" / "f") << "x";
        // Locked in every way: removal still gets through.
        first.set_mode((fs::path(first.path()) / "a" / "b").string(), 0);
        // The inner directory is locked first: with "a" at mode 0 an ordinary user could no longer
        // reach "a/b" to change it. Restoring goes the other way, opening "a" before "b".
        first.set_mode((fs::path(first.path()) / "a").string(), 0);
    }
    EXPECT_FALSE(fs::exists(first_path));
}

#ifndef _WIN32
TEST(Scratch, FollowsTmpdir)
{
    support::scratch base("base");
    const char* saved = std::getenv("TMPDIR");
    // Copied before setenv(), which may invalidate the pointer from getenv(). Afterwards `saved`
    // is merely compared with null.
    const std::string saved_value = saved ? saved : "";
    setenv("TMPDIR", base.path().c_str(), 1);
    std::string inner_path;
    {
        support::scratch inner("inner");
        inner_path = inner.path();
    }
    // Later tests make their directories below TMPDIR too. A variable that was unset is unset
    // again, which is not the same as setting it to an empty string.
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
    // The slash is part of the comparison, so a sibling whose name merely begins with the base
    // path would not pass.
    EXPECT_EQ(inner_path.compare(0, base.path().size() + 1, base.path() + "/"), 0) << inner_path;
    EXPECT_FALSE(fs::exists(inner_path));
}

TEST(Scratch, ModesAreRestoredNewestFirst)
{
    support::scratch dir("modes");
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0751), 0);
    ASSERT_EQ(chmod(locked.c_str(), 0751), 0); // whatever the umask took away
    // The saved list becomes 0751, then 0700. Put back from the newest, the directory gets 0700
    // and then 0751; from the oldest it would end at 0700.
    dir.set_mode(locked, 0700);
    dir.set_mode(locked, 0);
    struct stat status {};
    ASSERT_EQ(stat(locked.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0u);
    dir.restore_modes();
    ASSERT_EQ(stat(locked.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0751u);
}
#endif

// Hands the path from the first test to the second. It is still empty when a filter or shuffling
// keeps the first from running before, and the second then skips itself.
std::string scoped_path;

// Two tests in order: the directory one test makes is gone when the next starts.
TEST(ScopedScratch, MadeInATest)
{
    scoped_path = support::scoped_scratch("scoped");
    EXPECT_TRUE(fs::is_directory(scoped_path));
}

TEST(ScopedScratch, IsGoneWhenThatTestHasEnded)
{
    if (scoped_path.empty())
        GTEST_SKIP() << "runs after ScopedScratch.MadeInATest";
    EXPECT_FALSE(fs::exists(scoped_path));
}

TEST(Records, CivilTimeAgreesWithTheCLibraryAndRoundTrips)
{
    // Besides the epoch and the seconds around a day's end, these are edges of the calendar: the
    // first and last second of 29 February 2000, the last second of February 2100, which has 28
    // days, the start of 1900, the last second of the year 9999 and the first of the year 1.
    const long long samples[] = {0,           -1,           59,          86399,       86400,
                                 951782400,   951868799,    4107542399,  -2208988800, -3000000000,
                                 16000000000, 253402300799, -62135596800};
    for (const long long s : samples) {
        SCOPED_TRACE(s);
        const support::civil_time t = support::utc_time(s);
        EXPECT_EQ(support::unix_seconds(t), s);
#ifndef _WIN32
        const time_t as_time = static_cast<time_t>(s);
        tm fields{};
        ASSERT_NE(gmtime_r(&as_time, &fields), nullptr);
        // The C library counts years from 1900 and months from 0.
        EXPECT_EQ(t.year, fields.tm_year + 1900LL);
        EXPECT_EQ(t.month, fields.tm_mon + 1);
        EXPECT_EQ(t.day, fields.tm_mday);
        EXPECT_EQ(t.hour, fields.tm_hour);
        EXPECT_EQ(t.minute, fields.tm_min);
        EXPECT_EQ(t.second, fields.tm_sec);
#endif
    }
    // 2000 was a leap year, 1900 was not.
    EXPECT_EQ(support::utc_time(951782400).day, 29);
    // This is 59 days after 1 January 1900: 31 for January and 28 for February lead to 1 March,
    // where a leap year would still give 29 February.
    EXPECT_EQ(support::utc_time(-2203891200).month, 3);
}

TEST(Records, SizesShowTheirLow32BitsSigned)
{
    const support::civil_time t = support::utc_time(1110787503);
    EXPECT_EQ(support::file_record("/r/a", 12, t, "\n"), "f \"/r/a\" 12  14/03/2005 08:05:03\n");
    // 3000000000 is above 2147483647, so its low 32 bits read as signed give 3000000000 -
    // 4294967296 = -1294967296.
    EXPECT_EQ(support::file_record("x", 3000000000ull, t, "\r\n"),
              "f \"x\" -1294967296  14/03/2005 08:05:03\r\n");
    // 4294967301 is 4294967296 + 5, and the low 32 bits keep the 5. Second -1 is the last one of
    // 1969.
    EXPECT_EQ(support::file_record("x", 4294967301ull, support::utc_time(-1), "\n"),
              "f \"x\" 5  31/12/1969 23:59:59\n");
    EXPECT_EQ(support::directory_record("/r/d/", "\n"), "d \"/r/d/\"\n");
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before GoogleTest is set up: as a child this executable must do its one thing and
    // exit, not run the tests again.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return child_main(argv[2], argc > 3 ? argv[3] : "");
#ifdef _WIN32
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, sizeof path);
    self = path;
#else
    // The link names the running executable. Resolved to an absolute path, it still works for a
    // child that is given another working directory.
    self = fs::canonical("/proc/self/exe").string();
#endif
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
