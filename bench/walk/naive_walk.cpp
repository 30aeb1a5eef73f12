// The yardstick of the walk benchmark: the same two-pass listing done the obvious way, by full
// paths. Each pass opens the directory by its path and lstats every entry by its path, and each
// record goes through printf with gmtime_r. Not part of the product; the bench presets build it.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

namespace {

void list(char* path, std::size_t length)
{
    for (int pass = 1; pass <= 2; ++pass) {
        DIR* dir = opendir(path);
        if (!dir)
            return;
        while (const dirent* entry = readdir(dir)) {
            const std::size_t name_length = std::strlen(entry->d_name);
            if (length + name_length + 2 > PATH_MAX)
                continue;
            std::memcpy(path + length, entry->d_name, name_length + 1);
            struct stat status {};
            if (lstat(path, &status) != 0) {
                path[length] = '\0';
                continue;
            }
            const bool directory = S_ISDIR(status.st_mode);
            if (pass == 1 && !directory) {
                tm t{};
                gmtime_r(&status.st_mtim.tv_sec, &t);
                std::printf("f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d\n", path,
                            static_cast<std::int32_t>(static_cast<std::uint32_t>(status.st_size)), t.tm_mday,
                            t.tm_mon + 1, t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
            } else if (pass == 2 && directory && std::strcmp(entry->d_name, ".") != 0 &&
                       std::strcmp(entry->d_name, "..") != 0) {
                path[length + name_length] = '/';
                path[length + name_length + 1] = '\0';
                std::printf("d \"%s\"\n", path);
                list(path, length + name_length + 1);
            }
            path[length] = '\0';
        }
        closedir(dir);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 0;
    char path[PATH_MAX];
    std::size_t length = std::strlen(argv[1]);
    if (length + 2 > sizeof path)
        return 0;
    std::memcpy(path, argv[1], length + 1);
    if (path[length - 1] != '/') {
        path[length++] = '/';
        path[length] = '\0';
    }
    list(path, length);
    return 0;
}
