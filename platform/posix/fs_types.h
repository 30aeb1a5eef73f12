// POSIX: each directory is opened once, relative to its parent's descriptor, and read twice.
#pragma once

#include <climits>
#include <cstddef>

constexpr char path_separator = '/';
constexpr std::size_t path_capacity = PATH_MAX;
// Directories are read through their descriptor, not searched by pattern.
constexpr char search_suffix[] = "";

struct dir_handle {
    int fd;
    bool read_before; // the second pass has to rewind the descriptor
};

struct dir_entry {
    const char* name; // inside the pass's record buffer, valid until the pass moves on
    bool is_directory;
};

// One buffer of raw directory records. It lives on every level of the walk, so it is kept small
// enough for the deepest tree a path can describe to fit the default stack.
struct dir_pass {
    int fd;
    int used;
    int next;
    alignas(8) char records[2048];
};
