// Win32: one search per directory with the wide find functions along a wide path (the basic
// record, fetched in large batches; a short name only where a name needs it), each name turned
// into the code page here without best fit; link cycles are cut by the identity of the directories
// on the current walk. Helpers read ahead along wide paths of their own, with find records of their
// own, by the same read as the walk's; a link they leave to the walk.
#include "command_line_win32.h"
#include "fs.h"
#include "names_win32.h"
#include "win32_calls.h"

#include <cstddef>
#include <cstring>
#include <cwchar>

// Arguments reach the entry exactly as the run-time splits them: no wildcard expansion, whatever the
// toolchain's default. The run-time reads this flag at start-up.
extern "C" {
int _dowildcard = 0;
}

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The wide root in the long form, from the root's prefix converted back: a full path from the
// system's own reading of the prefix (relative parts, a drive's current directory), so that
// nothing but the wide names found below it is ever added to it.
bool make_wide_root(dir_shared& shared, const char* path, std::size_t length, std::size_t& wide_length)
{
    // A root as long as the command line can hold; a longer one would not fit the wide path either.
    wchar_t relative[wide_path_capacity];
    const int size = code_page_to_wide(shared.conversion.code_page, 0, path, static_cast<int>(length),
                                       relative, static_cast<int>(wide_path_capacity - 1));
    if (size <= 0)
        return false;
    relative[size] = L'\0';
    wchar_t* const wide = shared.wide;
    constexpr std::size_t scratch = 8; // room in front for "\\?\UNC"
    const DWORD room = static_cast<DWORD>(wide_path_capacity - scratch - 4);
    const DWORD full = GetFullPathNameW(relative, room, wide + scratch, nullptr);
    if (full == 0 || full >= room)
        return false;
    wchar_t* const from = wide + scratch;
    // A device path stays one, in the long form: "\\.\" has the names below it read the Win32 way
    // (a trailing dot or space dropped) and "\\?\" names the same objects as they are.
    // "\\server\share" becomes "\\?\UNC\server\share", and "C:\dir" becomes "\\?\C:\dir".
    const bool device = from[0] == L'\\' && from[1] == L'\\' && (from[2] == L'?' || from[2] == L'.') &&
                        from[3] == L'\\';
    if (device)
        from[2] = L'?';
    const bool unc = !device && from[0] == L'\\' && from[1] == L'\\';
    const wchar_t* const long_form = device ? L"" : unc ? L"\\\\?\\UNC" : L"\\\\?\\";
    const std::size_t kept = unc ? 1 : 0;
    const std::size_t form = std::wcslen(long_form);
    wchar_t* const start = wide + scratch + kept - form;
    std::memcpy(start, long_form, form * sizeof(wchar_t));
    wide_length = form + full - kept;
    std::memmove(wide, start, (wide_length + 1) * sizeof(wchar_t));
    if (wide[wide_length - 1] != L'\\') {
        wide[wide_length++] = L'\\';
        wide[wide_length] = L'\0';
    }
    return true;
}

// Takes the identity of the directory whose wide prefix `dir` holds, once: the open follows a
// link, so a link and its target have the same identity.
const dir_identity& identity_of(dir_handle& dir)
{
    dir_identity& id = dir.identity;
    if (id.taken)
        return id;
    id.taken = true;
    id.known = false;
    wchar_t* const wide = dir.shared->wide;
    // The prefix of an upper level is a prefix of the current path: cut there for the open, and
    // mend.
    const wchar_t saved = wide[dir.wide_length];
    wide[dir.wide_length] = L'\0';
    HANDLE handle = CreateFileW(wide, 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                nullptr);
    wide[dir.wide_length] = saved;
    if (handle == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(handle, &info)) {
        id.known = true;
        id.volume = info.dwVolumeSerialNumber;
        id.index_high = info.nFileIndexHigh;
        id.index_low = info.nFileIndexLow;
    }
    CloseHandle(handle);
    return id;
}

bool same_directory(const dir_identity& a, const dir_identity& b)
{
    return a.known && b.known && a.volume == b.volume && a.index_high == b.index_high &&
           a.index_low == b.index_low;
}

// Whether `dir`, reached by a link, is the directory being listed or one above it on this walk:
// entering it would walk the same tree again, without end.
bool leads_back_up(dir_handle& dir)
{
    const dir_identity& own = identity_of(dir);
    if (!own.known)
        return false;
    for (dir_handle* upper = dir.parent; upper != nullptr; upper = upper->parent)
        if (same_directory(own, identity_of(*upper)))
            return true;
    return false;
}

// The short name of the entry being read in the directory whose wide prefix is wide[0,
// wide_length) (into `short_name`, of the find record's size), which the read itself does not ask
// for: a search for the name alone where the name is no pattern, else over the whole directory,
// taking the record whose long name is the entry's. None found: it stays empty. `also` holds the
// search's records.
void find_short_name(wchar_t* wide, std::size_t wide_length, WIN32_FIND_DATAW& also, const dir_entry& entry,
                     wchar_t* short_name)
{
    const std::size_t name = std::wcslen(entry.cFileName);
    bool pattern = false;
    for (std::size_t i = 0; i < name; ++i)
        pattern = pattern || std::wcschr(L"\\/*?<>\"", entry.cFileName[i]) != nullptr;
    if (pattern || wide_length + name + 1 > wide_path_capacity) {
        wide[wide_length] = L'*';
        wide[wide_length + 1] = L'\0';
    } else {
        std::memcpy(wide + wide_length, entry.cFileName, (name + 1) * sizeof(wchar_t));
    }
    HANDLE search = FindFirstFileExW(wide, FindExInfoStandard, &also, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        if (std::wcscmp(also.cFileName, entry.cFileName) == 0) {
            std::memcpy(short_name, also.cAlternateFileName, sizeof also.cAlternateFileName);
            break;
        }
    } while (FindNextFileW(search, &also));
    FindClose(search);
}

// Reads the directory whose wide prefix is wide[0, wide_length) whole into `sink`, with the find
// records of `buffers`; the walk's own reads and the helpers' are this one, so a read ahead yields
// the same records, repeated names marked alike. The pattern, the prefix and "*", must fit.
bool read_whole(dir_shared& buffers, const name_conversion& conversion, wchar_t* wide,
                std::size_t wide_length, entry_sink& sink)
{
    const std::size_t from = sink.end;
    wide[wide_length] = L'*';
    wide[wide_length + 1] = L'\0';
    dir_entry& entry = buffers.entry;
    HANDLE search = FindFirstFileExW(wide, FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    do {
        entry.cAlternateFileName[0] = L'\0';
        if (!name_entry(conversion, entry)) {
            // The name is not written or walked as it is: its short name may be what is.
            find_short_name(wide, wide_length, buffers.also, entry, entry.cAlternateFileName);
            (void)name_entry(conversion, entry);
        }
        const bool is_directory = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        file_stamp stamp{};
        dir_key key;
        std::size_t key_bytes = 0;
        if (is_directory)
            key_bytes = key_of(entry, key);
        else
            stamp_of(entry, stamp);
        if (!sink_add(sink, entry.name, std::strlen(entry.name), is_directory, &stamp, &key, key_bytes))
            break;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    if (!sink.refused)
        (void)mark_repeated_directories(sink, from);
    return true;
}

// The key a read kept of the subdirectory `entry`. False: none the layer made.
bool key_in(const entry_record& entry, dir_key& key)
{
    if (entry.key_bytes < offsetof(dir_key, opens) + sizeof(wchar_t) || entry.key_bytes > sizeof key)
        return false;
    std::memcpy(&key, entry_key(entry), entry.key_bytes);
    return true;
}

// Appends the wide name that opens a subdirectory, and its separator, to the prefix wide[0,
// wide_length), leaving room for a search's "*" and zero past it. False: past the system's limit.
bool append_wide_name(wchar_t* wide, std::size_t& wide_length, const dir_key& key)
{
    const std::size_t name = std::wcslen(key.opens);
    if (wide_length + name + 3 > wide_path_capacity)
        return false;
    wchar_t* const end = wide + wide_length;
    std::memcpy(end, key.opens, name * sizeof(wchar_t));
    end[name] = L'\\';
    end[name + 1] = L'\0';
    wide_length += name + 1;
    return true;
}

void start_level(dir_handle& dir, dir_shared& shared, dir_handle* parent, std::size_t length,
                 std::size_t wide_length)
{
    dir.shared = &shared;
    dir.parent = parent;
    dir.wide = shared.wide;
    dir.length = length;
    dir.wide_length = wide_length;
    dir.identity.taken = false;
    dir.identity.known = false;
}

} // namespace

void platform_start()
{
    // A root or a link on a drive that is not ready is a directory that cannot be read, never a
    // dialog waiting for a click. Flags the caller set stay.
    const UINT inherited = SetErrorMode(0);
    SetErrorMode(inherited | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length)
{
    shared.path = path;
    shared.conversion = conversion_for(GetACP());
    // A root argument the code page cannot hold reached the run-time converted by best fit: the
    // root is not the directory the caller named, and none of it is listed.
    std::size_t wide_length = 0;
    if (!command_line_root_exact(shared.conversion) || !make_wide_root(shared, path, length, wide_length))
        return false;
    start_level(dir, shared, nullptr, length, wide_length);
    // Nothing to hold open: a directory that cannot be read shows at its search.
    return true;
}

bool dir_open(dir_handle& dir, dir_handle& parent, const entry_record& entry, std::size_t length)
{
    dir_key key;
    // A name that nothing opens keeps its record and is not entered.
    if (!key_in(entry, key) || key.walk == entry_walk::not_walked)
        return false;
    dir_shared& shared = *parent.shared;
    std::size_t wide_length = parent.wide_length;
    if (!append_wide_name(shared.wide, wide_length, key))
        return false;
    start_level(dir, shared, &parent, length, wide_length);
    // Only a link can lead back up; a tree without links takes no identities at all.
    return !key.link || !leads_back_up(dir);
}

void dir_close(dir_handle&) {}

// A search gives every entry's facts as it reads: nothing is left to complete.
bool dir_read(dir_handle& dir, entry_sink& sink, ahead_followup* left)
{
    if (left != nullptr)
        *left = ahead_followup{0, 0};
    // The pattern always fits: dir_open made room for it.
    dir_shared& shared = *dir.shared;
    return read_whole(shared, shared.conversion, shared.wide, dir.wide_length, sink);
}

namespace {

// The most helpers that search at once. Part of every search is taken in turn across the process
// whatever the count: under Wine each search's open and close are calls to one server process,
// and each directory read holds one lock of the process (it moves the process's current directory
// there), so that past three helpers the extra threads only wait on one another (bench/README.md:
// 100,000 entries on 15 processors in 2.0-2.1 s with 14 helpers, 1.8 s with 3, and 1.8 s on 4
// processors). Windows takes fewer turns, and there the cap may give up some overlap on many
// processors; it never makes more processors slower than fewer.
constexpr std::size_t searches_helped_most = 3;

} // namespace

ahead_helpers dir_helpers(dir_shared&, ahead_helpers wanted)
{
    // A read ahead holds nothing open, so the window of any number of helpers can be served. None
    // past the base: each search's open and close are turns of one server process under Wine, where
    // more helpers are slower, not faster.
    return {wanted.base < searches_helped_most ? wanted.base : searches_helped_most, 0};
}

// A level's prefix is in the walk's wide path, a read ahead's in its own.
// fs.h's signature: other layers count the pins on the parent.
// cppcheck-suppress constParameter
bool dir_pin(dir_handle& parent, dir_ahead& ahead)
{
    ahead.conversion = parent.shared->conversion;
    ahead.prefix_length = parent.wide_length;
    std::memcpy(ahead.wide, parent.wide, parent.wide_length * sizeof(wchar_t));
    ahead.dir = dir_handle{};
    ahead.dir.shared = parent.shared;
    ahead.dir.wide = ahead.wide;
    ahead.dir.wide_length = parent.wide_length;
    return true;
}

void dir_unpin(dir_handle&) {}

bool dir_read_ahead(dir_ahead& ahead, dir_shared& scratch, const entry_record& entry, entry_sink& sink,
                    ahead_followup&)
{
    dir_key key;
    // A link is left to the walk, which tells whether it leads back up before it enters it.
    if (!key_in(entry, key) || key.walk == entry_walk::not_walked || key.link)
        return false;
    std::size_t& wide_length = ahead.dir.wide_length;
    wide_length = ahead.prefix_length;
    return append_wide_name(ahead.wide, wide_length, key) &&
           read_whole(scratch, ahead.conversion, ahead.wide, wide_length, sink) && !sink.refused;
}

bool dir_open_ahead(dir_handle& dir, dir_handle& parent, std::size_t length, const dir_ahead& ahead)
{
    // The read's own prefix is the parent's and the name: the name, its separator and the zero go
    // into the walk's wide path, as dir_open would put them.
    dir_shared& shared = *parent.shared;
    const std::size_t added = ahead.dir.wide_length - ahead.prefix_length;
    std::memcpy(shared.wide + parent.wide_length, ahead.wide + ahead.prefix_length, added * sizeof(wchar_t));
    shared.wide[parent.wide_length + added] = L'\0';
    start_level(dir, shared, &parent, length, parent.wide_length + added);
    return true;
}

// A search leaves no record to be completed: never called.
void dir_complete(const dir_handle&, char*, const ahead_followup&, std::size_t, std::size_t) {}

void dir_ahead_drop(dir_ahead&) {}

bool is_lead_byte(char byte)
{
    return IsDBCSLeadByte(static_cast<BYTE>(byte)) != 0;
}

void stamp_of(const WIN32_FIND_DATAW& entry, file_stamp& stamp)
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
