// POSIX directory reading: each directory is opened relative to its parent's descriptor and read
// with getdents64; only file records cost a stat, taken relative to the directory and never
// following a link.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "calendar.h"
#include "fs.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every level of a deep tree holds one descriptor open; lift the soft limit to the hard one the
// first time it runs short, rather than losing the bottom of the tree.
int open_directory(int at, const char* name, int flags)
{
    int fd = openat(at, name, flags);
    if (fd < 0 && errno == EMFILE) {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &limit) == 0)
                fd = openat(at, name, flags);
        }
    }
    return fd;
}

// Copies one field out of a raw record; records are packed, so no field is read in place.
template <typename T>
T record_field(const char* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Where a directory's region of the arena starts: after its parent's records, or at the front
// when too little is left there, which the levels above see by the changed generation.
void place_region(dir_handle& dir, dir_shared& shared, const dir_handle* parent)
{
    dir.base = parent ? parent->base + parent->used : 0;
    if (arena_bytes - dir.base < region_least) {
        dir.base = 0;
        ++shared.generation;
    }
}

std::uint32_t region_size(const dir_handle& dir)
{
    const std::size_t left = arena_bytes - dir.base;
    return static_cast<std::uint32_t>(left < region_bytes ? left : region_bytes);
}

} // namespace

void platform_start()
{
    // A closed pipe must not kill the process: the write fails and the walk ends by itself.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t)
{
    shared.path = path;
    shared.generation = 0;
    dir.shared = &shared;
    dir.parent = nullptr;
    // The root is taken as given, links included.
    dir.fd = open_directory(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    dir.read_before = false;
    place_region(dir, shared, nullptr);
    return dir.fd >= 0;
}

bool dir_open(dir_handle& dir, dir_handle& parent, const dir_entry& entry, std::size_t)
{
    dir.shared = parent.shared;
    dir.parent = &parent;
    // Below the root a link is never followed.
    dir.fd = open_directory(parent.fd, entry.name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    dir.read_before = false;
    place_region(dir, *dir.shared, &parent);
    return dir.fd >= 0;
}

void dir_close(dir_handle& dir)
{
    close(dir.fd);
}

bool pass_start(dir_handle& dir)
{
    if (dir.read_before && lseek(dir.fd, 0, SEEK_SET) != 0)
        return false;
    dir.read_before = true;
    dir.generation = dir.shared->generation;
    dir.used = 0;
    dir.next = 0;
    dir.resume = 0;
    return true;
}

bool pass_next(dir_handle& dir, dir_entry& entry)
{
    dir_shared& shared = *dir.shared;
    if (dir.generation != shared.generation) {
        // A level below took the arena over this one's records: read them again from the place
        // this pass had reached.
        if (dir.next < dir.used && lseek(dir.fd, dir.resume, SEEK_SET) != dir.resume)
            return false;
        dir.generation = shared.generation;
        dir.used = 0;
        dir.next = 0;
    }
    if (dir.next >= dir.used) {
        const ssize_t got = getdents64(dir.fd, shared.records + dir.base, region_size(dir));
        if (got <= 0)
            return false;
        dir.used = static_cast<std::uint32_t>(got);
        dir.next = 0;
    }
    const char* record = shared.records + dir.base + dir.next;
    dir.next += record_field<unsigned short>(record, offsetof(dirent64, d_reclen));
    dir.resume = record_field<std::int64_t>(record, offsetof(dirent64, d_off));
    const auto type = record_field<unsigned char>(record, offsetof(dirent64, d_type));
    entry.name = record + offsetof(dirent64, d_name);
    if (type == DT_UNKNOWN) {
        // The file system does not say: ask, without following a link.
        struct stat status {};
        entry.is_directory = fstatat(dir.fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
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
    if (fstatat(dir.fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the directory was read: the record keeps it, with size and time zero.
        stamp.size_low = 0;
        unix_time_to_calendar(INT64_MIN, 0, stamp);
        return;
    }
    stamp.size_low = static_cast<std::uint32_t>(static_cast<unsigned long long>(status.st_size));
    unix_time_to_calendar(status.st_mtim.tv_sec, status.st_mtim.tv_nsec, stamp);
}

bool output_reader_gone()
{
    return errno == EPIPE;
}
