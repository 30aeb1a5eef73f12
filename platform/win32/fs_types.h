// Win32: each pass is a search of its own with the find functions; the entry is the platform's record.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

constexpr char path_separator = '\\';
constexpr std::size_t path_capacity = MAX_PATH;
// A root typed in double quotes and ending in a backslash reaches the entry with a trailing quote
// (the run-time takes the backslash and the quote together): the quote is dropped.
constexpr bool argument_quote_dropped = true;

using dir_entry = WIN32_FIND_DATAA;

struct dir_shared {
    const char* path;       // the walk's path buffer
    WIN32_FIND_DATAA first; // a pass's first entry, from its start to the first pass_next
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent; // null for the root
    std::size_t length; // of its prefix in the path buffer
    HANDLE search;
    bool first_pending;
};
