// Win32: a thin pass-through to the find functions and FileTimeToSystemTime.
#include "fs.h"

#include <cerrno>
#include <cstring>

// Arguments reach the entry exactly as the run-time splits them: no wildcard expansion, whatever the
// toolchain's default. The run-time reads this flag at start-up.
extern "C" {
int _dowildcard = 0;
}

void platform_start() {}

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length)
{
    shared.path = path;
    dir.shared = &shared;
    dir.parent = nullptr;
    dir.length = length;
    // Nothing to hold open between passes: a directory that cannot be read shows at its search.
    return true;
}

bool dir_open(dir_handle& dir, dir_handle& parent, const dir_entry&, std::size_t length)
{
    dir.shared = parent.shared;
    dir.parent = &parent;
    dir.length = length;
    return true;
}

void dir_close(dir_handle&) {}

bool pass_start(dir_handle& dir)
{
    // The search pattern is the prefix and "*.*"; one that does not fit MAX_PATH is a directory
    // that cannot be read.
    static constexpr char suffix[] = "*.*";
    char pattern[MAX_PATH];
    if (dir.length + sizeof suffix > sizeof pattern)
        return false;
    std::memcpy(pattern, dir.shared->path, dir.length);
    std::memcpy(pattern + dir.length, suffix, sizeof suffix);
    dir.search = FindFirstFileA(pattern, &dir.shared->first);
    dir.first_pending = true;
    return dir.search != INVALID_HANDLE_VALUE;
}

bool pass_next(dir_handle& dir, dir_entry& entry)
{
    if (dir.first_pending) {
        dir.first_pending = false;
        entry = dir.shared->first;
        return true;
    }
    return FindNextFileA(dir.search, &entry) != 0;
}

void pass_end(dir_handle& dir)
{
    FindClose(dir.search);
}

bool is_lead_byte(char byte)
{
    return IsDBCSLeadByte(static_cast<BYTE>(byte)) != 0;
}

bool entry_is_directory(const dir_entry& entry)
{
    return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

const char* entry_name(const dir_entry& entry)
{
    return entry.cFileName;
}

void entry_stamp(dir_handle&, const dir_entry& entry, file_stamp& stamp)
{
    stamp.size_low = entry.nFileSizeLow;
    SYSTEMTIME time;
    if (FileTimeToSystemTime(&entry.ftLastWriteTime, &time)) {
        stamp.year = time.wYear;
        stamp.month = time.wMonth;
        stamp.day = time.wDay;
        stamp.hour = time.wHour;
        stamp.minute = time.wMinute;
        stamp.second = time.wSecond;
    } else {
        // Past what the platform can convert: the record keeps the file, with every field zero.
        stamp.year = stamp.month = stamp.day = stamp.hour = stamp.minute = stamp.second = 0;
    }
}

bool output_reader_gone()
{
    // The run-time reports a write to a pipe whose reader has closed it as EPIPE.
    return errno == EPIPE;
}
