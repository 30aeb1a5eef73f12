// The Linux reader: raw directory records from getdents64, a buffer at a time, until a read gives
// nothing. Nothing is kept between directories: the records go into the walk's entries at once.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "reader.h"

#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

bool reader_read(dir_handle& dir, entry_sink& sink)
{
    char* const records = dir.shared->records;
    for (bool first = true;; first = false) {
        const ssize_t got = getdents64(dir.fd, records, sizeof dir.shared->records);
        if (got <= 0)
            return got == 0 || !first;
        for (ssize_t at = 0; at < got;) {
            const auto* record = reinterpret_cast<const dirent64*>(records + at);
            if (!reader_add(dir, sink, record->d_name, record->d_type))
                return true;
            at += record->d_reclen;
        }
    }
}

void reader_close(dir_handle& dir)
{
    close(dir.fd);
    dir.fd = -1;
}
