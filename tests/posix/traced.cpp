/*
 * Runs a program under resource limits with its output caught in temporary files, and can stop it
 * at its openat and openat2 calls to hand the path to a callback. run_limited() prepares arguments
 * and environment, forks, and either just waits or, when a callback is given, drives the child
 * with ptrace from stop to stop until it ends. The callback runs while the child is held before
 * the open takes place, so it can change the tree or call open_directories() on it.
 */
#include "traced.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace posix_test {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The zero-terminated string at `address` in the child.
std::string read_child_string(pid_t child, unsigned long long address)
{
    // Each read starts after the bytes already kept: a 300-byte string takes 256 from the first
    // chunk and 44 from the second, where the zero stands. A failed read returns what was
    // gathered.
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

int exit_status(int wait_status)
{
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

} // namespace

run_result run_limited(const std::vector<std::string>& arguments, const limited_options& options)
{
    char out_name[] = "/tmp/treelist-out-XXXXXX";
    char err_name[] = "/tmp/treelist-err-XXXXXX";
    // Files do not fill up and block the child as an unread pipe would, so the parent can leave
    // the output until the child has ended.
    const int out = mkstemp(out_name);
    const int err = mkstemp(err_name);
    if (out < 0 || err < 0)
        fail("mkstemp");
    std::vector<std::string> words{options.program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const bool traced = static_cast<bool>(options.on_openat);
    // The leak checker of a sanitized build cannot run under ptrace: a traced child goes without.
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable)
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*variable);
    // An inherited value is kept and extended: `a=1` becomes `a=1:detect_leaks=0` for a traced
    // child.
    const char* asan = std::getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                          (traced ? "detect_leaks=0" : ""));
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(&variable[0]);
    envp.push_back(nullptr);

    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        // Only calls that are safe after fork, up to the exec.
        // A walk that goes round in circles ends in SIGXCPU rather than holding the suite.
        const rlimit cpu{60, 60};
        setrlimit(RLIMIT_CPU, &cpu);
        for (const auto& wanted : options.limits) {
            const rlimit limit{wanted.soft, wanted.hard};
            if (setrlimit(wanted.resource, &limit) != 0)
                _exit(125);
        }
        const int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
            _exit(125);
        // A descriptor of 2 or below is now a standard stream and must stay open.
        for (int fd : {in, out, err})
            if (fd > 2)
                close(fd);
        // The child stops itself so that the parent can set the trace options before the exec.
        if (traced && (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0 || raise(SIGSTOP) != 0))
            _exit(125);
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
    close(out);
    close(err);

    int status = 0;
    if (traced) {
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            fail("waiting for the child to stop");
        // TRACESYSGOOD sets bit 0x80 in system call stops, which tells them from a plain SIGTRAP
        // (5 becomes 133). EXITKILL ends the child if the tracer goes.
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC));
        int signal_to_pass = 0;
        for (;;) {
            if (ptrace(PTRACE_SYSCALL, pid, nullptr,
                       reinterpret_cast<void*>(static_cast<long>(signal_to_pass))) != 0)
                fail("PTRACE_SYSCALL");
            // A signal is passed on once, at the next resume; left set, it would be delivered
            // again.
            signal_to_pass = 0;
            if (waitpid(pid, &status, 0) != pid)
                fail("waitpid");
            if (WIFEXITED(status) || WIFSIGNALED(status))
                break;
            const int stop = WSTOPSIG(status);
            if (stop == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info{};
                if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void*>(sizeof info), &info) <= 0)
                    fail("PTRACE_GET_SYSCALL_INFO");
                // A system call stops the child on entry and on return; reporting only the entry
                // counts it once. Both calls take the path as argument 1, after the directory
                // descriptor.
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY &&
                    (info.entry.nr == SYS_openat || info.entry.nr == SYS_openat2))
                    options.on_openat(read_child_string(pid, info.entry.args[1]), pid);
            } else if (stop != SIGTRAP && stop != SIGSTOP) {
                // Other signals must be handed back at the resume, or the child never receives
                // them.
                signal_to_pass = stop;
            }
        }
    } else if (waitpid(pid, &status, 0) != pid) {
        fail("waitpid");
    }

    run_result result;
    result.status = exit_status(status);
    result.out = slurp(out_name);
    result.err = slurp(err_name);
    unlink(out_name);
    unlink(err_name);
    return result;
}

std::vector<std::string> open_directories(pid_t child)
{
    std::vector<std::string> paths;
    const std::string fds = "/proc/" + std::to_string(child) + "/fd";
    DIR* dir = opendir(fds.c_str());
    if (dir == nullptr)
        return paths;
    while (const dirent* entry = readdir(dir)) {
        char target[PATH_MAX];
        const std::string link = fds + "/" + entry->d_name;
        // readlink adds no terminating zero, hence the explicit size below. It fails on `.` and
        // `..`, which are no links, so they drop out.
        const ssize_t size = readlink(link.c_str(), target, sizeof target);
        struct stat status {};
        if (size > 0 && stat(link.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            paths.emplace_back(target, static_cast<std::size_t>(size));
    }
    closedir(dir);
    return paths;
}

} // namespace posix_test
