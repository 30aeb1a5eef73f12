// Win32: each directory is read by one search with the wide find functions, along a wide path kept
// beside the listing's path; each entry's name is turned into the code page as it is read.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

constexpr char path_separator = '\\';
// A root typed in double quotes and ending in a backslash reaches the entry with a trailing quote
// (the run-time takes the backslash and the quote together), and with the blanks a command prompt
// leaves before a redirect after it: the quote is dropped, and those blanks with it.
constexpr bool argument_quote_dropped = true;
// Standard output's buffer (in the entry's frame), the same for every kind of standard output. The
// records are written past the run-time's text-mode stream, so they carry their CR LF themselves.
constexpr std::size_t output_buffer_bytes = 32768;
constexpr char record_line_end[] = "\r\n";

// The wide path is in the long form ("\\?\"), whose limit is the system's own: a short name in the
// listing's path may stand for a long name, so the wide path can be far longer than MAX_PATH.
constexpr std::size_t wide_path_capacity = 32768;

// The listing's path has no limit of its own: it holds the root as the run-time hands it over (from
// a command line of at most 32767 characters) and the names of a wide path of at most 32767 units,
// each unit at most three bytes in any code page. The walk reserves that much and uses what the
// depth reached needs.
constexpr std::size_t path_capacity = 6 * wide_path_capacity;
// Each level below the root adds a name and a separator to the wide path.
constexpr std::size_t depth_capacity = wide_path_capacity / 2;
// The entries of the levels on the walk's path: address space, used as the directories need it.
constexpr std::size_t entries_capacity = std::size_t{1} << 29;

// How names are turned into the ANSI code page: flags and arguments chosen from the code page once,
// before any conversion, since code pages differ in what they take (see names_win32.h).
struct name_conversion {
    UINT code_page;
    DWORD flags;
    bool reports_default; // whether the call may be asked if it used the default character
};

// Which wide name the walk appends to reach below an entry (see names_win32.h).
enum class entry_walk : unsigned char { by_name, by_short_name, not_walked };

// The platform's record of the entry being read, with the name as the listing writes it and the
// way below it.
struct dir_entry : WIN32_FIND_DATAW {
    // Three bytes for each character hold the longest name in any code page.
    char name[3 * MAX_PATH];
    entry_walk walk;
};

constexpr std::size_t name_capacity = sizeof(dir_entry::name) - 1;

// What a read keeps of a subdirectory to open it later: the way below it, whether it is a link,
// and the wide name that opens it, zero included (only as many units as it has are kept).
struct dir_key {
    entry_walk walk;
    bool link;
    wchar_t opens[MAX_PATH];
};

struct dir_shared {
    const char* path; // the walk's path buffer
    name_conversion conversion;
    dir_entry entry;       // the entry being read
    WIN32_FIND_DATAW also; // a search for one entry's short name
    // The walk's wide path, with the same invariant as the listing's: every open level's prefix is
    // wide[0, its wide_length).
    wchar_t wide[wide_path_capacity];
};

// Which directory a level is, taken only when a link is met below it (see dir_open).
struct dir_identity {
    bool taken; // looked for (once per level)
    bool known; // and found
    DWORD volume, index_high, index_low;
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent;      // null for the root
    const wchar_t* wide;     // its wide prefix is wide[0, wide_length): the walk's, or a read ahead's own
    std::size_t length;      // of its prefix in the path buffer
    std::size_t wide_length; // of its prefix in the wide path
    dir_identity identity;
};

// A read ahead: the subdirectory's own wide path in the long form, so that a helper reads along
// nothing the walk or another helper writes. The prefix is copied from the pinned level (or the
// pinned read ahead) when pinned, the name added by the helper; the code page's conversion is the
// walk's. Its handle's prefix is that path, once read. A pin holds nothing open: a search names
// its directory by this path alone.
struct dir_ahead {
    dir_handle dir;
    name_conversion conversion;
    std::size_t prefix_length; // of the pinned parent's wide prefix
    wchar_t wide[wide_path_capacity];
};
// One read ahead holds a directory of some hundred thousand entries; a larger one the walk reads
// itself.
constexpr std::size_t ahead_entries_capacity = std::size_t{1} << 23;
// A search gives every entry's facts as it reads: a read ahead leaves nothing to complete.
constexpr std::size_t ahead_part_records = 0;
