// The tree walk: files of a directory first, then each subdirectory followed at once by its listing.
#pragma once

struct record_output;

// Lists everything below the directory that the root argument names into `out`, whose last
// records the caller writes out with output_finish: the argument becomes the directory prefix
// (make_root_prefix) and the directory itself gets no record. An empty argument, or one the path
// storage cannot hold, lists nothing.
//
// The walk's one path buffer and its levels live in storage that grows with the depth reached
// (storage_range), never on the stack: the stack holds the same few records whatever the depth.
// The invariant that makes one path buffer enough: every level's prefix is path[0, its length),
// and every append starts at the current level's length. So the prefixes of all open levels are
// always intact, the bytes past the current level's length are scratch, and nothing ever has to
// be cut back.
void list_tree(const char* argument, record_output& out);
