// The tree walk: files of a directory first, then each subdirectory followed at once by its listing.
#pragma once

#include <cstddef>

// Lists everything below the directory prefix held in `path` (`length` bytes, ending in the
// separator). `path` is the walk's one path buffer of path_capacity bytes: each level appends its
// names after the prefix and cuts them off again, so the walk needs no buffer per level. The
// directory itself gets no record.
void list_tree(char* path, std::size_t length);
