// Linked in front of the reader (-Wl,--wrap=getdents64) for a treelist that sees directories as a
// file system that gives a few records per read would show them (FUSE and network file systems
// give less than was asked for before the end; the kernel itself stops early when a signal is
// pending): at most two records per read, the directory's position left after the last of them.
// On a file system the reader does not trust to mark the end (neither ext2/3/4 nor tmpfs), the
// last record of each cut read also carries the value that marks the end on ext4, as a file
// system free to choose its positions may: a walk that took it as the end there would lose
// entries.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <linux/magic.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <unistd.h>

extern "C" {

ssize_t __real_getdents64(int fd, void* buffer, std::size_t size);

ssize_t __wrap_getdents64(int fd, void* buffer, std::size_t size)
{
    const ssize_t got = __real_getdents64(fd, buffer, size);
    auto* records = static_cast<unsigned char*>(buffer);
    ssize_t kept = 0;
    for (int count = 0; kept < got && count < 2; ++count) {
        unsigned short length = 0;
        std::memcpy(&length, records + kept + offsetof(dirent64, d_reclen), sizeof length);
        kept += length;
    }
    if (kept == got)
        return got;
    unsigned char* last = records;
    for (unsigned char* at = records; at < records + kept;) {
        last = at;
        unsigned short length = 0;
        std::memcpy(&length, at + offsetof(dirent64, d_reclen), sizeof length);
        at += length;
    }
    std::int64_t position = 0;
    std::memcpy(&position, last + offsetof(dirent64, d_off), sizeof position);
    if (lseek(fd, position, SEEK_SET) != position)
        return -1;
    struct statfs about {};
    if (fstatfs(fd, &about) == 0 && about.f_type != EXT4_SUPER_MAGIC && about.f_type != TMPFS_MAGIC) {
        const std::int64_t end = INT64_MAX;
        std::memcpy(last + offsetof(dirent64, d_off), &end, sizeof end);
    }
    return kept;
}
}
