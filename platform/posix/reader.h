// The one part of the POSIX layer that differs between the two directory readers: raw records
// (reader_getdents.cpp) or the portable directory stream (reader_stream.cpp). Everything else,
// opening, giving descriptors up and taking them back, types and stamps, is fs_posix.cpp's.
#pragma once

#include "fs.h"

// Opens `name` in `at` as openat(at, name, flags) does: the root (`parent` null, `at` AT_FDCWD) or a
// subdirectory of `parent`, which holds `at`. `ends` receives what the reader learnt there of the
// file system, for reader_attach; the caller handles a failure (errno as openat's).
int reader_open(const dir_handle* parent, int at, const char* name, int flags, std::uint8_t& ends);
// Takes `fd`, a directory just opened for `dir` (below `parent`, null for the root) by reader_open,
// as the level's reader; on failure `fd` is closed and the level holds nothing.
bool reader_attach(dir_handle& dir, const dir_handle* parent, int fd, std::uint8_t ends);
int reader_fd(const dir_handle& dir);
void reader_detach(dir_handle& dir);
// The place after the last entry taken, for a reader attached again later to go on from.
std::int64_t reader_position(const dir_handle& dir);
// Moves a newly attached reader to `dir.resume`.
bool reader_resume(dir_handle& dir);
// Back to the start of the directory for a new pass (the getdents reader replays a directory its
// first pass read whole instead of reading it again).
bool reader_rewind(dir_handle& dir);
// The next entry as the directory gives it: its name and its d_type (DT_UNKNOWN where none is
// given). False at the end, or where reading fails.
bool reader_next(dir_handle& dir, const char*& name, unsigned char& type);
