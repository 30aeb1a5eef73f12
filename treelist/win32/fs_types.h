// Win32: the walk searches by pattern with the ANSI find functions; the entry is the platform's record.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstddef>

constexpr char path_separator = '\\';
constexpr std::size_t path_capacity = MAX_PATH;
constexpr char search_suffix[] = "*.*";

using dir_entry = WIN32_FIND_DATAA;

// Win32 has nothing to hold open between passes: each pass is a search of its own.
struct dir_handle {
    char unused;
};

struct dir_pass {
    HANDLE search;
};
