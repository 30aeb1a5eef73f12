#include "walk.h"

#include "fs.h"
#include "paths.h"
#include "records.h"

#include <cstring>
#include <type_traits>

namespace {

constexpr char separator_text[] = {path_separator, '\0'};

// Room past a level's prefix that is made usable before the level is entered: its longest name, a
// separator and the zero. So every record of the level fits, and a level is only ever lost whole
// (its directory record kept), never entry by entry.
constexpr std::size_t level_room = name_capacity + 2;

// One open directory of the walk. The levels live in one array in growing storage, so the cost
// of a level is known and small, and paid only for the depth reached.
struct level {
    dir_handle dir;
    std::size_t length;          // of its prefix in the path buffer
    bool listing_subdirectories; // its second pass is open
};

// The storage holds levels without constructing them.
static_assert(std::is_trivial<level>::value, "levels are plain records");

// "." and ".." are never records, whatever type the platform gives them.
bool is_dot_name(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Makes the first `bytes` of `range` usable where they are not yet.
bool room_for(storage_range& range, std::size_t bytes)
{
    return bytes <= range.usable || storage_extend(range, bytes);
}

// What every step of one walk works on: the storage of the path buffer and of the levels, the one
// entry record, and standard output's buffer, which remembers whether its reader has gone: once it
// has, nothing more is read or written.
struct walk {
    storage_range paths; // the path buffer: paths.base
    storage_range levels;
    dir_entry entry;
    record_output* out;
};

bool reader_gone(const walk& w)
{
    return w.out->reader_gone;
}

// Pass 1: a record for every entry that is not a directory. Returns whether the pass saw a
// subdirectory.
bool list_files(walk& w, level& at)
{
    if (!pass_start(at.dir))
        return false;
    bool subdirectories = false;
    while (!reader_gone(w) && pass_next(at.dir, w.entry)) {
        const char* name = entry_name(w.entry);
        if (is_dot_name(name))
            continue;
        if (entry_is_directory(w.entry)) {
            subdirectories = true;
            continue;
        }
        // Within the room made for the level: only a name longer than the platform's own limit
        // does not fit.
        std::size_t end = at.length;
        if (path_append(w.paths.base, at.length + name_capacity + 1, end, name))
            print_file_record(*w.out, w.paths.base, at.dir, w.entry);
    }
    pass_end(at.dir);
    return subdirectories;
}

// Lists the files of a newly opened level and opens its second pass, which is needed only where
// the first saw a subdirectory: most directories of a real tree are leaves.
void enter(walk& w, level& at)
{
    at.listing_subdirectories = list_files(w, at) && !reader_gone(w) && pass_start(at.dir);
}

// Pass 2, one step: finds the next subdirectory, writes its record and leaves its prefix in the
// path buffer (`end` bytes). False at the end of the pass.
bool next_subdirectory(walk& w, level& at, std::size_t& end)
{
    while (pass_next(at.dir, w.entry)) {
        const char* name = entry_name(w.entry);
        if (!entry_is_directory(w.entry) || is_dot_name(name))
            continue;
        end = at.length;
        if (path_append(w.paths.base, at.length + level_room, end, name) &&
            path_append(w.paths.base, at.length + level_room, end, separator_text)) {
            print_directory_record(*w.out, w.paths.base);
            return true;
        }
    }
    return false;
}

// Depth first without recursion: the top level's second pass yields the next subdirectory, which
// becomes the new top; a level whose pass is over is closed and its parent goes on. A subdirectory
// for which no storage can be had keeps its record and is not entered.
void walk_levels(walk& w, std::size_t length)
{
    level* const levels = reinterpret_cast<level*>(w.levels.base);
    dir_shared shared;
    level* top = levels;
    top->length = length;
    if (!dir_open_root(top->dir, shared, w.paths.base, length))
        return;
    enter(w, *top);
    for (;;) {
        level& at = *top;
        std::size_t end = 0;
        if (at.listing_subdirectories && !reader_gone(w) && next_subdirectory(w, at, end)) {
            level* child = top + 1;
            const auto depth = static_cast<std::size_t>(child - levels) + 1;
            if (!reader_gone(w) && room_for(w.levels, depth * sizeof(level)) &&
                room_for(w.paths, end + level_room) && dir_open(child->dir, at.dir, w.entry, end)) {
                child->length = end;
                top = child;
                enter(w, *top);
            }
            continue;
        }
        if (at.listing_subdirectories)
            pass_end(at.dir);
        dir_close(at.dir);
        if (top == levels)
            return;
        --top;
    }
}

} // namespace

void list_tree(const char* argument, record_output& out)
{
    walk w{};
    w.out = &out;
    if (!storage_reserve(w.paths, path_capacity))
        return;
    if (storage_reserve(w.levels, depth_capacity * sizeof(level))) {
        // The root's prefix is at most the argument and a separator.
        std::size_t length = 0;
        if (room_for(w.levels, sizeof(level)) && room_for(w.paths, std::strlen(argument) + 1 + level_room) &&
            make_root_prefix(argument, w.paths.base, w.paths.usable, path_separator, argument_quote_dropped,
                             length))
            walk_levels(w, length);
        storage_release(w.levels);
    }
    storage_release(w.paths);
}
