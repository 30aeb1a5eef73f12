// The portable reader: the system's directory stream over the level's descriptor (fdopendir,
// readdir, rewinddir), with d_type where the system has it. The stream keeps its own buffer.
#include "reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

int reader_open(const dir_handle*, int at, const char* name, int flags, std::uint8_t& ends)
{
    ends = 0;
    return openat(at, name, flags);
}

bool reader_attach(dir_handle& dir, const dir_handle*, int fd, std::uint8_t)
{
    dir.live.stream = fdopendir(fd);
    if (dir.live.stream == nullptr) {
        close(fd);
        return false;
    }
    return true;
}

int reader_fd(const dir_handle& dir)
{
    return dirfd(dir.live.stream);
}

void reader_detach(dir_handle& dir)
{
    closedir(dir.live.stream);
}

// Asked only when a level gives its descriptor up: on some systems each telldir costs memory.
std::int64_t reader_position(const dir_handle& dir)
{
    return telldir(dir.live.stream);
}

// A position from one stream, used on a new stream of the same directory: the systems where this
// reader runs take it as the directory offset it is (the identity check has made sure it is the
// same directory).
bool reader_resume(dir_handle& dir)
{
    if (dir.resume != 0)
        seekdir(dir.live.stream, static_cast<long>(dir.resume));
    return true;
}

bool reader_rewind(dir_handle& dir)
{
    rewinddir(dir.live.stream);
    return true;
}

bool reader_next(dir_handle& dir, const char*& name, unsigned char& type)
{
    const dirent* entry = readdir(dir.live.stream);
    if (entry == nullptr)
        return false;
    name = entry->d_name;
#ifdef DT_UNKNOWN
    type = entry->d_type;
#else
    type = 0;
#endif
    return true;
}
