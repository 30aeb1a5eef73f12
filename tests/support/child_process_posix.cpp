// Child processes through posix_spawn; pipes read with poll against the run's deadline.
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace support {

using clock = std::chrono::steady_clock;

struct process_state {
    std::string error;
    std::string command; // for the report of a run that timed out
    pid_t pid = -1;
    clock::time_point deadline;
    int in_pipe = -1;            // read end of standard input's pipe, kept to count what is left in it
    int collected[2] = {-1, -1}; // read ends of standard output's and error's pipes
    int files[3] = {-1, -1, -1}; // file streams: the open file descriptions the child shares
    bool out_first_read_only = false;
    std::vector<std::size_t> out_reads;
    std::string out;
    std::string err;
    bool reaped = false;
};

namespace {

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

std::string errno_text(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

int milliseconds_left(clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads both collected pipes until each reaches its end or the deadline passes.
void collect(process_state& s)
{
    std::string* sinks[2] = {&s.out, &s.err};
    char buffer[65536];
    for (;;) {
        pollfd fds[2] = {{s.collected[0], POLLIN, 0}, {s.collected[1], POLLIN, 0}};
        if (fds[0].fd < 0 && fds[1].fd < 0)
            return;
        const int wait_ms = milliseconds_left(s.deadline);
        if (wait_ms == 0)
            return;
        if (poll(fds, 2, wait_ms) < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
                if (i == 0)
                    s.out_reads.push_back(static_cast<std::size_t>(got));
                if (i == 0 && s.out_first_read_only)
                    close_fd(s.collected[0]);
            } else if (got == 0 || errno != EINTR) {
                close_fd(s.collected[i]);
            }
        }
    }
}

// Waits for the child until the deadline; false if it is still running then.
bool wait_until(process_state& s, int& status)
{
    for (auto pause = std::chrono::microseconds(200);;
         pause = std::min(pause * 2, std::chrono::microseconds(20000))) {
        const pid_t got = waitpid(s.pid, &status, WNOHANG);
        if (got == s.pid)
            return true;
        if (got < 0 && errno != EINTR)
            return true; // not ours to wait for any more; nothing better to report
        if (clock::now() >= s.deadline)
            return false;
        std::this_thread::sleep_for(pause);
    }
}

void kill_and_reap(process_state& s, int& status)
{
    kill(s.pid, SIGKILL);
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void release(process_state& s)
{
    close_fd(s.in_pipe);
    close_fd(s.collected[0]);
    close_fd(s.collected[1]);
    for (int& fd : s.files)
        close_fd(fd);
}

// Sets up standard stream `target` of the child in `actions`; the descriptor the child gets is
// left in `child_end` for the caller to close once the child has started.
bool add_stream(process_state& s, const options& o, int target, posix_spawn_file_actions_t& actions,
                int& child_end)
{
    const stream& st = target == 0 ? o.in : target == 1 ? o.out : o.err;
    const bool input = target == 0;
    int ends[2];
    switch (st.kind) {
    case stream_kind::absent:
        posix_spawn_file_actions_addclose(&actions, target);
        return true;
    case stream_kind::null_device:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
        return true;
    case stream_kind::pipe:
    case stream_kind::closed_pipe:
        if (pipe2(ends, O_CLOEXEC) != 0) {
            s.error = errno_text("pipe2", errno);
            return false;
        }
        if (input) {
            // The text is all there before the child starts, and the write end closed, so that a
            // child that reads sees the end of it rather than waiting.
            const ssize_t put = write(ends[1], o.input_text.data(), o.input_text.size());
            close(ends[1]);
            if (put != static_cast<ssize_t>(o.input_text.size())) {
                close(ends[0]);
                s.error = errno_text("writing standard input's pipe", errno);
                return false;
            }
            child_end = ends[0];
            s.in_pipe = fcntl(ends[0], F_DUPFD_CLOEXEC, 3);
        } else {
            child_end = ends[1];
            if (target == 1 && o.pipe_capacity > 0 &&
                fcntl(ends[0], F_SETPIPE_SZ, o.pipe_capacity) != o.pipe_capacity) {
                s.error = errno_text("cannot set the pipe's capacity", errno);
                close(ends[0]);
                close(ends[1]);
                return false;
            }
            if (st.kind == stream_kind::closed_pipe)
                close(ends[0]);
            else
                s.collected[target - 1] = ends[0];
        }
        break;
    case stream_kind::file:
    case stream_kind::read_only_file:
        child_end = open(st.path.c_str(),
                         input || st.kind == stream_kind::read_only_file
                             ? O_RDONLY | O_CLOEXEC
                             : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                         0644);
        if (child_end < 0) {
            s.error = errno_text("open " + st.path, errno);
            return false;
        }
        s.files[target] = fcntl(child_end, F_DUPFD_CLOEXEC, 3);
        break;
    }
    posix_spawn_file_actions_adddup2(&actions, child_end, target);
    return true;
}

} // namespace

process::process() = default;
process::process(std::unique_ptr<process_state> s) : state(std::move(s)) {}
process::process(process&&) noexcept = default;
process& process::operator=(process&&) noexcept = default;

process::~process()
{
    if (!state)
        return;
    if (state->pid > 0 && !state->reaped) {
        int status = 0;
        kill_and_reap(*state, status);
    }
    release(*state);
}

const std::string& process::error() const
{
    return state->error;
}

long process::id() const
{
    return state->pid;
}

int process::output() const
{
    return state->collected[0];
}

void process::close_output()
{
    close_fd(state->collected[0]);
}

process start(const options& o)
{
    auto s = std::make_unique<process_state>();
    s->deadline = clock::now() + o.time_limit;
    s->out_first_read_only = o.out_first_read_only;

    std::vector<std::string> words;
    if (!o.bare) {
        words = o.wrapper;
        words.push_back(o.program);
        words.insert(words.end(), o.arguments.begin(), o.arguments.end());
    }
    for (const auto& word : words)
        s->command += (s->command.empty() ? "" : " ") + word;
    if (words.empty())
        s->command = o.program + " (no arguments at all)";

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int child_ends[3] = {-1, -1, -1};
    bool ready = true;
    for (int target = 0; target < 3 && ready; ++target)
        ready = add_stream(*s, o, target, actions, child_ends[target]);
    if (ready && !o.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, o.cwd.c_str());

    std::vector<std::string> env_strings;
    if (!o.empty_environment) {
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (!o.env_set.count(var.substr(0, var.find('='))))
                env_strings.push_back(var);
        }
    }
    for (const auto& change : o.env_set)
        env_strings.push_back(change.first + "=" + change.second);
    std::vector<char*> env;
    for (auto& var : env_strings)
        env.push_back(&var[0]);
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    if (ready) {
        const int failed = o.wrapper.empty() || o.bare
                               ? posix_spawn(&s->pid, o.program.c_str(), &actions, nullptr, argv.data(),
                                             env.data())
                               : posix_spawnp(&s->pid, argv[0], &actions, nullptr, argv.data(), env.data());
        if (failed != 0) {
            s->pid = -1;
            s->error = errno_text("cannot start " + s->command, failed);
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    for (int& fd : child_ends)
        close_fd(fd);
    if (!s->error.empty())
        release(*s);
    return process(std::move(s));
}

result finish(process& child)
{
    process_state& s = *child.state;
    result r;
    r.error = s.error;
    if (s.pid <= 0 || s.reaped)
        return r;
    collect(s);
    int status = 0;
    if (!wait_until(s, status)) {
        r.timed_out = true;
        kill_and_reap(s, status);
    }
    s.reaped = true;
    if (r.timed_out)
        ADD_FAILURE() << "timed out: " << s.command << " still ran after its time limit and was killed";
    r.exited = WIFEXITED(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = std::move(s.out);
    r.err = std::move(s.err);
    r.out_reads = std::move(s.out_reads);
    if (s.in_pipe >= 0) {
        int left = -1;
        if (ioctl(s.in_pipe, FIONREAD, &left) == 0)
            r.in_unread = left;
    }
    long long* offsets[3] = {&r.in_offset, &r.out_offset, &r.err_offset};
    for (int i = 0; i < 3; ++i)
        if (s.files[i] >= 0)
            *offsets[i] = lseek(s.files[i], 0, SEEK_CUR);
    release(s);
    return r;
}

std::string native_path(const std::string& path)
{
    return path;
}

result spawn(const options& o)
{
    process child = start(o);
    return finish(child);
}

} // namespace support
