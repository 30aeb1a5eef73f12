// The floor of the walk benchmark: the system calls a listing cannot do without and nothing else.
// Per directory an openat, its reads and a close; per file one fstatat; no record is formatted and
// nothing is written. Where a read leaves more than half its buffer unused it is taken as the end
// (true of ext4 and tmpfs on a still tree, which is all a yardstick needs). The time it takes is the
// kernel's share of any walk that lists the same tree; the bench presets build it.
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct linux_dirent64 {
    ino64_t d_ino;
    off64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

constexpr std::size_t buffer_size = 64 * 1024;

// Answers the stamp sum so that the stats cannot be dropped as unused.
long long walk(int directory)
{
    long long sum = 0;
    std::vector<std::string> subdirectories;
    std::vector<char> buffer(buffer_size);
    for (;;) {
        const long got = getdents64(directory, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            if (entry->d_type == DT_DIR) {
                subdirectories.emplace_back(name);
                continue;
            }
            struct stat status;
            if (fstatat(directory, name, &status, AT_SYMLINK_NOFOLLOW) == 0)
                sum += status.st_size + status.st_mtim.tv_sec;
        }
        if (static_cast<std::size_t>(got) < buffer_size / 2)
            break;
    }
    for (const std::string& name : subdirectories) {
        const int child = openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0)
            continue;
        sum += walk(child);
        close(child);
    }
    return sum;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 0;
    const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return 0;
    return walk(root) == -1 ? 1 : 0;
}
