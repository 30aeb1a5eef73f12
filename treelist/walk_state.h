// The records that the walk and its read ahead both work on: the walk's levels and its storage.
#pragma once

#include "fs.h"
#include "records.h"

#include <cstddef>
#include <type_traits>

namespace walk_internal {

struct ahead_job;

// One open directory of the walk. The levels live in one array in growing storage, so the cost
// of a level is known and small, and paid only for the depth reached. Its entries, read once, are
// records in the entry storage from `next` to `end`: after its files are written, only its
// subdirectories are left there, and `next` is the one to enter next, the `entered`-th of them
// (from 0). Where helpers run, `node` is what the read ahead keeps of it (null: nothing).
struct level {
    dir_handle dir;
    std::size_t length; // of its prefix in the path buffer
    std::size_t next;
    std::size_t end;
    std::size_t entered;
    ahead_job* node;
};

// The storage holds levels without constructing them.
static_assert(std::is_trivial<level>::value, "levels are plain records");

// Makes the first `bytes` of `range` usable where they are not yet.
inline bool room_for(storage_range& range, std::size_t bytes)
{
    return bytes <= range.usable || storage_extend(range, bytes);
}

struct read_ahead;

// What every step of one walk works on: the storage of the path buffer, of the levels and of their
// entries, and standard output's buffer, which remembers whether its reader has gone: once it has,
// nothing more is read or written. And the read ahead, where helpers run (`ahead` null where not),
// with the most address space it may take (shares.h), started once (`helpers_tried`) at the first
// level that gives helpers work.
struct walk {
    storage_range paths; // the path buffer: paths.base
    storage_range levels;
    storage_range entries;
    record_output* out;
    dir_shared* shared; // what the levels share
    storage_range ahead_storage;
    read_ahead* ahead;
    std::size_t ahead_room;
    bool helpers_tried;
};

inline bool reader_gone(const walk& w)
{
    return w.out->reader_gone;
}

inline entry_record& record_at(walk& w, std::size_t offset)
{
    return *reinterpret_cast<entry_record*>(w.entries.base + offset);
}

inline level* level_at(walk& w, std::size_t depth)
{
    return reinterpret_cast<level*>(w.levels.base) + depth;
}

// Pass 1 of a level (walk.cpp): writes its files' records and keeps its subdirectories' records.
void list_files(walk& w, level& at);

} // namespace walk_internal
