// Child processes through fork and execve, so that the child can take resource limits and ptrace
// before it starts; pipes read with poll against the run's deadline, and a traced child stepped
// from one openat to the next while a thread collects its pipes.
#include "child_process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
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
    std::size_t output_cap = 0;
    bool over_cap = false;
    std::function<void(const std::string&, long)> on_openat; // set, or the next: the child is traced
    std::function<void(long, const std::uint64_t*)> on_syscall;
    std::function<void(long, long long, long)> on_syscall_exit;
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

// How often the files a child writes are looked at while it runs.
constexpr int file_check_ms = 20;

bool writes_files(const process_state& s)
{
    return s.files[1] >= 0 || s.files[2] >= 0;
}

// Whether a file the child writes has passed the cap. The child's file-size limit stops the file
// within a margin past it, whatever the child does about that limit's signal (treelist ignores it
// and writes on, whole records only, so the margin is larger than a record), so the size alone
// tells.
constexpr std::size_t file_cap_margin = std::size_t{1} << 20;

bool file_over_cap(const process_state& s)
{
    for (const int fd : {s.files[1], s.files[2]}) {
        struct stat status {};
        if (fd >= 0 && fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(s.output_cap))
            return true;
    }
    return false;
}

// Ends a child whose file has passed the cap.
void end_if_file_over_cap(process_state& s)
{
    if (!s.over_cap && file_over_cap(s)) {
        s.over_cap = true;
        kill(s.pid, SIGKILL);
    }
}

// Reads both collected pipes until each reaches its end or the deadline passes. A stream past the
// cap is cut off and the child killed: nothing more is kept of it. A file stream is looked at
// meanwhile, and past the cap ends the child too.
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
        end_if_file_over_cap(s);
        if (poll(fds, 2, writes_files(s) ? std::min(wait_ms, file_check_ms) : wait_ms) < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                const std::size_t room = s.output_cap - std::min(s.output_cap, sinks[i]->size());
                sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
                if (i == 0)
                    s.out_reads.push_back(static_cast<std::size_t>(got));
                if (static_cast<std::size_t>(got) > room) {
                    s.over_cap = true;
                    kill(s.pid, SIGKILL);
                    close_fd(s.collected[i]);
                }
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
        end_if_file_over_cap(s);
        std::this_thread::sleep_for(pause);
    }
}

void kill_and_reap(process_state& s, int& status)
{
    kill(s.pid, SIGKILL);
    while (waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The zero-terminated string at `address` in the child.
std::string read_child_string(pid_t child, unsigned long long address)
{
    std::string text;
    char chunk[256];
    for (;;) {
        iovec local{chunk, sizeof chunk};
        iovec remote{reinterpret_cast<void*>(address + text.size()), sizeof chunk};
        const ssize_t got = process_vm_readv(child, &local, 1, &remote, 1, 0);
        if (got <= 0)
            return text;
        const void* end = std::memchr(chunk, '\0', static_cast<std::size_t>(got));
        if (end != nullptr)
            return text.append(chunk, static_cast<std::size_t>(static_cast<const char*>(end) - chunk));
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

// Steps a traced child from system call to system call until it ends, calling the hooks at each
// call's entry (the openat one at openat's only), while a thread collects its pipes and a watchdog
// kills it at the deadline. Returns its wait status; `timed_out` when the watchdog had to act.
int trace_to_end(process_state& s, bool& timed_out)
{
    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    bool killed = false;
    bool files_over_cap = false; // the watchdog's own: the collector sets s.over_cap meanwhile
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> held(lock);
        for (;;) {
            const auto until = std::min(s.deadline, clock::now() + std::chrono::milliseconds(file_check_ms));
            if (changed.wait_until(held, until, [&] { return ended; }))
                return;
            if (clock::now() >= s.deadline) {
                killed = true;
                kill(s.pid, SIGKILL);
                return;
            }
            if (!files_over_cap && file_over_cap(s)) {
                files_over_cap = true;
                kill(s.pid, SIGKILL);
            }
        }
    });
    std::thread collector([&] { collect(s); });
    int status = 0;
    int signal_to_pass = 0;
    std::string failure;
    // Every thread of the child is traced (each new one stops at its start): `stopped` is the one to
    // resume, none where the last event was a thread's end.
    pid_t stopped = s.pid;
    std::map<pid_t, long> calls_made; // by thread: the call it is in
    for (;;) {
        if (stopped > 0 &&
            ptrace(PTRACE_SYSCALL, stopped, nullptr,
                   reinterpret_cast<void*>(static_cast<long>(signal_to_pass))) != 0 &&
            errno != ESRCH) {
            failure = errno_text("PTRACE_SYSCALL", errno);
            kill(s.pid, SIGKILL);
        }
        signal_to_pass = 0;
        pid_t got = 0;
        while ((got = waitpid(-1, &status, __WALL)) < 0 && errno == EINTR) {
        }
        if (got < 0 || (got == s.pid && (WIFEXITED(status) || WIFSIGNALED(status))))
            break;
        stopped = got;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            stopped = 0;
            continue;
        }
        const int stop = WSTOPSIG(status);
        if (stop == (SIGTRAP | 0x80)) {
            __ptrace_syscall_info info{};
            const bool entry = ptrace(PTRACE_GET_SYSCALL_INFO, got, reinterpret_cast<void*>(sizeof info),
                                      &info) > 0 &&
                               info.op == PTRACE_SYSCALL_INFO_ENTRY && failure.empty();
            if (entry && s.on_syscall)
                s.on_syscall(static_cast<long>(info.entry.nr), info.entry.args);
            if (entry && s.on_openat && (info.entry.nr == SYS_openat || info.entry.nr == SYS_openat2))
                s.on_openat(read_child_string(got, info.entry.args[1]), got);
            // The exit stop tells no number: the entry's is kept by thread.
            if (entry)
                calls_made[got] = static_cast<long>(info.entry.nr);
            if (!entry && info.op == PTRACE_SYSCALL_INFO_EXIT && failure.empty() && s.on_syscall_exit &&
                calls_made.count(got) != 0)
                s.on_syscall_exit(calls_made[got], static_cast<long long>(info.exit.rval), got);
        } else if (stop != SIGTRAP && stop != SIGSTOP) {
            signal_to_pass = stop;
        }
    }
    {
        std::lock_guard<std::mutex> held(lock);
        ended = true;
    }
    changed.notify_one();
    watchdog.join();
    collector.join();
    s.over_cap = s.over_cap || files_over_cap;
    if (!failure.empty())
        ADD_FAILURE() << s.command << ": " << failure;
    timed_out = killed;
    return status;
}

void release(process_state& s)
{
    close_fd(s.in_pipe);
    close_fd(s.collected[0]);
    close_fd(s.collected[1]);
    for (int& fd : s.files)
        close_fd(fd);
}

// Opens standard stream `target` of the child: the descriptor it gets is left in `child_end` (-1:
// none at all, -2: the null device, opened by the child itself).
bool add_stream(process_state& s, const options& o, int target, int& child_end)
{
    const stream& st = target == 0 ? o.in : target == 1 ? o.out : o.err;
    const bool input = target == 0;
    int ends[2];
    switch (st.kind) {
    case stream_kind::absent:
        return true;
    case stream_kind::null_device:
        child_end = -2;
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
            return true;
        }
        child_end = ends[1];
        if (target == 1 && o.pipe_capacity > 0 &&
            fcntl(ends[0], F_SETPIPE_SZ, o.pipe_capacity) != o.pipe_capacity) {
            s.error = errno_text("cannot set the pipe's capacity", errno);
            close(ends[0]);
            return false;
        }
        // The file description is the child's alone: the test's end stays blocking.
        if (target == 1 && o.out_nonblocking && fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0) {
            s.error = errno_text("cannot make the pipe non-blocking", errno);
            close(ends[0]);
            return false;
        }
        if (st.kind == stream_kind::closed_pipe)
            close(ends[0]);
        else
            s.collected[target - 1] = ends[0];
        return true;
    case stream_kind::socket: {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            s.error = errno_text("socketpair", errno);
            return false;
        }
        const auto timeout_us = std::chrono::duration_cast<std::chrono::microseconds>(o.socket_send_timeout)
                                    .count();
        const timeval timeout{static_cast<time_t>(timeout_us / 1000000),
                              static_cast<suseconds_t>(timeout_us % 1000000)};
        if ((o.socket_send_buffer > 0 && setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &o.socket_send_buffer,
                                                    sizeof o.socket_send_buffer) != 0) ||
            setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
            s.error = errno_text("cannot set the socket's options", errno);
            close(ends[0]);
            close(ends[1]);
            return false;
        }
        child_end = ends[1];
        s.collected[target - 1] = ends[0];
        return true;
    }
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
        return true;
    }
    return true;
}

// `word` as execve takes it: a name without a slash is looked up on PATH, as a shell does.
std::string program_path(const std::string& word)
{
    if (word.find('/') != std::string::npos)
        return word;
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (std::size_t from = 0; from <= dirs.size();) {
        std::size_t to = dirs.find(':', from);
        if (to == std::string::npos)
            to = dirs.size();
        const std::string candidate = (to == from ? "." : dirs.substr(from, to - from)) + "/" + word;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = to + 1;
    }
    return word;
}

// The child's side, between fork and execve: only calls that are safe there. Its standard streams,
// working directory, limits and trace; false with errno set where one cannot be had.
bool prepare_child(const int (&ends)[3], const std::string& cwd, const std::vector<options::limit>& limits,
                   bool traced)
{
    int moved[3] = {-1, -1, -1};
    for (int target = 0; target < 3; ++target) {
        if (ends[target] == -2)
            moved[target] = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        else if (ends[target] >= 0)
            moved[target] = fcntl(ends[target], F_DUPFD, 10);
        if (ends[target] != -1 && moved[target] < 0)
            return false;
    }
    for (int target = 0; target < 3; ++target) {
        if (moved[target] < 0)
            close(target);
        else if (dup2(moved[target], target) < 0)
            return false;
    }
    for (int fd : moved)
        if (fd >= 0)
            close(fd);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0)
        return false;
    for (const auto& wanted : limits) {
        const rlimit limit{static_cast<rlim_t>(wanted.soft), static_cast<rlim_t>(wanted.hard)};
        if (setrlimit(wanted.resource, &limit) != 0)
            return false;
    }
    // Traced: the execve stops the child with SIGTRAP, and the tracer takes it from there.
    return !traced || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0;
}

// Starts the program in the child; what went wrong is sent back through `report` as an errno value
// (an execve that works closes it unwritten).
[[noreturn]] void become_child(const int (&ends)[3], const std::string& cwd,
                               const std::vector<options::limit>& limits, bool traced, const char* program,
                               char* const* argv, char* const* envp, int report)
{
    if (prepare_child(ends, cwd, limits, traced))
        execve(program, argv, envp);
    const int error = errno;
    (void)!write(report, &error, sizeof error);
    _exit(127);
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
    s->output_cap = o.output_cap;
    s->on_openat = o.on_openat;
    s->on_syscall = o.on_syscall;
    s->on_syscall_exit = o.on_syscall_exit;
    const bool traced = o.on_openat || o.on_syscall || o.on_syscall_exit;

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
    const std::string program = o.wrapper.empty() || o.bare ? o.program : program_path(o.wrapper[0]);

    std::map<std::string, std::string> changes = o.env_set;
    // The leak checker of a sanitized build cannot run under ptrace, so a traced child goes without.
    if (traced && !changes.count("ASAN_OPTIONS")) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        changes["ASAN_OPTIONS"] = (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0";
    }
    std::vector<std::string> env_strings;
    if (!o.empty_environment) {
        for (char** e = environ; *e; ++e) {
            const std::string var = *e;
            if (!changes.count(var.substr(0, var.find('='))))
                env_strings.push_back(var);
        }
    }
    for (const auto& change : changes)
        env_strings.push_back(change.first + "=" + change.second);
    std::vector<char*> env;
    for (auto& var : env_strings)
        env.push_back(&var[0]);
    env.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    std::vector<options::limit> limits = o.limits;
    if (std::none_of(limits.begin(), limits.end(),
                     [](const options::limit& l) { return l.resource == RLIMIT_FSIZE; }))
        limits.push_back({RLIMIT_FSIZE, o.output_cap + file_cap_margin,
                          o.output_cap + file_cap_margin}); // see file_over_cap

    int child_ends[3] = {-1, -1, -1};
    bool ready = true;
    for (int target = 0; target < 3 && ready; ++target)
        ready = add_stream(*s, o, target, child_ends[target]);
    int report[2] = {-1, -1};
    if (ready && pipe2(report, O_CLOEXEC) != 0) {
        s->error = errno_text("pipe2", errno);
        ready = false;
    }
    if (ready) {
        s->pid = fork();
        if (s->pid == 0)
            become_child(child_ends, o.cwd, limits, traced, program.c_str(), argv.data(), env.data(),
                         report[1]);
        if (s->pid < 0)
            s->error = errno_text("fork", errno);
        close_fd(report[1]);
    }
    for (int& fd : child_ends)
        if (fd >= 0)
            close(fd);
    if (s->pid > 0) {
        int error = 0;
        ssize_t got = 0;
        while ((got = read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
        }
        if (got == sizeof error) {
            int status = 0;
            while (waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
            }
            s->pid = -1;
            s->error = errno_text("cannot start " + s->command, error);
        } else if (traced) {
            // The child stops at its execve; from here on it stops at each system call too.
            int status = 0;
            if (waitpid(s->pid, &status, 0) != s->pid || !WIFSTOPPED(status) ||
                ptrace(PTRACE_SETOPTIONS, s->pid, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL |
                                               PTRACE_O_TRACECLONE)) != 0) {
                s->error = errno_text("cannot trace " + s->command, errno);
                kill_and_reap(*s, status);
                s->pid = -1;
            }
        }
    }
    close_fd(report[0]);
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
    int status = 0;
    if (s.on_openat || s.on_syscall || s.on_syscall_exit) {
        status = trace_to_end(s, r.timed_out);
    } else {
        collect(s);
        if (!wait_until(s, status)) {
            r.timed_out = true;
            kill_and_reap(s, status);
        }
    }
    s.reaped = true;
    if (r.timed_out)
        ADD_FAILURE() << "timed out: " << s.command << " still ran after its time limit and was killed";
    r.over_cap = s.over_cap || file_over_cap(s);
    if (r.over_cap)
        ADD_FAILURE() << s.command << " wrote more than its cap of " << s.output_cap
                      << " bytes and was ended";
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
