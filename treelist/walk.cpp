#include "walk.h"

#include "fs.h"
#include "paths.h"
#include "records.h"

namespace {

constexpr char separator_text[] = {path_separator, '\0'};

// The root's prefix is at least one byte and each level adds at least a name byte and a separator,
// so no walk within path_capacity goes deeper than this.
constexpr std::size_t max_levels = path_capacity / 2;

// One open directory of the walk. The levels live in one array owned by list_tree, so the cost
// of a level is known and small whatever the depth.
struct level {
    dir_handle dir;
    std::size_t length;          // of its prefix in the path buffer
    bool listing_subdirectories; // its second pass is open
};

// "." and ".." are never records, whatever type the platform gives them.
bool is_dot_name(const char* name)
{
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// What every step of one walk works on: the path buffer, the one entry record, standard output's
// buffer, and whether its reader has gone. That is asked right after each record and remembered:
// once it has gone nothing more is read or written.
struct walk {
    char* path;
    dir_entry entry;
    record_output* out;
    bool reader_gone;
};

void written(walk& w)
{
    if (w.out->reader_gone)
        w.reader_gone = true;
}

// Pass 1: a record for every entry that is not a directory; a path that does not fit loses the
// entry. Returns whether the pass saw a subdirectory.
bool list_files(walk& w, level& at)
{
    if (!pass_start(at.dir))
        return false;
    bool subdirectories = false;
    while (!w.reader_gone && pass_next(at.dir, w.entry)) {
        const char* name = entry_name(w.entry);
        if (is_dot_name(name))
            continue;
        if (entry_is_directory(w.entry)) {
            subdirectories = true;
            continue;
        }
        std::size_t end = at.length;
        if (path_append(w.path, path_capacity, end, name)) {
            print_file_record(*w.out, w.path, at.dir, w.entry);
            written(w);
        }
    }
    pass_end(at.dir);
    return subdirectories;
}

// Lists the files of a newly opened level and opens its second pass, which is needed only where
// the first saw a subdirectory: most directories of a real tree are leaves.
void enter(walk& w, level& at)
{
    at.listing_subdirectories = list_files(w, at) && !w.reader_gone && pass_start(at.dir);
}

// Pass 2, one step: finds the next subdirectory, writes its record and leaves its prefix in the
// path buffer (`end` bytes). False at the end of the pass. A subdirectory whose path does not fit is
// left out with everything below it.
bool next_subdirectory(walk& w, level& at, std::size_t& end)
{
    while (pass_next(at.dir, w.entry)) {
        const char* name = entry_name(w.entry);
        if (!entry_is_directory(w.entry) || is_dot_name(name))
            continue;
        end = at.length;
        if (path_append(w.path, path_capacity, end, name) &&
            path_append(w.path, path_capacity, end, separator_text)) {
            print_directory_record(*w.out, w.path);
            written(w);
            return true;
        }
    }
    return false;
}

} // namespace

void list_tree(char* path, std::size_t length, record_output& out)
{
    dir_shared shared;
    level levels[max_levels];
    walk w;
    w.path = path;
    w.out = &out;
    w.reader_gone = out.reader_gone;
    level* top = levels;
    top->length = length;
    if (!dir_open_root(top->dir, shared, path, length))
        return;
    enter(w, *top);
    // Depth first without recursion: the top level's second pass yields the next subdirectory,
    // which becomes the new top; a level whose pass is over is closed and its parent goes on.
    for (;;) {
        level& at = *top;
        std::size_t end = 0;
        if (at.listing_subdirectories && !w.reader_gone && next_subdirectory(w, at, end)) {
            level* child = top + 1;
            if (child != levels + max_levels && !w.reader_gone &&
                dir_open(child->dir, at.dir, w.entry, end)) {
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
