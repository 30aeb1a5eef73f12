// The Linux reader: raw directory records from getdents64 into the walk's one arena, each level in
// a region after its parent's records, so that one read serves many entries and a level's records
// usually outlive the listing of its subdirectories.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "reader.h"

#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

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

bool reader_attach(dir_handle& dir, const dir_handle* parent, int fd)
{
    dir.live.fd = fd;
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
    return dir.resume == 0 || lseek(dir.live.fd, dir.resume, SEEK_SET) == dir.resume;
}

bool reader_rewind(dir_handle& dir)
{
    dir.live.used = 0;
    dir.live.next = 0;
    dir.state &= static_cast<std::uint8_t>(~dir_stale);
    return lseek(dir.live.fd, 0, SEEK_SET) == 0;
}

bool reader_next(dir_handle& dir, const char*& name, unsigned char& type)
{
    dir_reader& live = dir.live;
    if ((dir.state & dir_stale) != 0) {
        // A level below took the arena over this one's records: read them again from the place
        // this pass had reached (the descriptor is already there if every record was taken).
        if (live.next < live.used && lseek(live.fd, dir.resume, SEEK_SET) != dir.resume)
            return false;
        live.used = 0;
        live.next = 0;
        dir.state &= static_cast<std::uint8_t>(~dir_stale);
    }
    char* region = dir.shared->records + live.base;
    if (live.next >= live.used) {
        const ssize_t got = getdents64(live.fd, region, region_size(dir));
        if (got <= 0)
            return false;
        live.used = static_cast<std::uint16_t>(got);
        live.next = 0;
    }
    const char* record = region + live.next;
    live.next = static_cast<std::uint16_t>(
        live.next + record_field<unsigned short>(record, offsetof(dirent64, d_reclen)));
    dir.resume = record_field<std::int64_t>(record, offsetof(dirent64, d_off));
    type = record_field<unsigned char>(record, offsetof(dirent64, d_type));
    name = record + offsetof(dirent64, d_name);
    return true;
}
