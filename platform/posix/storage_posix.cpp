// The walk's growing storage on POSIX: an anonymous mapping with no access, made readable and
// writable from its start as the walk goes deeper. Address space costs nothing until it is made
// usable; pages are touched only as the walk writes them.
#include "fs.h"

#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

#ifndef MAP_NORESERVE
#define MAP_NORESERVE 0
#endif

namespace {

// Where a reservation this large is refused, a smaller one is tried, down to this.
constexpr std::size_t least_reservation = 65536;

std::size_t page_bytes()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

void* map_none(std::size_t bytes)
{
    return mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
}

bool mappable(std::size_t bytes)
{
    void* const base = map_none(bytes);
    if (base == MAP_FAILED)
        return false;
    (void)munmap(base, bytes);
    return true;
}

} // namespace

std::size_t storage_room(std::size_t most)
{
    return storage_room_by(most, page_bytes(), mappable);
}

bool storage_reserve(storage_range& range, std::size_t bytes)
{
    range.base = nullptr;
    range.usable = 0;
    range.reserved = 0;
    for (std::size_t size = bytes;; size /= 2) {
        void* const base = map_none(size);
        if (base != MAP_FAILED) {
            range.base = static_cast<char*>(base);
            range.reserved = size;
            return true;
        }
        if (size <= least_reservation)
            return false;
    }
}

// An ordinary tree needs one page.
bool storage_extend(storage_range& range, std::size_t bytes)
{
    if (bytes > range.reserved)
        return false;
    const std::size_t usable = storage_growth(range, bytes, page_bytes());
    if (mprotect(range.base, usable, PROT_READ | PROT_WRITE) != 0)
        return false;
    range.usable = usable;
    return true;
}

void storage_release(storage_range& range)
{
    if (range.base != nullptr)
        (void)munmap(range.base, range.reserved);
    range.base = nullptr;
    range.usable = 0;
    range.reserved = 0;
}
