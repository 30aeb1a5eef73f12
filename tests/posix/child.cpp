/*
 * Starts treelist with posix_spawnp, joins its standard streams to pipes or other targets, and
 * turns the way it ends into one number. run_treelist() does a whole run in one call, while
 * start_treelist() hands back a running child that the caller reads from and must pass to
 * finish(), which reaps it. Both go through spawn(), which uses up the file actions they prepared.
 * The rest makes and removes scratch directories and formats the records a listing should hold.
 */
#include "child.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace posix_test {

const char* const treelist_program = TREELIST_PROGRAM;

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A child killed by SIGKILL, signal 9, gives 137, as a shell would report it.
int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

// Starts `wrapper + program + arguments` with stdin on /dev/null, stdout as the actions say and
// stderr on `err_write`.
pid_t spawn(const std::vector<std::string>& wrapper, const std::vector<std::string>& arguments,
            posix_spawn_file_actions_t& actions, int err_write)
{
    // Actions run in the order they were added. The copies dup2 makes stay open across the exec,
    // while the O_CLOEXEC originals close.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_write, 2);

    std::vector<std::string> words = wrapper;
    words.push_back(treelist_program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv points into the strings of `words`, so `words` must not change from here until the
    // child has started.
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // posix_spawnp returns its error code instead of setting errno, which is where fail()
        // looks.
        errno = failed;
        fail("cannot start " + words[0]);
    }
    return pid;
}

} // namespace

run_result run_treelist(const std::vector<std::string>& arguments, const run_options& options)
{
    int err[2];
    if (pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    switch (options.out) {
    case stdout_kind::pipe:
    case stdout_kind::closed_pipe:
        if (pipe2(out, O_CLOEXEC) != 0)
            fail("pipe");
        if (options.out == stdout_kind::closed_pipe) {
            // With no reader left, the child's writes raise SIGPIPE or fail with EPIPE.
            close(out[0]);
            out[0] = -1;
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        break;
    case stdout_kind::dev_full:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    case stdout_kind::closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    }
    const pid_t pid = spawn(options.wrapper, arguments, actions, err[1]);
    // The parent's copies of the write ends must go before it reads: while one is open, that pipe
    // never reaches its end.
    close(err[1]);
    if (out[1] >= 0)
        close(out[1]);

    run_result result;
    result.timed_out = !harness::read_outputs(out[0], err[0], result.out, result.err,
                                              options.timeout_seconds * 1000);
    if (result.timed_out)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = exit_status(status);
    return result;
}

running_child start_treelist(const std::vector<std::string>& arguments, int pipe_capacity)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        fail("pipe");
    // The kernel may round the capacity up and returns what it set; any difference counts as a
    // failure. With 4096-byte pages 4096 passes, while 5000 becomes 8192 and throws.
    if (fcntl(out[0], F_SETPIPE_SZ, pipe_capacity) != pipe_capacity)
        fail("cannot set the pipe's capacity");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    running_child child;
    child.pid = spawn({}, arguments, actions, err[1]);
    close(out[1]);
    close(err[1]);
    child.out = out[0];
    child.err = err[0];
    return child;
}

int finish(running_child& child, std::string& err)
{
    // Closing this first frees a child blocked on a full stdout pipe: its write ends in SIGPIPE or
    // EPIPE, so stderr can reach its end.
    close(child.out);
    err = read_to_end(child.err);
    close(child.err);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return exit_status(status);
}

std::string read_exactly(int fd, std::size_t count)
{
    std::string data(count, '\0');
    std::size_t have = 0;
    // A pipe may return less than asked: if 10 bytes are wanted and 4 come, the next pass asks for
    // 6 at offset 4.
    while (have < count) {
        const ssize_t got = read(fd, &data[have], count - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            fail("read");
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    data.resize(have);
    return data;
}

std::string read_to_end(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return data;
        data.append(buffer, static_cast<std::size_t>(got));
    }
}

scratch_dir::scratch_dir(const std::string& tag)
{
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/treelist-" + tag + "-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        fail("mkdtemp " + pattern);
    path_ = pattern;
}

scratch_dir::~scratch_dir()
{
    try {
        remove_tree_at(AT_FDCWD, path_.c_str());
    } catch (const std::exception&) {
        // Leaving a stray directory behind must not turn into a crash.
    }
}

void remove_tree_at(int at, const char* name)
{
    struct stat status {};
    // A name that is not there needs no work. Links are not followed: a symbolic link to a
    // directory is unlinked and its target stays.
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(at, name, 0);
        return;
    }
    if ((status.st_mode & 0700) != 0700)
        fchmodat(at, name, 0700, 0);
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open for removal: ") + name);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        fail("fdopendir");
    }
    // Collect first: removing while reading may make readdir skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    // The children's names are resolved against `fd`, so it stays open meanwhile, and each level
    // of nesting holds one descriptor.
    for (const auto& child : names)
        remove_tree_at(fd, child.c_str());
    closedir(dir);
    unlinkat(at, name, AT_REMOVEDIR);
}

std::string file_record(const std::string& path, long long size, long long seconds)
{
    const time_t time = static_cast<time_t>(seconds);
    tm fields{};
    if (!gmtime_r(&time, &fields))
        throw std::runtime_error("gmtime_r cannot express " + std::to_string(seconds));
    // The record shows the low 32 bits of the size as a signed number: 3000000000 is written as
    // -1294967296 and 4294967301 as 5.
    const auto low = static_cast<std::uint32_t>(static_cast<unsigned long long>(size));
    char tail[96];
    std::snprintf(tail, sizeof tail, "\" %d  %02d/%02d/%d %02d:%02d:%02d\n", static_cast<std::int32_t>(low),
                  fields.tm_mday, fields.tm_mon + 1, fields.tm_year + 1900, fields.tm_hour, fields.tm_min,
                  fields.tm_sec);
    return "f \"" + path + tail;
}

std::string directory_record(const std::string& path)
{
    return "d \"" + path + "\"\n";
}

} // namespace posix_test
