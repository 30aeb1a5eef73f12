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

// Where a reservation this large is refused (an address space limit), a smaller one is tried, down
// to this.
constexpr std::size_t least_reservation = 65536;

std::size_t page_bytes()
{
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

} // namespace

bool storage_reserve(storage_range& range, std::size_t bytes)
{
    range.base = nullptr;
    range.usable = 0;
    range.reserved = 0;
    for (std::size_t size = bytes;; size /= 2) {
        // Under a limit, half of the largest that fits: the walk's other ranges and the C library
        // need room too.
        const std::size_t taken = size < bytes && size > least_reservation ? size / 2 : size;
        void* base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base != MAP_FAILED && taken != size) {
            (void)munmap(base, size);
            base = mmap(nullptr, taken, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        }
        if (base != MAP_FAILED) {
            range.base = static_cast<char*>(base);
            range.reserved = taken;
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
