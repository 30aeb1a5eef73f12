// POSIX: each directory is opened relative to its parent's descriptor and read whole, once, by one
// of two readers: raw directory records (getdents64, Linux) or the portable directory stream
// (fdopendir and readdir), chosen by the build (TREELIST_PORTABLE_READER). The levels hold their
// descriptors in a cache of open directories (fs_posix.cpp); one that lost its descriptor is opened
// again, checked, when the walk needs it.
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
// The entries of the levels on the walk's path: address space, used as the directories need it
// (tens of bytes an entry: a directory of millions of entries fits either way).
constexpr std::size_t entries_capacity = sizeof(void*) >= 8 ? std::size_t{1} << 34 : std::size_t{1} << 29;
// The shell has removed the quotes already: a trailing quote is part of the name.
constexpr bool argument_quote_dropped = false;
// Standard output's buffer (in the entry's frame): large writes for wide directories, within the stack.
constexpr std::size_t output_buffer_bytes = 32768;
constexpr char record_line_end[] = "\n";

static_assert(path_capacity <= UINT32_MAX, "prefix lengths are kept in 32 bits");

struct dir_handle;

// The cache of open directories: the levels that hold a descriptor, in the order of their last
// use. Where descriptors run short, the least recently used level that is not in use gives its
// descriptor up; `capacity` is then how many the walk may hold at once.
struct descriptor_cache {
    dir_handle* oldest;
    dir_handle* newest;
    std::uint32_t held;
    std::uint32_t capacity; // 0: no limit met yet
    bool lifted;            // the soft limit was raised to the hard one (once a walk)
    bool limit_known;       // the soft limit in force is `limit` (read once, at the helpers' start)
    std::uint64_t limit;
    std::uint64_t limit_max;
};

struct dir_shared {
    const char* path; // the walk's path buffer
    descriptor_cache cache;
#if !TREELIST_PORTABLE_READER
    alignas(8) char records[32768]; // raw records of the read in progress
#endif
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent; // null for the root
    dir_handle* older;  // neighbours in the cache while it holds a descriptor
    dir_handle* newer;
    int fd; // -1 while it holds none
#if TREELIST_PORTABLE_READER
    DIR* stream; // once read: it owns `fd`
#endif
    std::uint32_t length; // of its prefix in the path buffer
    bool in_use;          // its descriptor is being read or opened from
    std::uint32_t pins;   // reads ahead of its subdirectories, which open them from its descriptor
    bool identified;      // `device` and `inode` hold what it is (taken when it gave its descriptor up)
    std::uint64_t device;
    std::uint64_t inode;
};

// A read ahead: the descriptor of the pinned parent it opens from, then its directory as a handle
// in no cache: its own descriptor (and the stream that owns it, where the reader made one), and the
// reads ahead of its subdirectories that keep it open.
struct dir_ahead {
    dir_handle dir;
    int parent_fd;
};

// One read ahead holds a directory of millions of entries; a larger one the walk reads itself.
constexpr std::size_t ahead_entries_capacity = sizeof(void*) >= 8 ? std::size_t{1} << 28
                                                                  : std::size_t{1} << 23;
// A read ahead leaves each file's stat to be taken after its names are read: in a large directory,
// several helpers take them, this many at a time (a fraction of a millisecond warm).
constexpr std::size_t ahead_part_records = 128;
