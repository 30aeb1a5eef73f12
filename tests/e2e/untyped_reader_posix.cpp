// Linked in front of the reader (-Wl,--wrap= getdents64, readdir and readdir64) for a second
// treelist that sees directories as a file system that gives no entry types would show them: every
// entry DT_UNKNOWN, so the layer has to find the types itself. With 64-bit file offsets the C
// library's readdir is readdir64 (glibc), so both are wrapped.
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <sys/types.h>

namespace {

template <typename Entry>
Entry* untyped(Entry* entry)
{
    if (entry != nullptr)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

} // namespace

extern "C" {

ssize_t __real_getdents64(int fd, void* buffer, std::size_t size);
dirent* __real_readdir(DIR* stream);
dirent64* __real_readdir64(DIR* stream);

ssize_t __wrap_getdents64(int fd, void* buffer, std::size_t size)
{
    const ssize_t got = __real_getdents64(fd, buffer, size);
    auto* records = static_cast<unsigned char*>(buffer);
    for (ssize_t at = 0; at < got;) {
        unsigned short length = 0;
        std::memcpy(&length, records + at + offsetof(dirent64, d_reclen), sizeof length);
        records[at + static_cast<ssize_t>(offsetof(dirent64, d_type))] = DT_UNKNOWN;
        at += length;
    }
    return got;
}

dirent* __wrap_readdir(DIR* stream)
{
    return untyped(__real_readdir(stream));
}

dirent64* __wrap_readdir64(DIR* stream)
{
    return untyped(__real_readdir64(stream));
}
}
