/*
 * Builds fixture trees on disk from a list of entries and checks a program's output against the
 * same kind of list. build_tree() makes files and directories first and sets their times in a
 * second pass; expect_listing() turns entries into records and compares them with what the run
 * printed. Setting a time or a size has one version for Windows and one for POSIX.
 */
#include "tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace support {

namespace {

std::string native(const std::string& relative)
{
    std::string out = relative;
    std::replace(out.begin(), out.end(), '/', sep);
    return out;
}

#ifdef _WIN32
// Fixtures go past MAX_PATH at the limits; the long form lifts that for the test's own calls.
std::wstring long_form(const std::string& path)
{
    // This prefix also turns off the usual clean-up of paths, so `path` has to be absolute and use
    // backslashes.
    return L"\\\\?\\" + widen(path);
}
#endif

} // namespace

civil_time time_of(const entry& e)
{
    civil_time t;
    t.year = e.year;
    t.month = e.month;
    t.day = e.day;
    t.hour = e.hour;
    t.minute = e.minute;
    t.second = e.second;
    return t;
}

std::int64_t unix_seconds(const entry& e)
{
    // Picks the overload for civil_time, so this is no recursion.
    return unix_seconds(time_of(e));
}

void build_tree(const std::string& root, const std::vector<entry>& entries)
{
    for (const entry& e : entries) {
        const fs::path path = fs::path(root) / native(e.path);
        // Missing parents are made on the way, so a child may be listed before its directory;
        // create_directory() then accepts the one that is there.
        fs::create_directories(path.parent_path());
        if (e.directory) {
            fs::create_directory(path);
        } else if (e.size <= 65536) {
            std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(e.size), 'x');
        } else {
            // Above 64 KiB no content is written: the file is made empty and then extended. It is
            // closed first because set_size() on Windows asks for exclusive access.
            std::ofstream(path, std::ios::binary).close();
            set_size(path.string(), e.size);
        }
    }
    // Times last, since creating children touches their directory.
    for (const entry& e : entries)
        set_last_write_utc((fs::path(root) / native(e.path)).string(), e);
}

#ifdef _WIN32
void set_last_write_utc(const std::string& path, const entry& e)
{
    // Without FILE_FLAG_BACKUP_SEMANTICS a directory cannot be opened this way, and directories
    // get times too.
    HANDLE file = CreateFileW(long_form(path).c_str(), FILE_WRITE_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    // FILETIME counts steps of 100 ns from 1601, which is 11644473600 seconds before the Unix
    // epoch. Second 0 becomes 116444736000000000, split into two halves of 32 bits.
    const auto ticks = static_cast<std::uint64_t>((unix_seconds(e) + 11644473600LL) * 10000000LL);
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const bool done = SetFileTime(file, nullptr, nullptr, &time) != 0;
    CloseHandle(file);
    if (!done)
        throw std::runtime_error("cannot set the time of " + path);
}

void set_size(const std::string& path, std::uint64_t size)
{
    HANDLE file = CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + path);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(size);
    // The end of the file is set where the file pointer stands, so the pointer moves first. The
    // outcome is kept until the handle is closed, so a failure does not leak it.
    const bool done = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    if (!done)
        throw std::runtime_error("cannot extend " + path);
}
#else
void set_last_write_utc(const std::string& path, const entry& e)
{
    // The first entry is the access time, left as it is; the second is the time of the last write,
    // in whole seconds.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(unix_seconds(e)), 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set the time of " + path);
}

void set_size(const std::string& path, std::uint64_t size)
{
    // truncate() lengthens a file as well; the added part reads as zeros.
    if (truncate(path.c_str(), static_cast<off_t>(size)) != 0)
        throw std::runtime_error("cannot extend " + path);
}
#endif

std::string expected_record(const std::string& prefix, const entry& e)
{
    // A directory's record ends with a separator and has neither size nor time: "a/b" after the
    // prefix "/r/" gives d "/r/a/b/" on POSIX. Nothing is put between prefix and path, so the
    // prefix brings its own separator.
    if (e.directory)
        return directory_record(prefix + native(e.path) + sep);
    return file_record(prefix + native(e.path), e.size, time_of(e));
}

std::vector<std::string> expected_records(const std::string& prefix, const std::vector<entry>& entries)
{
    std::vector<std::string> out;
    for (const entry& e : entries)
        out.push_back(expected_record(prefix, e));
    return out;
}

void expect_listing(const result& run, const std::string& prefix, const std::vector<entry>& tree)
{
    EXPECT_EQ(run.error, "");
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    std::vector<std::string> got = split_records(run.out);
    // The order is checked before sorting destroys it. The sorted comparison then finds missing,
    // extra and repeated records, whatever order the entries are listed in.
    EXPECT_EQ(order_violation(got, prefix), "");
    std::vector<std::string> want = expected_records(prefix, tree);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

} // namespace support
