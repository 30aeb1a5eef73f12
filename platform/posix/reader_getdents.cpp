// The Linux reader: raw directory records from getdents64 into the walk's one arena, each level in
// a region after its parent's records, so that one read serves many entries and a level's records
// usually outlive the listing of its subdirectories. Two reads are saved where they can be:
// - the second pass of a directory that its first pass read whole replays the records still in the
//   region instead of reading them again;
// - the read that would only find the end is left out where the last record says it is the end:
//   on a file system known to mark the end in the record's d_off with a value no entry has.
//   A short read is no proof by itself: the kernel stops filling the buffer early when a signal
//   is pending (a stop, the freezer), and some file systems (FUSE, network ones) give less per read.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "reader.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace {

// How a level's file system marks the end of a directory (dir_reader::ends).
enum : std::uint8_t {
    ends_unmarked = 0, // not known: only a read that gives nothing is the end
    // ext2/3/4: the hash-ordered reader ends on EXT4_HTREE_EOF, a position it never gives an entry
    // (a hash equal to it is moved off it); 64 bits wide for a 64-bit process, 32 for a 32-bit
    // one. The linear reader (no directory index) and the ext2 driver give byte offsets, which
    // never reach it.
    ends_ext4 = 1,
    // tmpfs from Linux 6.18 on: the offset reader ends on DIR_OFFSET_EOD (S32_MAX), one past the
    // last offset an entry can get. Older kernels end elsewhere or let entries reach that value.
    ends_tmpfs = 2,
};

// What a level's region holds (dir_reader::held).
enum : std::uint8_t {
    held_start = 1, // the records from the start of the directory: the pass's one read so far
    held_end = 2,   // the last records: the read that gave them, or the one after, found the end
};

bool marks_end(std::uint8_t ends, std::int64_t position)
{
    switch (ends) {
    case ends_ext4:
        return position == (sizeof(long) == 8 ? INT64_MAX : INT32_MAX);
    case ends_tmpfs:
        return position == INT32_MAX;
    default:
        return false;
    }
}

bool kernel_at_least(long major, long minor)
{
    utsname about{};
    if (uname(&about) != 0)
        return false;
    char* rest = nullptr;
    const long got_major = std::strtol(about.release, &rest, 10);
    const long got_minor = *rest == '.' ? std::strtol(rest + 1, nullptr, 10) : 0;
    return got_major > major || (got_major == major && got_minor >= minor);
}

// Asked where a walk enters a file system: at the root and where it crosses a mount point.
std::uint8_t end_marking(int fd)
{
    struct statfs about {};
    if (fstatfs(fd, &about) != 0)
        return ends_unmarked;
    if (about.f_type == EXT4_SUPER_MAGIC)
        return ends_ext4;
    if (about.f_type == TMPFS_MAGIC && kernel_at_least(6, 18))
        return ends_tmpfs;
    return ends_unmarked;
}

// A subdirectory on its parent's file system, or -1 with errno EXDEV where it is a mount point
// (bind mounts included), or another errno where openat2 is not to be had.
int open_within(int at, const char* name, int flags)
{
    open_how how{};
    how.flags = static_cast<unsigned int>(flags);
    how.resolve = RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, at, name, &how, sizeof how));
}

// Copies one field out of a raw record; records are packed, so no field is read in place.
template <typename T>
T record_field(const char* record, std::size_t offset)
{
    T value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Where a level's region starts: after its parent's records, or at the front when too little is
// left there. Starting at the front overwrites what the levels above hold: they are marked stale
// and read their place again when the walk comes back to them.
void place_region(dir_handle& dir, const dir_handle* parent)
{
    std::size_t base = 0;
    if (parent != nullptr)
        base = parent->live.base + ((parent->state & dir_stale) != 0 ? 0u : parent->live.used);
    if (arena_bytes - base < region_least) {
        base = 0;
        for (dir_handle* above = dir.parent; above != nullptr; above = above->parent)
            above->state |= dir_stale;
    }
    dir.live.base = static_cast<std::uint16_t>(base);
    dir.live.used = 0;
    dir.live.next = 0;
}

unsigned region_size(const dir_handle& dir)
{
    const std::size_t left = arena_bytes - dir.live.base;
    return static_cast<unsigned>(left < region_bytes ? left : region_bytes);
}

} // namespace

int reader_open(const dir_handle* parent, int at, const char* name, int flags, std::uint8_t& ends)
{
    // Below the root a level is on its parent's file system unless openat2 says it has crossed a
    // mount point: so the file system is asked once where the walk enters it, not at every level.
    bool entered = parent == nullptr;
    if (!entered && !parent->shared->plain_open) {
        const int fd = open_within(at, name, flags);
        if (fd >= 0) {
            ends = parent->live.ends;
            return fd;
        }
        if (errno == EXDEV) {
            entered = true;
        } else if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG) {
            // No openat2 (an old kernel, a filter): plain opens from here on, and with no way to
            // tell a mount point, no end marks trusted below the root.
            parent->shared->plain_open = true;
        } else {
            return -1;
        }
    }
    const int fd = openat(at, name, flags);
    ends = fd >= 0 && entered ? end_marking(fd) : std::uint8_t{ends_unmarked};
    return fd;
}

bool reader_attach(dir_handle& dir, const dir_handle* parent, int fd, std::uint8_t ends)
{
    if (parent == nullptr)
        dir.shared->plain_open = false;
    dir.live.fd = fd;
    dir.live.ends = ends;
    // A new level's first read starts at the directory's start; a level taken back goes on from
    // its place (reader_resume).
    dir.live.held = held_start;
    place_region(dir, parent);
    return true;
}

int reader_fd(const dir_handle& dir)
{
    return dir.live.fd;
}

void reader_detach(dir_handle& dir)
{
    close(dir.live.fd);
}

std::int64_t reader_position(const dir_handle& dir)
{
    return dir.resume;
}

bool reader_resume(dir_handle& dir)
{
    dir.live.held = 0;
    return dir.resume == 0 || lseek(dir.live.fd, dir.resume, SEEK_SET) == dir.resume;
}

bool reader_rewind(dir_handle& dir)
{
    dir_reader& live = dir.live;
    if ((dir.state & dir_stale) == 0 && live.held == (held_start | held_end)) {
        // The region holds the directory whole, as the last pass read it: replay it. The
        // descriptor stays at the end, where a level below that takes the region over finds it.
        live.next = 0;
        return true;
    }
    live.used = 0;
    live.next = 0;
    live.held = held_start;
    dir.state &= static_cast<std::uint8_t>(~dir_stale);
    return lseek(live.fd, 0, SEEK_SET) == 0;
}

bool reader_next(dir_handle& dir, const char*& name, unsigned char& type)
{
    dir_reader& live = dir.live;
    if ((dir.state & dir_stale) != 0) {
        // A level below took the arena over this one's records (read or being replayed): read
        // them again from the place this pass had reached (the descriptor is already there if
        // every record was taken, at the end if those were the last).
        if (live.next < live.used) {
            if (lseek(live.fd, dir.resume, SEEK_SET) != dir.resume)
                return false;
            live.held = 0;
        }
        live.held &= static_cast<std::uint8_t>(~held_start);
        live.used = 0;
        live.next = 0;
        dir.state &= static_cast<std::uint8_t>(~dir_stale);
    }
    char* region = dir.shared->records + live.base;
    if (live.next >= live.used) {
        if ((live.held & held_end) != 0)
            return false;
        const ssize_t got = getdents64(live.fd, region, region_size(dir));
        if (got <= 0) {
            if (got == 0)
                live.held |= held_end; // the region keeps the last records read
            return false;
        }
        if (live.used != 0)
            live.held &= static_cast<std::uint8_t>(~held_start);
        live.used = static_cast<std::uint16_t>(got);
        live.next = 0;
    }
    const char* record = region + live.next;
    live.next = static_cast<std::uint16_t>(
        live.next + record_field<unsigned short>(record, offsetof(dirent64, d_reclen)));
    dir.resume = record_field<std::int64_t>(record, offsetof(dirent64, d_off));
    if (live.next >= live.used && marks_end(live.ends, dir.resume))
        live.held |= held_end;
    type = record_field<unsigned char>(record, offsetof(dirent64, d_type));
    name = record + offsetof(dirent64, d_name);
    return true;
}
