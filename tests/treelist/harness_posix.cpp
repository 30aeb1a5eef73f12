// Child processes, file times and sizes through POSIX calls.
#include "harness.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace harness {

// Drains both pipes together, since a child blocked on one full pipe would never finish the other.
// It takes over both descriptors and closes them. False means the time ran out, with what came so
// far left in `out` and `err`; a negative timeout waits without limit.
bool read_outputs(int out_fd, int err_fd, std::string& out, std::string& err, int timeout_ms)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool in_time = true;
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int wait_ms = -1;
        if (timeout_ms >= 0) {
            // Worked out anew each round, so steady output cannot stretch the limit; less than a
            // millisecond left truncates to 0 and ends the wait.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                in_time = false;
                break;
            }
            wait_ms = static_cast<int>(left.count());
        }
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come with bytes still in the pipe, so it leads to a read too.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the loop ends once both are -1.
                fds[i].fd = -1;
            }
        }
    }
    for (auto& entry : fds)
        if (entry.fd >= 0)
            close(entry.fd);
    return in_time;
}

child_result run_args(const std::string& program, const std::vector<std::string>& arguments,
                      const child_options& options)
{
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 lose close-on-exec; the pipes' own descriptors close in the child at
    // exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        const std::string var = *e;
        // A variable named in env_set is left out here and appended below, so the child does not
        // see both values.
        if (!options.env_set.count(var.substr(0, var.find('='))))
            env_strings.push_back(var);
    }
    for (const auto& change : options.env_set)
        env_strings.push_back(change.first + "=" + change.second);
    std::vector<char*> env;
    // These pointers reach into env_strings, which must not change before the spawn.
    for (auto& var : env_strings)
        env.push_back(&var[0]);
    env.push_back(nullptr);

    std::vector<std::string> arg_strings{program};
    arg_strings.insert(arg_strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& arg : arg_strings)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // While the parent holds a write end, the reads below would never see the end of that pipe.
    close(out[1]);
    close(err[1]);
    if (spawned != 0)
        throw std::runtime_error("posix_spawn failed");

    child_result result;
    // Read before waiting: a child with more output than a pipe holds cannot exit until it is
    // drained.
    read_outputs(out[0], err[0], result.out, result.err);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal gives 128 plus its number: signal 9 becomes 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void set_last_write_utc(const std::string& path, const entry& e)
{
    // The access time stays as it is; a symbolic link gets the time itself, not its target.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds(e)), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

void set_size(const std::string& path, std::uint64_t size)
{
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot extend " + path);
}

} // namespace harness
