// POSIX standard output: write(2) on descriptor 1, past the C library's stream, which drops what a
// non-blocking pipe cannot take at once and goes on with the next record.
#include "fs.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

void output_open(output_file& file)
{
    file.room = UINT64_MAX;
    file.start = 0;
    file.written = 0;
    file.cuttable = false;
    struct stat status {};
    const int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode) || flags < 0)
        return;
    // A file opened for appending takes each write at its end, wherever others left it: this
    // process cannot tell its own bytes there, and the limit is reckoned from the end as it is now.
    const bool appending = (flags & O_APPEND) != 0;
    const off_t position = appending ? status.st_size : lseek(STDOUT_FILENO, 0, SEEK_CUR);
    if (position < 0)
        return;
    file.start = static_cast<std::uint64_t>(position);
    file.cuttable = !appending;
    // A file-size limit (`ulimit -f`): a write past it takes what fits and fails (EFBIG: SIGXFSZ is
    // ignored, platform_start), as at a full device.
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        file.room = limit.rlim_cur > file.start ? static_cast<std::uint64_t>(limit.rlim_cur) - file.start : 0;
}

output_status output_write(output_file& file, const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = write(STDOUT_FILENO, bytes, size);
        if (put > 0) {
            bytes += put;
            size -= static_cast<std::size_t>(put);
            file.written += static_cast<std::uint64_t>(put);
            continue;
        }
        // Not only a handler's signal: a write blocked on a socket with a send timeout fails so when
        // the process is stopped and continued.
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A non-blocking output that is full: wait until it takes more. A reader that goes
            // meanwhile shows at the next write, as EPIPE.
            pollfd output{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&output, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        // SIGPIPE is ignored (platform_start): a reader that has gone is EPIPE. Anything else
        // loses the rest of this piece.
        return put < 0 && errno == EPIPE ? output_status::reader_gone : output_status::failed;
    }
    return output_status::written;
}

bool output_cut(output_file& file, std::uint64_t keep)
{
    if (!file.cuttable || keep >= file.written)
        return false;
    // Still where this process's last write left it, and no longer: the bytes past `keep` are the
    // ones it wrote (a file written over in place keeps what lies past them).
    const auto end = static_cast<off_t>(file.start + file.written);
    struct stat status {};
    if (lseek(STDOUT_FILENO, 0, SEEK_CUR) != end || fstat(STDOUT_FILENO, &status) != 0 ||
        status.st_size != end)
        return false;
    const auto cut = static_cast<off_t>(file.start + keep);
    if (ftruncate(STDOUT_FILENO, cut) != 0)
        return false;
    file.written = keep;
    (void)lseek(STDOUT_FILENO, cut, SEEK_SET);
    return true;
}
