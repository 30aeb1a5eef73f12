// The walk's growing storage on Win32: address space reserved at once and committed from its start
// as the walk goes deeper. Reserved pages cost no memory; committed ones are touched only as the
// walk writes them.
#include "fs.h"
#include "win32_calls.h"

namespace {

std::size_t page_bytes()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

bool reservable(std::size_t bytes)
{
    void* const base = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (base == nullptr)
        return false;
    VirtualFree(base, 0, MEM_RELEASE);
    return true;
}

} // namespace

std::size_t storage_room(std::size_t most)
{
    return storage_room_by(most, page_bytes(), reservable);
}

bool storage_reserve(storage_range& range, std::size_t bytes)
{
    range.usable = 0;
    range.reserved = 0;
    // Where the address space has no room this large, a smaller reservation down to 64 KiB.
    for (std::size_t size = bytes;; size /= 2) {
        range.base = static_cast<char*>(VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS));
        if (range.base != nullptr) {
            range.reserved = size;
            return true;
        }
        if (size <= 65536)
            return false;
    }
}

bool storage_extend(storage_range& range, std::size_t bytes)
{
    if (bytes > range.reserved)
        return false;
    // An ordinary tree needs one page.
    const std::size_t usable = storage_growth(range, bytes, page_bytes());
    if (commit_pages(range.base, usable) == nullptr)
        return false;
    range.usable = usable;
    return true;
}

void storage_release(storage_range& range)
{
    if (range.base != nullptr)
        VirtualFree(range.base, 0, MEM_RELEASE);
    range.base = nullptr;
    range.usable = 0;
    range.reserved = 0;
}
