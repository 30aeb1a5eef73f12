// POSIX standard output: write(2) on descriptor 1, past the C library's stream, which drops what a
// non-blocking pipe cannot take at once and goes on with the next record.
#include "fs.h"

#include <cerrno>
#include <poll.h>
#include <unistd.h>

bool output_write(const char* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = write(STDOUT_FILENO, bytes, size);
        if (put > 0) {
            bytes += put;
            size -= static_cast<std::size_t>(put);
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
        return !(put < 0 && errno == EPIPE);
    }
    return true;
}
