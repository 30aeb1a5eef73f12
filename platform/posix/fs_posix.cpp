// POSIX directory enumeration: each directory is opened relative to its parent's descriptor and
// read twice with getdents64; only file records cost a stat, taken relative to the directory and
// never following a link.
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

} // namespace

void platform_start()
{
    // A closed pipe must not end the listing: the write fails and the walk goes on.
    (void)std::signal(SIGPIPE, SIG_IGN);
}

bool dir_open(dir_handle& dir, const dir_handle* parent, const char* name, const char* path)
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // The root is taken as given, links included; below it a link is never followed.
    dir.fd = parent ? open_directory(parent->fd, name, flags | O_NOFOLLOW)
                    : open_directory(AT_FDCWD, path, flags);
    dir.read_before = false;
    return dir.fd >= 0;
}

void dir_close(dir_handle& dir)
{
    close(dir.fd);
}

bool pass_first(dir_handle& dir, const char*, dir_pass& pass, dir_entry& entry)
{
    if (dir.read_before && lseek(dir.fd, 0, SEEK_SET) != 0)
        return false;
    dir.read_before = true;
    pass.fd = dir.fd;
    pass.used = 0;
    pass.next = 0;
    return pass_next(pass, entry);
}

bool pass_next(dir_pass& pass, dir_entry& entry)
{
    if (pass.next >= pass.used) {
        const ssize_t got = getdents64(pass.fd, pass.records, sizeof pass.records);
        if (got <= 0)
            return false;
        pass.used = static_cast<int>(got);
        pass.next = 0;
    }
    const char* record = pass.records + pass.next;
    pass.next += record_field<unsigned short>(record, offsetof(dirent64, d_reclen));
    const auto type = record_field<unsigned char>(record, offsetof(dirent64, d_type));
    entry.name = record + offsetof(dirent64, d_name);
    if (type == DT_UNKNOWN) {
        // The file system does not say: ask, without following a link.
        struct stat status {};
        entry.is_directory = fstatat(pass.fd, entry.name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                             S_ISDIR(status.st_mode);
    } else {
        entry.is_directory = type == DT_DIR;
    }
    return true;
}

void pass_close(dir_pass&) {}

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

void entry_stamp(const dir_handle& dir, const dir_entry& entry, file_stamp& stamp)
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
