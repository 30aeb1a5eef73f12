/*
 * Lets a test act while the program under test is still running. start_treelist hands out the read
 * end of the child's output pipe, read_exactly or read_to_end drains it, and finish closes it and
 * takes the exit status. The other helpers inspect or prepare the surroundings: open_directories
 * reads /proc, private_mounts has to succeed before mount_fs if the mounts are to stay unseen by
 * others, and the file makers stamp a fixed time.
 */
#include "child_posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

running_child start_treelist(const std::vector<std::string>& arguments, int pipe_capacity, bool nonblocking)
{
    options run;
    run.program = program_under_test();
    run.arguments = arguments;
    run.pipe_capacity = pipe_capacity;
    run.out_nonblocking = nonblocking;
    running_child child;
    child.handle = start(run);
    if (!child.handle.error().empty())
        throw std::runtime_error(child.handle.error());
    child.pid = static_cast<pid_t>(child.handle.id());
    // A borrowed copy: the handle still owns the descriptor, so close it through finish() or the
    // handle, never directly.
    child.out = child.handle.output();
    return child;
}

int finish(running_child& child, std::string& err)
{
    // Closed first, so that a child still writing finds its reader gone instead of blocking on a
    // full pipe.
    child.handle.close_output();
    child.out = -1;
    const result ended = support::finish(child.handle);
    err = ended.err;
    return ended.exit_code;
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
        const ssize_t size = readlink(link.c_str(), target, sizeof target);
        struct stat status {};
        // stat follows the link to the open object, so files and pipes drop out. readlink adds no
        // terminator, hence the explicit size.
        if (size > 0 && stat(link.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            paths.emplace_back(target, static_cast<std::size_t>(size));
    }
    closedir(dir);
    return paths;
}

bool private_mounts(std::string& why)
{
    // A new namespace inherits mount propagation; without the recursive private remount, later
    // mounts could spread back to the parent's.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("no mount namespace here: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool mount_fs(const char* type, const std::string& at, std::string& why, const char* options)
{
    if (mount(type, at.c_str(), type, 0, options) != 0) {
        why = std::string("cannot mount ") + type + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

std::string read_exactly(int fd, std::size_t count)
{
    std::string data(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = read(fd, &data[have], count - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error(std::string("read: ") + std::strerror(errno));
        // End of file: asked for 10 with 4 and 3 bytes read, the result is cut to 7.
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

void make_file_at(int at, const std::string& name)
{
    // O_EXCL makes an existing name fail the test instead of being reused.
    const int fd = openat(at, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name << ": " << std::strerror(errno);
    const timespec times[2] = {{fixed_time, 0}, {fixed_time, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
    close(fd);
}

void make_file(const std::string& path)
{
    make_file_at(AT_FDCWD, path);
}

} // namespace support
