// POSIX: each directory is opened once, relative to its parent's descriptor, and read with raw
// directory records into one arena that all levels share.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

constexpr char path_separator = '/';
constexpr std::size_t path_capacity = PATH_MAX;
// The shell has removed the quotes already: a trailing quote is part of the name.
constexpr bool argument_quote_dropped = false;

// The arena of raw records. Each level reads into a region of it that starts where its parent's
// last read ended, so the records a parent has not yet taken survive its child's listing. Where the
// arena runs out (a deep tree), a level starts again from the front, over the records of the levels
// above: those read their place back from the descriptor when the walk returns to them.
constexpr std::size_t arena_bytes = 65536;
constexpr std::size_t region_bytes = 16384; // the most one read asks for
constexpr std::size_t region_least = 1024;  // the least: a record of the longest name fits

struct dir_shared {
    const char* path;         // the walk's path buffer
    std::uint32_t generation; // counts the times a level started again from the arena's front
    alignas(8) char records[arena_bytes];
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent; // null for the root
    int fd;
    bool read_before;         // the second pass has to rewind the descriptor
    std::uint32_t generation; // of shared.generation when its records were read
    std::uint32_t base;       // its region of the arena
    std::uint32_t used;       // bytes of records the last read gave
    std::uint32_t next;       // offset in the region of the first record not yet taken
    std::int64_t resume;      // the directory position after the last record taken
};

struct dir_entry {
    const char* name; // inside the arena, valid until the walk's next call
    bool is_directory;
};
