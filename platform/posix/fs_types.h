// POSIX: each directory is opened relative to its parent's descriptor and read by one of two
// readers: raw directory records (getdents64, Linux) into one arena that all levels share, or the
// portable directory stream (fdopendir and readdir), chosen by the build
// (TREELIST_PORTABLE_READER). A level holds its descriptor while it can; where descriptors run
// short it gives it up and takes it back, checked, when the walk returns to it.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#if TREELIST_PORTABLE_READER
#include <dirent.h>
#endif

constexpr char path_separator = '/';
// Nothing on the way needs the whole path (each level is opened from its parent's descriptor), so
// the path has no limit of the system's: the walk reserves this much address space and uses what
// the depth reached needs.
constexpr std::size_t path_capacity = sizeof(void*) >= 8 ? std::size_t{1} << 24 : std::size_t{1} << 22;
constexpr std::size_t name_capacity = NAME_MAX;
// Each level below the root adds a name and a separator to the path.
constexpr std::size_t depth_capacity = path_capacity / 2;
// The shell has removed the quotes already: a trailing quote is part of the name.
constexpr bool argument_quote_dropped = false;
// Standard output's buffer (in the entry's frame): large writes for wide directories, within the stack.
constexpr std::size_t output_buffer_bytes = 32768;
constexpr char record_line_end[] = "\n";

static_assert(path_capacity <= UINT32_MAX, "prefix lengths are kept in 32 bits");

#if TREELIST_PORTABLE_READER

// One of two definitions, chosen for the whole build by TREELIST_PORTABLE_READER.
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct dir_shared {
    const char* path; // the walk's path buffer
};

// The stream of a level that holds its descriptor (the stream owns it).
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct dir_reader {
    DIR* stream;
};

#else

// The arena of raw records. Each level reads into a region of it that starts where its parent's
// last read ended, so the records a parent has not yet taken survive its child's listing. Where the
// arena runs out (a deep tree), a level starts again from the front, over the records of the levels
// above: those are marked stale and read their place back when the walk returns to them. A level
// that one read gave whole keeps its records there for its second pass, unless they went stale.
constexpr std::size_t arena_bytes = 32768;
constexpr std::size_t region_bytes = 16384; // the most one read asks for
constexpr std::size_t region_least = 1024;  // the least: a record of the longest name fits

// One of two definitions, chosen for the whole build by TREELIST_PORTABLE_READER.
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct dir_shared {
    const char* path; // the walk's path buffer
    bool plain_open;  // openat2 is not to be had here: subdirectories are opened with openat
    alignas(8) char records[arena_bytes];
};

// The descriptor of a level that holds one, and its records in the arena.
// cppcheck-suppress ctuOneDefinitionRuleViolation
struct dir_reader {
    int fd;
    std::uint16_t base; // its region of the arena
    std::uint16_t used; // bytes of records the last read gave
    std::uint16_t next; // offset in the region of the first record not yet taken
    std::uint8_t ends;  // how its file system marks a directory's end, where that is known
    std::uint8_t held;  // what the region holds of the directory (both: reader_getdents.cpp)
};

static_assert(arena_bytes <= 65536, "arena offsets are kept in 16 bits");

#endif

// A level's state bits.
enum : std::uint8_t {
    dir_read_before = 1, // a pass has run: the next one rewinds
    dir_stale = 2,       // its records were overwritten: read again from `resume`
    dir_given_up = 4,    // its descriptor is closed: `identity` holds what it was
    dir_ended = 8,       // it cannot go on from its place: its pass yields nothing more
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent;  // null for the root
    std::int64_t resume; // the directory position after the last entry taken
    union {
        dir_reader live;           // while it holds its descriptor
        std::uint32_t identity[3]; // while it does not: device (32 bits) and inode
    };
    std::uint32_t length; // of its prefix in the path buffer
    std::uint8_t state;
};

struct dir_entry {
    const char* name; // valid until the walk's next call
    bool is_directory;
};
