// The tree walk: files of a directory first, then each subdirectory followed at once by its listing.
#pragma once

#include <cstddef>

struct record_output;

// Lists everything below the directory prefix held in `path` (`length` bytes, ending in the
// separator) into `out`, whose last records the caller writes out with output_finish. The
// directory itself gets no record.
//
// `path` is the walk's one path buffer, of path_capacity bytes. The invariant that makes one buffer
// enough: every level's prefix is path[0, its length), and every append starts at the current
// level's length. So the prefixes of all open levels are always intact, the bytes past the current
// level's length are scratch, and nothing ever has to be cut back.
void list_tree(char* path, std::size_t length, record_output& out);
