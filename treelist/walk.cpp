// The depth-first walk: each level's files, then each of its subdirectories followed at once by its
// listing, with the reads ahead (read_ahead.cpp) where helpers run.
#include "walk.h"

#include "fs.h"
#include "paths.h"
#include "read_ahead.h"
#include "records.h"
#include "shares.h"
#include "walk_state.h"

#include <cstring>

namespace walk_internal {
namespace {

constexpr char separator_text[] = {path_separator, '\0'};

// Room past a level's prefix that is made usable before the level is entered: its longest name, a
// separator and the zero. So every record of the level fits, and a level is only ever lost whole
// (its directory record kept), never entry by entry.
constexpr std::size_t level_room = name_capacity + 2;

// Reads a newly opened level whole, its records from `from` on; where storage is refused it keeps
// none of them: the directory's record stays, and nothing below it is listed. What the layer
// leaves to complete (`left`) is completed before anything of the level is written.
void read_level(walk& w, level& at, std::size_t from, ahead_followup& left)
{
    entry_sink sink{&w.entries, from, false};
    at.next = from;
    const bool read = dir_read(at.dir, sink, &left) && !sink.refused;
    at.end = read ? sink.end : from;
    if (!read)
        left = ahead_followup{0, 0};
}

} // namespace

// Pass 1: a record for every file of the level, in the order read; the subdirectories' records
// move down over the files', so that a level holds only what it still needs.
void list_files(walk& w, level& at)
{
    std::size_t kept = at.next;
    for (std::size_t offset = at.next; offset < at.end && !reader_gone(w);) {
        entry_record& entry = record_at(w, offset);
        const std::size_t bytes = entry.bytes;
        if (entry.is_directory) {
            if (kept != offset)
                std::memmove(w.entries.base + kept, &entry, bytes);
            kept += bytes;
        } else {
            // Within the room made for the level: names are at most name_capacity bytes.
            std::size_t end = at.length;
            if (path_append(w.paths.base, at.length + name_capacity + 1, end, entry_name(entry)))
                print_file_record(*w.out, w.paths.base, end, entry.stamp);
        }
        offset += bytes;
    }
    at.end = kept;
}

namespace {

// Pass 2, one step: takes the next subdirectory, writes its record and leaves its prefix in the
// path buffer (`end` bytes). Null at the end of the level.
const entry_record* next_subdirectory(walk& w, level& at, std::size_t& end)
{
    while (at.next < at.end) {
        const entry_record& entry = record_at(w, at.next);
        at.next += entry.bytes;
        ++at.entered;
        end = at.length;
        if (path_append(w.paths.base, at.length + level_room, end, entry_name(entry)) &&
            path_append(w.paths.base, at.length + level_room, end, separator_text)) {
            print_directory_record(*w.out, w.paths.base, end);
            return &entry;
        }
    }
    return nullptr;
}

// Reads the level `at`, whose entries go from `from` on (the read timed by `clock`), has what the
// layer left completed (read_ahead.cpp: by the helpers too, where they run), and lists its files.
void enter(walk& w, level& at, std::size_t from, const work_clock& clock)
{
    ahead_followup left{0, 0};
    read_level(w, at, from, left);
    level_names_read(w, at, left, clock);
    list_files(w, at);
}

// Depth first without recursion: the top level yields its next subdirectory, which becomes the new
// top; a level whose subdirectories are done is closed and its parent goes on. A subdirectory for
// which no storage can be had keeps its record and is not entered. Where helpers run, each step into
// a subdirectory offers them what the walk will enter after it.
void walk_levels(walk& w, std::size_t length)
{
    level* const levels = reinterpret_cast<level*>(w.levels.base);
    dir_shared shared;
    level* top = levels;
    top->length = length;
    top->entered = 0;
    top->node = nullptr;
    if (!dir_open_root(top->dir, shared, w.paths.base, length))
        return;
    w.shared = &shared;
    const work_clock root_read = work_clock_start(true);
    enter(w, *top, 0, root_read);
    root_listed(w, *top);
    for (;;) {
        level& at = *top;
        const auto depth = static_cast<std::size_t>(top - levels);
        std::size_t end = 0;
        const entry_record* entry = reader_gone(w) ? nullptr : next_subdirectory(w, at, end);
        if (entry != nullptr) {
            level* child = top + 1;
            const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(entry) -
                                                         w.entries.base);
            const bool room = !reader_gone(w) && room_for(w.levels, (depth + 2) * sizeof(level)) &&
                              room_for(w.paths, end + level_room);
            const std::size_t ordinal = at.entered - 1;
            const ahead_entry ahead = enter_ahead(w, at, ordinal, offset, *child, end, room);
            if (ahead == ahead_entry::entered) {
                top = child;
            } else if (ahead == ahead_entry::none && room && dir_open(child->dir, at.dir, *entry, end)) {
                child->length = end;
                child->entered = 0;
                child->node = nullptr;
                top = child;
                // The child's records go past all of the parent's, kept for its later subdirectories.
                const work_clock clock = own_read_starts(w);
                enter(w, *top, at.end, clock);
                level_read(w, at, *top, ordinal, clock);
            }
            continue;
        }
        close_level(w, at);
        dir_close(at.dir);
        if (top == levels)
            break;
        --top;
    }
    stop_helpers(w);
}

} // namespace
} // namespace walk_internal

void list_tree(const char* argument, record_output& out)
{
    using namespace walk_internal;
    walk w{};
    w.out = &out;
    // The room is measured once, before anything is taken, and shared out (shares.h).
    const walk_shares shares = share_room(storage_room(room_wanted()));
    w.ahead_room = shares.ahead;
    if (shares.paths == 0 || !storage_reserve(w.paths, shares.paths))
        return;
    if (shares.levels != 0 && storage_reserve(w.levels, shares.levels) && shares.entries != 0 &&
        storage_reserve(w.entries, shares.entries)) {
        // The root's prefix is at most the argument and a separator.
        std::size_t length = 0;
        if (room_for(w.levels, sizeof(level)) && room_for(w.paths, std::strlen(argument) + 1 + level_room) &&
            make_root_prefix(argument, w.paths.base, w.paths.usable, path_separator, argument_quote_dropped,
                             length))
            walk_levels(w, length);
    }
    if (w.levels.base != nullptr)
        storage_release(w.levels);
    if (w.entries.base != nullptr)
        storage_release(w.entries);
    storage_release(w.paths);
}
