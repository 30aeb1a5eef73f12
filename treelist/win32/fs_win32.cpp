// Win32: a thin pass-through to the ANSI find functions and FileTimeToSystemTime.
#include "fs.h"

// Arguments reach the entry exactly as the run-time splits them: no wildcard expansion, whatever the
// toolchain's default. The run-time reads this flag at start-up.
extern "C" {
int _dowildcard = 0;
}

void platform_start() {}

bool dir_open(dir_handle&, const dir_handle*, const char*, const char*)
{
    return true;
}

void dir_close(dir_handle&) {}

bool pass_first(dir_handle&, const char* pattern, dir_pass& pass, dir_entry& entry)
{
    pass.search = FindFirstFileA(pattern, &entry);
    return pass.search != INVALID_HANDLE_VALUE;
}

bool pass_next(dir_pass& pass, dir_entry& entry)
{
    return FindNextFileA(pass.search, &entry) != 0;
}

void pass_close(dir_pass& pass)
{
    FindClose(pass.search);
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

void entry_stamp(const dir_handle&, const dir_entry& entry, file_stamp& stamp)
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
