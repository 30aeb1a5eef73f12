#include "walk.h"

#include "fs.h"
#include "paths.h"
#include "records.h"

#include <cstring>

namespace {

constexpr char separator_text[] = {path_separator, '\0'};

bool is_dot_name(const char* name)
{
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Starts a pass: the pattern is built past the prefix and cut off again before any entry is used.
// A pattern that does not fit is a directory that cannot be read.
bool start_pass(dir_handle& dir, char* path, std::size_t length, dir_pass& pass, dir_entry& entry)
{
    std::size_t end = length;
    const bool started = path_append(path, path_capacity, end, search_suffix) &&
                         pass_first(dir, path, pass, entry);
    path[length] = '\0';
    return started;
}

void list_directory(dir_handle& dir, char* path, std::size_t length)
{
    dir_entry entry;
    dir_pass pass;

    // Pass 1: a record for every entry that is not a directory. A path that does not fit loses
    // the entry.
    if (start_pass(dir, path, length, pass, entry)) {
        do {
            if (entry_is_directory(entry))
                continue;
            std::size_t end = length;
            if (path_append(path, path_capacity, end, entry_name(entry)))
                print_file_record(path, dir, entry);
            path[length] = '\0';
        } while (pass_next(pass, entry));
        pass_close(pass);
    }

    // Pass 2: the directory is read again; each subdirectory's record, then its whole listing.
    // A subdirectory whose path does not fit is left out with everything below it.
    if (start_pass(dir, path, length, pass, entry)) {
        do {
            const char* name = entry_name(entry);
            if (!entry_is_directory(entry) || is_dot_name(name))
                continue;
            std::size_t end = length;
            if (path_append(path, path_capacity, end, name) &&
                path_append(path, path_capacity, end, separator_text)) {
                print_directory_record(path);
                dir_handle child;
                if (dir_open(child, &dir, name, path)) {
                    list_directory(child, path, end);
                    dir_close(child);
                }
            }
            path[length] = '\0';
        } while (pass_next(pass, entry));
        pass_close(pass);
    }
}

} // namespace

void list_tree(char* path, std::size_t length)
{
    dir_handle dir;
    if (!dir_open(dir, nullptr, nullptr, path))
        return;
    list_directory(dir, path, length);
    dir_close(dir);
}
