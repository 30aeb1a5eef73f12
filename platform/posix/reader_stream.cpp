// The portable reader: the system's directory stream over the level's descriptor (fdopendir,
// readdir), with d_type where the system has it. The stream keeps its own buffer, and owns the
// descriptor from then on.
#include "reader.h"

#include <dirent.h>
#include <unistd.h>

bool reader_read(dir_handle& dir, entry_sink& sink)
{
    dir.stream = fdopendir(dir.fd);
    if (dir.stream == nullptr)
        return false;
    while (const dirent* entry = readdir(dir.stream)) {
#ifdef DT_UNKNOWN
        const unsigned char type = entry->d_type;
#else
        const unsigned char type = 0;
#endif
        if (!reader_add(dir, sink, entry->d_name, type))
            break;
    }
    return true;
}

void reader_close(dir_handle& dir)
{
    if (dir.stream != nullptr)
        closedir(dir.stream);
    else
        close(dir.fd);
    dir.stream = nullptr;
    dir.fd = -1;
}
