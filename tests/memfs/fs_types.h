// The in-memory platform of the walk's tests: a tree held in a table (memfs.h), read through the
// same calls as a real directory. The limits are small so that they are cheap to reach: the path's
// reservation, the longest name, the depth and the entries held, each on its own (a chain of
// one-byte names meets the depth first, one of three-byte names the path).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char path_separator = '/';
#if MEMFS_LONG_PATHS
// The build with paths past the longest that a record is formatted whole with (4 KiB): such a
// record goes out in pieces, and the buffer holds two such records.
constexpr std::size_t path_capacity = 8192;
constexpr std::size_t name_capacity = 255;
constexpr std::size_t depth_capacity = 40;
constexpr std::size_t entries_capacity = 65536;
constexpr std::size_t output_buffer_bytes = 8192;
#else
constexpr std::size_t path_capacity = 96;
constexpr std::size_t name_capacity = 15;
constexpr std::size_t depth_capacity = 24;
// A few levels of a few entries each: a wide directory meets it.
constexpr std::size_t entries_capacity = 4096;
// Room for a few records: several go out in one write, as on a real platform, and a small tree is
// enough to fill the buffer many times.
constexpr std::size_t output_buffer_bytes = 160;
#endif
constexpr bool argument_quote_dropped = false;
constexpr char record_line_end[] = "\n";

namespace memfs {
struct world;
}

struct dir_shared {
    memfs::world* world;
};

struct dir_handle {
    dir_shared* shared;
    dir_handle* parent;
    int node;  // the directory's place in the table; -1 while closed
    int reads; // reads made on this handle
    std::size_t length;
    int pins;                   // reads ahead of its subdirectories
    std::uint64_t ahead_id;     // a read ahead's handle: its place in the layer's log; 0: a level
    char prefix[path_capacity]; // a copy, to see that the walk leaves the open levels' prefixes alone
};

// A read ahead: the parent it was pinned from, and its handle: the directory it read (node: -1
// until then), its place in the layer's log of reads ahead, the reads ahead pinned on it.
struct dir_ahead {
    dir_handle dir;
    int parent_node;
};
// A few entries: a wide directory is read by the walk's thread instead.
constexpr std::size_t ahead_entries_capacity = entries_capacity / 4;
// A read ahead leaves its files' stamps to be completed; two at a time, so that helpers share the
// small directories of the tests.
constexpr std::size_t ahead_part_records = 2;

// What a read keeps of a subdirectory to open it: where it was read and where it leads.
struct memfs_key {
    int dir_node;
    int target;
};
