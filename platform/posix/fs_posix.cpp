// POSIX directory walking: each directory is opened relative to its parent's descriptor, never
// following a link below the root; only file records cost a stat, taken relative to the directory.
// The reading itself is a reader's (reader.h). Where descriptors run short, a level above gives its
// one up and opens it again, checked, when the walk comes back to it.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "calendar.h"
#include "fs.h"
#include "reader.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_DIR 4
#endif

namespace {

// The stack the walk needs, whatever the depth (its levels and path are in growing storage): the
// shared records, a record line, standard output's buffer, and room for the C library (and the
// sanitizers' run-time in a checked build) below them.
constexpr std::size_t walk_stack_bytes = sizeof(dir_shared) + 2 * std::size_t{PATH_MAX} +
                                         output_buffer_bytes + std::size_t{48} * 1024;

// The stack in use so far: from the top, where the strings of the environment lie (the arguments'
// below them, the program's name and a page at most above), down to this frame.
std::size_t stack_in_use()
{
    const char here = 0;
    auto top = reinterpret_cast<std::uintptr_t>(&here);
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const auto end = reinterpret_cast<std::uintptr_t>(*variable) + std::strlen(*variable) + 1;
        top = end > top ? end : top;
    }
    return static_cast<std::size_t>(top - reinterpret_cast<std::uintptr_t>(&here)) + std::size_t{8} * 1024;
}

constexpr int root_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the root a link is never followed.
constexpr int below_root_flags = root_flags | O_NOFOLLOW;

bool holds_descriptor(const dir_handle& dir)
{
    return (dir.state & dir_given_up) == 0;
}

void keep_identity(dir_handle& dir, const struct stat& status)
{
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    dir.identity[0] = static_cast<std::uint32_t>(device ^ (device >> 32));
    dir.identity[1] = static_cast<std::uint32_t>(inode);
    dir.identity[2] = static_cast<std::uint32_t>(inode >> 32);
}

bool same_identity(const dir_handle& dir, const struct stat& status)
{
    dir_handle now{};
    keep_identity(now, status);
    return std::memcmp(now.identity, dir.identity, sizeof now.identity) == 0;
}

// Gives up the descriptor of one level above `keep` (which is being read from): the walk will not
// need it before it returns there. The levels that hold one are checkpoints on the chain from the
// root to `keep`; the one given up is the one whose neighbours are nearest together (the oldest of
// equals), so the checkpoints stay spread out and taking a level back later costs few openings
// from the nearest one above it. The root keeps its own: every reopening can start from it.
bool give_up_descriptor(const dir_handle& keep)
{
    dir_handle* best = nullptr;
    std::size_t best_gap = SIZE_MAX;
    dir_handle* candidate = nullptr; // the last holder seen, not yet weighed
    std::size_t below = 0;           // steps up from `keep` to the holder below the candidate
    std::size_t candidate_step = 0;
    std::size_t step = 0;
    for (dir_handle* above = keep.parent; above != nullptr; above = above->parent) {
        ++step;
        if (!holds_descriptor(*above))
            continue;
        if (candidate != nullptr) {
            if (step - below <= best_gap) {
                best = candidate;
                best_gap = step - below;
            }
            below = candidate_step;
        }
        candidate = above;
        candidate_step = step;
    }
    if (best == nullptr)
        return false;
    struct stat status {};
    if (fstat(reader_fd(*best), &status) != 0)
        return false;
    best->resume = reader_position(*best);
    reader_detach(*best);
    keep_identity(*best, status);
    best->state |= dir_given_up;
    return true;
}

bool lift_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// The reader's open that makes room when descriptors run short: first by lifting the soft limit to
// the hard one, then by giving up descriptors of the levels above `keep` (which holds `at`), one at
// a time.
int open_directory(const dir_handle* keep, int at, const char* name, int flags, std::uint8_t& ends)
{
    bool lifted = false;
    int fd = reader_open(keep, at, name, flags, ends);
    while (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
        if (lifted || !lift_descriptor_limit()) {
            if (keep == nullptr || !give_up_descriptor(*keep))
                return -1;
        }
        lifted = true;
        fd = reader_open(keep, at, name, flags, ends);
    }
    return fd;
}

// Opens `dir` again below `parent`, which holds its descriptor, by its name in the path buffer,
// never following a link, and takes it only if it is still the directory it was.
bool reopen_level(dir_handle& dir, const dir_handle& parent)
{
    char name[NAME_MAX + 1];
    const std::size_t from = parent.length;
    const std::size_t to = dir.length - 1u; // without the separator
    if (to <= from || to - from > NAME_MAX)
        return false;
    std::memcpy(name, dir.shared->path + from, to - from);
    name[to - from] = '\0';
    std::uint8_t ends = 0;
    const int fd = open_directory(&parent, reader_fd(parent), name, below_root_flags, ends);
    if (fd < 0)
        return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || !same_identity(dir, status)) {
        close(fd);
        return false;
    }
    if (!reader_attach(dir, &parent, fd, ends))
        return false;
    dir.state &= static_cast<std::uint8_t>(~dir_given_up);
    if (!reader_resume(dir)) {
        // Where it cannot go on from its place, it holds its descriptor but yields nothing more.
        dir.state |= dir_ended;
        return false;
    }
    return true;
}

// Takes back the descriptor of `dir`, and of every level between it and the nearest level above that
// still holds one: opened one below the other from there, so each is checked, and kept where
// descriptors allow, so that the walk back up needs few reopenings. The parent links along the
// way are turned around for the way down and put back as it goes.
bool reopen(dir_handle& dir)
{
    dir_handle* holder = dir.parent;
    while (!holds_descriptor(*holder))
        holder = holder->parent; // the root always holds one
    dir_handle* below = nullptr;
    for (dir_handle* at = &dir; at != holder;) {
        dir_handle* up = at->parent;
        at->parent = below;
        below = at;
        at = up;
    }
    bool opened = true;
    dir_handle* up = holder;
    for (dir_handle* at = below; at != nullptr;) {
        dir_handle* down = at->parent;
        at->parent = up;
        if (opened && !holds_descriptor(*at))
            opened = reopen_level(*at, *up);
        up = at;
        at = down;
    }
    return opened;
}

} // namespace

void platform_start()
{
    // A closed pipe must not kill the process: the write fails and the walk ends by itself.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN); // a file-size limit: the write fails (EFBIG), a full device
    // The walk's frame is fixed and taken whole, below what is on the stack already (the
    // environment and the arguments at its top, the C library's start): lift the soft stack limit to
    // both. Where the hard limit is lower, the walk cannot run at all: list nothing rather than crash.
    // The entry calls this from a small frame, before anything large is on the stack.
    const std::size_t need = walk_stack_bytes + stack_in_use();
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= need ? need : limit.rlim_max;
        if (setrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur < need)
            std::_Exit(0);
    }
}

namespace {

// Opens `name` in `at` as the level `dir` below `parent` (null for the root).
bool open_level(dir_handle& dir, dir_shared& shared, dir_handle* parent, std::size_t length, int at,
                const char* name, int flags)
{
    dir.shared = &shared;
    dir.parent = parent;
    dir.resume = 0;
    dir.length = static_cast<std::uint32_t>(length);
    dir.state = 0;
    std::uint8_t ends = 0;
    const int fd = open_directory(parent, at, name, flags, ends);
    if (fd < 0 || !reader_attach(dir, parent, fd, ends)) {
        dir.state = dir_given_up;
        return false;
    }
    return true;
}

} // namespace

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length)
{
    shared.path = path;
    // The root is taken as given, links included.
    return open_level(dir, shared, nullptr, length, AT_FDCWD, path, root_flags);
}

bool dir_open(dir_handle& dir, dir_handle& parent, const dir_entry& entry, std::size_t length)
{
    return open_level(dir, *parent.shared, &parent, length, reader_fd(parent), entry.name, below_root_flags);
}

void dir_close(dir_handle& dir)
{
    if (holds_descriptor(dir))
        reader_detach(dir);
    dir.state = dir_given_up;
}

bool pass_start(dir_handle& dir)
{
    if (!holds_descriptor(dir))
        return false;
    if ((dir.state & dir_read_before) != 0 && !reader_rewind(dir))
        return false;
    dir.state |= dir_read_before;
    dir.resume = 0;
    return true;
}

bool pass_next(dir_handle& dir, dir_entry& entry)
{
    if (!holds_descriptor(dir) && !reopen(dir))
        return false;
    if ((dir.state & dir_ended) != 0)
        return false;
    unsigned char type = DT_UNKNOWN;
    if (!reader_next(dir, entry.name, type))
        return false;
    if (type == DT_UNKNOWN) {
        // The file system does not say: ask, without following a link.
        struct stat status {};
        entry.is_directory = fstatat(reader_fd(dir), entry.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(status.st_mode);
    } else {
        entry.is_directory = type == DT_DIR;
    }
    return true;
}

void pass_end(dir_handle&) {}

// Multi-byte encodings here (UTF-8 and the like) never use an ASCII byte inside a character.
bool is_lead_byte(char)
{
    return false;
}

bool entry_is_directory(const dir_entry& entry)
{
    return entry.is_directory;
}

const char* entry_name(const dir_entry& entry)
{
    return entry.name;
}

void entry_stamp(dir_handle& dir, const dir_entry& entry, file_stamp& stamp)
{
    struct stat status {};
    if (fstatat(reader_fd(dir), entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the directory was read: the record keeps it, with size and time zero.
        stamp.size_low = 0;
        unix_time_to_calendar(INT64_MIN, 0, stamp);
        return;
    }
    stamp.size_low = static_cast<std::uint32_t>(static_cast<unsigned long long>(status.st_size));
    unix_time_to_calendar(status.st_mtim.tv_sec, status.st_mtim.tv_nsec, stamp);
}
