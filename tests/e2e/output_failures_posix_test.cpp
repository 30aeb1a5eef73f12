// Standard output that cannot be written: the listing is lost and nothing is said on standard error;
// the exit status stays 0. A full device or a closed descriptor leaves the walk running to its end;
// a pipe whose reader is gone ends it at once, since nothing written later could reach anyone. A
// file that fills or reaches its size limit holds the records before that point, each whole.
#include "child_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ostream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace support;

void make_file(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    close(fd);
}

// Access times two days back, so that the next read of the directory moves them (relatime does
// for times that old).
void age_access_time(const std::string& path)
{
    const timespec times[2] = {{time(nullptr) - 2 * 86400, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

bool read_since_aged(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && status.st_atime > time(nullptr) - 86400;
}

// Whether reading a directory below `where` moves its access time, so that the tests can see which
// directories the walk has read.
bool records_reads(const std::string& where)
{
    const std::string probe = where + "/probe";
    if (mkdir(probe.c_str(), 0755) != 0)
        return false;
    age_access_time(probe);
    if (DIR* dir = opendir(probe.c_str())) {
        while (readdir(dir)) {
        }
        closedir(dir);
    }
    return read_since_aged(probe);
}

// A new directory `root` of `count` files whose records are about 110 bytes long each; and where
// asked, treelist's listing of it through a pipe.
void make_padded_files(const std::string& root, int count, std::string* listing = nullptr)
{
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < count; ++i)
        make_file(root + "/file number " + std::to_string(i) + " padded to a longer record");
    if (listing == nullptr)
        return;
    const support::result control = run_program({root});
    ASSERT_EQ(control.exit_code, 0);
    ASSERT_EQ(split_records(control.out).size(), static_cast<std::size_t>(count));
    *listing = control.out;
}

// treelist on `root`, for a test that starts it (support::start) to act on it while it runs.
support::options treelist_on(const std::string& root)
{
    support::options run;
    run.program = program_under_test();
    run.arguments = {root};
    return run;
}

struct stdout_case {
    const char* what;
    stream out;
    bool walk_goes_on;
};

class FailingStdout : public testing::TestWithParam<stdout_case> {};

// The root's own file records fill the stream's buffer several times over before any subdirectory
// is opened, so every directory below the root is read after the first write has failed, unless
// that failure ended the walk.
TEST_P(FailingStdout, StatusZeroNoMessageAndTheWalkEndsOnlyWhenTheReaderIsGone)
{
    support::scratch scratch("stdout");
    const std::string root = scratch.path() + "/root";
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 1600));
    std::vector<std::string> subdirectories;
    for (const char* name : {"a", "b", "a/deeper", "b/deeper", "b/deeper/deepest"}) {
        subdirectories.push_back(root + "/" + name);
        ASSERT_EQ(mkdir(subdirectories.back().c_str(), 0755), 0);
        make_file(subdirectories.back() + "/inside");
    }

    // Whether this file system records reads at all: if not, the last check proves nothing here.
    const bool reads_recorded = records_reads(scratch.path());
    for (const auto& path : subdirectories)
        age_access_time(path);

    support::options options;
    options.out = GetParam().out;
    const support::result result = run_program({root}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    if (!reads_recorded)
        GTEST_SKIP() << "this file system does not record reads: whether the walk went on is not seen";
    for (const auto& path : subdirectories)
        EXPECT_EQ(read_since_aged(path), GetParam().walk_goes_on) << path;
}

// `treelist DIR | head -1`: the reader takes one line and goes. The root's files fill the output
// buffer several times over, so every subdirectory would be read after writes that find the
// reader gone; the walk ends at the first of them: status 0, nothing said, no subdirectory read.
// The same where the pipe is non-blocking and the walk waits for it to take more when it goes.
TEST(ReaderGone, AfterTheFirstLineTheWalkEndsWithStatusZero)
{
    support::scratch scratch("head");
    const std::string root = scratch.path() + "/root";
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 3000));
    std::vector<std::string> subdirectories;
    for (int i = 0; i < 50; ++i) {
        subdirectories.push_back(root + "/sub" + std::to_string(i));
        ASSERT_EQ(mkdir(subdirectories.back().c_str(), 0755), 0);
        make_file(subdirectories.back() + "/inside");
    }
    const bool reads_recorded = records_reads(scratch.path());
    for (const bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking ? "non-blocking pipe" : "blocking pipe");
        for (const auto& path : subdirectories)
            age_access_time(path);
        running_child child = start_treelist({root}, 65536, nonblocking);
        std::string line;
        char byte = 0;
        while (read(child.out, &byte, 1) == 1 && byte != '\n')
            line += byte;
        EXPECT_EQ(line.rfind("f \"" + root + "/file number ", 0), 0u) << line;
        std::string err;
        EXPECT_EQ(finish(child, err), 0);
        EXPECT_EQ(err, "");
        if (!reads_recorded)
            continue;
        int read_after = 0;
        for (const auto& path : subdirectories)
            read_after += read_since_aged(path) ? 1 : 0;
        EXPECT_EQ(read_after, 0);
    }
    if (!reads_recorded)
        GTEST_SKIP() << "this file system does not record reads: whether the walk went on is not seen";
}

// Some parents hand their children a non-blocking pipe (event loops do). Read slowly through a
// small pipe, the walk finds it full again and again: every record still arrives, whole and in
// order, exactly as through a blocking pipe.
TEST(NonBlockingStdout, ASlowReaderGetsEveryRecordWholeAndInOrder)
{
    support::scratch scratch("nonblocking");
    const std::string root = scratch.path() + "/wide";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    for (int i = 0; i < 4000; ++i)
        ASSERT_EQ(mkdir((root + "/d" + std::to_string(i)).c_str(), 0755), 0);
    for (int i = 0; i < 200; ++i)
        make_file(root + "/d" + std::to_string(i * 7) + "/file " + std::to_string(i));
    const support::result control = run_program({root});
    ASSERT_EQ(control.exit_code, 0);
    ASSERT_EQ(split_records(control.out).size(), 4200u);

    running_child child = start_treelist({root}, 4096, true);
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(child.out, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string err;
    EXPECT_EQ(finish(child, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out.size(), control.out.size());
    EXPECT_TRUE(out == control.out) << split_records(out).size() << " records of 4200";
}

// The end of the last record within the first `bytes` bytes of `listing` (whose names hold no line
// feed).
std::size_t whole_records(const std::string& listing, std::size_t bytes)
{
    if (bytes >= listing.size())
        return listing.size();
    const std::size_t end = bytes == 0 ? std::string::npos : listing.rfind('\n', bytes - 1);
    return end == std::string::npos ? 0 : end + 1;
}

std::string file_text(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(" + path + ": " + std::strerror(errno) + ")";
    std::string text = read_to_end(fd);
    close(fd);
    return text;
}

void write_file(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// How standard output is opened by the shell that starts treelist (`$OUT` the file), what the file
// held before, and what it holds after a run whose file-size limit is `limit` bytes, of `listing`.
struct opened_as {
    const char* what;
    const char* shell; // runs treelist as `exec "$0" "$@"`
    std::string before;
    bool written_after_before; // treelist's first byte goes after what the file held, else at its start
    // With the limit known from the start, and with the limit lowered once the first write is under
    // way, so that the write takes part of a record and fails.
    std::string (*known)(const std::string& before, const std::string& listing, std::size_t limit);
    std::string (*lowered)(const std::string& before, const std::string& listing, std::size_t limit);
};

void PrintTo(const opened_as& c, std::ostream* out)
{
    *out << c.what;
}

// The whole records that fit after what the file held: nothing before treelist's first byte is cut.
std::string records_after(const std::string& before, const std::string& listing, std::size_t limit)
{
    return before + listing.substr(0, whole_records(listing, limit - before.size()));
}

// Nothing cut: what the limit let in, a torn record at its end.
std::string torn_after(const std::string& before, const std::string& listing, std::size_t limit)
{
    return before + listing.substr(0, limit - before.size());
}

// A file written over in place: the records that fit, then what the file held past them.
std::string records_over(const std::string& before, const std::string& listing, std::size_t limit)
{
    const std::size_t end = whole_records(listing, limit);
    return listing.substr(0, end) + before.substr(end);
}

// A torn record, and after it what the file held: bytes past treelist's own are never cut.
std::string torn_over(const std::string& before, const std::string& listing, std::size_t limit)
{
    return listing.substr(0, limit) + before.substr(limit);
}

const std::string earlier = "a line another program wrote\n";

const opened_as opened_cases[] = {
    {"New", R"(exec "$0" "$@" >"$OUT")", "", true, records_after, records_after},
    // `{ echo ...; treelist DIR; } > FILE`: treelist starts where the shell's own line ends.
    {"AfterTheShellsLine", R"(exec >"$OUT"; printf %s "$BEFORE"; exec "$0" "$@")", earlier, true,
     records_after, records_after},
    // `>>`: others may append to it too, so nothing is cut.
    {"Appended", R"(exec "$0" "$@" >>"$OUT")", earlier, true, records_after, torn_after},
    // `1<>`: an older, longer file written over from its start, whose end is not treelist's.
    {"WrittenOverInPlace", R"(exec "$0" "$@" 1<>"$OUT")", std::string(200000, 'o'), false, records_over,
     torn_over},
};

class FileSizeLimit : public testing::TestWithParam<opened_as> {};

// Standard output a file under a file-size limit (`ulimit -f`, a batch system's quota): the write
// past the limit fails as on a full device, and the process is not ended by the limit's signal. The
// file holds the records that fit, each whole, and nothing after them (a prefix of the listing),
// and the walk goes on to status 0. Where the limit is lowered while the first write is under way
// (so that treelist could not know it), the kernel takes part of a record: the file is cut back to
// the end of the last whole one, except where bytes past it may be another's.
TEST_P(FileSizeLimit, TheFileHoldsTheRecordsThatFitEachWhole)
{
    const opened_as& c = GetParam();
    support::scratch scratch("fsize");
    const std::string root = scratch.path() + "/root";
    std::string listing;
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 1600, &listing));
    const std::string out = scratch.path() + "/listing";
    // Within a record of the first write and of the second, at a record's end and a byte either side
    // of it: the limit's place in the listing.
    const std::size_t end = whole_records(listing, 50000);
    ASSERT_GT(listing.size(), 3 * end);
    for (const std::size_t limit :
         {std::size_t{40}, std::size_t{32770}, end - 1, end, end + 1, std::size_t{50000}}) {
        for (const bool lowered : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "limit " << limit << (lowered ? ", lowered at the first write" : ""));
            const std::size_t at = limit + (c.written_after_before ? c.before.size() : 0);
            ASSERT_NO_FATAL_FAILURE(write_file(out, c.before));
            support::options run = treelist_on(root);
            run.wrapper = {"sh", "-c", c.shell};
            run.env_set = {{"OUT", out}};
            if (std::strstr(c.shell, "$BEFORE") != nullptr)
                run.env_set["BEFORE"] = c.before;
            run.out = {stream_kind::null_device};
            const rlim_t start_limit = lowered ? RLIM_INFINITY : at;
            run.limits = {{RLIMIT_FSIZE, start_limit, start_limit}};
            pid_t pid = -1;
            bool lowered_done = false;
            if (lowered) {
                // treelist's first write: the listing's first buffer, larger than the shell's line.
                run.on_syscall = [&](long number, const std::uint64_t* arguments) {
                    if (lowered_done || number != SYS_write || arguments[0] != 1 || arguments[2] < 4096)
                        return;
                    const rlimit to{at, at};
                    lowered_done = prlimit(pid, RLIMIT_FSIZE, &to, nullptr) == 0;
                };
            }
            support::process child = support::start(run);
            ASSERT_EQ(child.error(), "");
            pid = static_cast<pid_t>(child.id());
            const support::result result = support::finish(child);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.exit_code - 128;
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(lowered_done, lowered);
            const std::string expected = (lowered ? c.lowered : c.known)(c.before, listing, at);
            const std::string written = file_text(out);
            EXPECT_TRUE(written == expected)
                << written.size() << " bytes, " << expected.size() << " expected";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Posix, FileSizeLimit, testing::ValuesIn(opened_cases),
                         [](const testing::TestParamInfo<opened_as>& param) { return param.param.what; });

// Unmounts what a test mounted, before its scratch directory goes.
struct mounted_at {
    std::string path;
    ~mounted_at()
    {
        if (!path.empty()) {
            EXPECT_EQ(umount(path.c_str()), 0) << path << ": " << std::strerror(errno);
        }
    }
};

// Standard output a file on a full disk (a tmpfs of 100 KiB, in a mount namespace of the test's own):
// the disk takes part of a record and fails; the file is cut back to the end of the last record it
// took whole, and nothing is written after it.
TEST(FullDisk, TheFileHoldsTheRecordsItTookWhole)
{
    support::scratch scratch("full");
    const std::string root = scratch.path() + "/root";
    std::string listing;
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 1600, &listing));
    const std::string disk = scratch.path() + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    std::string why;
    if (geteuid() != 0 || !private_mounts(why) || !mount_fs("tmpfs", disk, why, "size=100k"))
        GTEST_SKIP() << (geteuid() != 0 ? "not root" : why);
    mounted_at mounted{disk};
    struct statvfs space {};
    ASSERT_EQ(statvfs(disk.c_str(), &space), 0);
    const auto capacity = static_cast<std::size_t>(space.f_bavail * space.f_frsize);
    ASSERT_GT(listing.size(), capacity + 32768);
    ASSERT_NE(whole_records(listing, capacity), capacity) << "the disk fills at a record's end";

    support::options run;
    run.out = {stream_kind::file, disk + "/listing"};
    const support::result result = run_program({root}, run);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::string written = file_text(disk + "/listing");
    EXPECT_TRUE(written == listing.substr(0, whole_records(listing, capacity)))
        << written.size() << " bytes on a disk of " << capacity;
}

// The field of /proc/PID/FILE at `index` (0: the first), or "" when it cannot be read.
std::string proc_field(pid_t pid, const char* file, std::size_t index)
{
    const int fd = open(("/proc/" + std::to_string(pid) + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    std::string text = read_to_end(fd);
    close(fd);
    // The name in /proc/PID/stat is in parentheses and may hold spaces: count from after it.
    std::size_t from = text.find(") ");
    from = from == std::string::npos ? 0 : from + 2;
    for (std::size_t field = 0; field < index && from != std::string::npos; ++field)
        from = text.find(' ', from) == std::string::npos ? std::string::npos : text.find(' ', from) + 1;
    return from == std::string::npos ? "" : text.substr(from, text.find_first_of(" \n", from) - from);
}

// Waits up to ten seconds for `done`; false if it never was.
template <typename Condition>
bool wait_for(Condition done)
{
    for (int i = 0; i < 10000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A write blocked on a socket with a send timeout fails with EINTR when the writer is stopped and
// continued, with no signal handler at all (signal(7)), as a job-control shell or a debugger does
// to a pipeline. Standard output a stream socket with a small send buffer that nobody reads: the
// child blocks in write, and is stopped and continued there three times (the first stop cuts the
// write short; the later ones, on a write that has sent nothing yet, make it fail with EINTR).
// Every record still arrives, in order.
TEST(InterruptedWrites, AWriterStoppedAndContinuedWhileBlockedLosesNoRecord)
{
    support::scratch scratch("eintr");
    const std::string root = scratch.path() + "/root";
    std::string control;
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 3000, &control));

    support::options run = treelist_on(root);
    run.out.kind = support::stream_kind::socket;
    run.socket_send_buffer = 4096;
    run.socket_send_timeout = std::chrono::seconds(60);
    support::process child = support::start(run);
    ASSERT_EQ(child.error(), "");
    const auto pid = static_cast<pid_t>(child.id());
    // Asleep in write: in that call (/proc/PID/syscall) and in the state S.
    const auto blocked_in_write = [pid] {
        return proc_field(pid, "syscall", 0) == std::to_string(SYS_write) &&
               proc_field(pid, "stat", 0) == "S";
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("stop " + std::to_string(round + 1));
        ASSERT_TRUE(wait_for(blocked_in_write));
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
        ASSERT_TRUE(wait_for([pid] { return proc_field(pid, "stat", 0) == "T"; }));
        ASSERT_EQ(kill(pid, SIGCONT), 0);
        ASSERT_TRUE(wait_for([pid] { return proc_field(pid, "stat", 0) != "T"; }));
    }
    const support::result result = support::finish(child);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.out == control) << split_records(result.out).size() << " records of 3000";
}

// The processor time, in clock ticks, that the thread `tid` of `pid` has used (user and system).
long long thread_ticks(pid_t pid, pid_t tid)
{
    const std::string file = "task/" + std::to_string(tid) + "/stat";
    // utime and stime: the 14th and 15th fields, the 12th and 13th after the name.
    const std::string user = proc_field(pid, file.c_str(), 11);
    const std::string system = proc_field(pid, file.c_str(), 12);
    return user.empty() || system.empty() ? -1 : std::stoll(user) + std::stoll(system);
}

// A non-blocking pipe that is full and nobody reads: the walk's thread (the one that writes) waits
// in poll for room, asleep, and uses no processor time meanwhile, rather than trying its write
// again and again; once read, every record arrives as through a blocking pipe.
TEST(NonBlockingStdout, AFullPipeIsWaitedOnAsleepNotInALoop)
{
    support::scratch scratch("full-pipe");
    const std::string root = scratch.path() + "/root";
    std::string control;
    ASSERT_NO_FATAL_FAILURE(make_padded_files(root, 1600, &control));

    running_child child = start_treelist({root}, 4096, true);
    const pid_t pid = child.pid;
    const std::string walk = "task/" + std::to_string(pid) + "/syscall";
    const auto waiting_in_poll = [&] {
        const std::string call = proc_field(pid, walk.c_str(), 0);
#ifdef SYS_poll
        if (call == std::to_string(SYS_poll))
            return true;
#endif
        return call == std::to_string(SYS_ppoll);
    };
    EXPECT_TRUE(wait_for(waiting_in_poll)) << "the walk's thread never waits in poll";
    const long long before = thread_ticks(pid, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long after = thread_ticks(pid, pid);
    ASSERT_GE(before, 0);
    // Half a second of a loop is about 50 ticks; one may fall to the waiting itself.
    EXPECT_LE(after - before, 1) << "ticks used in half a second of a full pipe";

    const std::string out = read_to_end(child.out);
    std::string err;
    EXPECT_EQ(finish(child, err), 0);
    EXPECT_EQ(err, "");
    EXPECT_TRUE(out == control) << split_records(out).size() << " records of 1600";
}

INSTANTIATE_TEST_SUITE_P(Posix, FailingStdout,
                         testing::Values(stdout_case{"DevFull", {stream_kind::file, "/dev/full"}, true},
                                         stdout_case{"ClosedPipe", {stream_kind::closed_pipe}, false},
                                         stdout_case{"Closed", {stream_kind::absent}, true}),
                         [](const testing::TestParamInfo<stdout_case>& param) { return param.param.what; });

} // namespace
