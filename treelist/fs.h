// The platform calls of the walk and the record writer: directory reading, the facts of a file
// record, standard output, and process start-up. Every platform implements this one header (platform/win32,
// platform/posix; the tests have an in-memory one); the build picks the implementation and its
// fs_types.h, so the walk and the writer read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Per platform: path_separator, path_capacity (bytes, zero included), argument_quote_dropped (whether
// the root argument loses one trailing double quote), output_buffer_bytes (standard output's buffer)
// and record_line_end (what ends a record: the platform's line end), and the three records the
// walk holds without looking inside:
// - dir_shared: what all levels of one walk share (buffers); one per walk, owned by the walk.
// - dir_handle: one open directory, a level of the walk. Small: the walk keeps one per level for
//   the deepest tree a path can describe. A handle knows its parent's handle, so the layer may
//   look at the levels above it (to tell a directory it has seen before, or to give up and take
//   back what an upper level holds).
// - dir_entry: one entry of a pass, valid until the next call on any handle of the walk.
#include "fs_types.h"

// What a file record shows of a file: the low 32 bits of its size and its last-write time in UTC.
// A time the platform cannot express as a calendar date has every calendar field zero.
struct file_stamp {
    std::uint32_t size_low;
    std::uint16_t year, month, day, hour, minute, second;
};

// Sets up the process before the walk; called once by the entry, from a small frame, before
// anything large is on the stack. Where the walk cannot run at all (a stack limit below what its
// fixed frame needs, which cannot be lifted), it ends the process with status 0 and nothing listed.
void platform_start();

// Opens the root. `path` is the walk's one path buffer holding the root's directory prefix
// (`length` bytes); the layer may keep the pointer, since the prefixes of all open levels stay in
// it unchanged for as long as they are open. False: the directory cannot be read.
bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length);

// Opens the subdirectory that `parent`'s current pass has just yielded as `entry`; its own prefix
// is the first `length` bytes of the path buffer. False: it cannot be read (or it must not be
// entered); the walk keeps its record and goes on.
bool dir_open(dir_handle& dir, dir_handle& parent, const dir_entry& entry, std::size_t length);
void dir_close(dir_handle& dir);

// A pass reads the directory once from its start, each entry once, "." and ".." included where the
// platform has them. pass_start: false when the pass yields nothing (the directory cannot be read);
// otherwise the entries follow from pass_next, and pass_end closes the pass. pass_next: false at
// the end of the pass. A level's pass stays open while the walk is below it and goes on afterwards.
bool pass_start(dir_handle& dir);
bool pass_next(dir_handle& dir, dir_entry& entry);
void pass_end(dir_handle& dir);

bool entry_is_directory(const dir_entry& entry);
// The name as the listing writes it.
const char* entry_name(const dir_entry& entry);

// Fills every field of `stamp` for a file entry of `dir`'s current pass; never fails (what cannot
// be read is zero).
void entry_stamp(dir_handle& dir, const dir_entry& entry, file_stamp& stamp);

// True when `byte` starts a two-byte character in the process's code page, so that the byte after
// it is part of the same character even where it has the value of a separator.
bool is_lead_byte(char byte);

// Writes `size` bytes to standard output, all of them, in order, as they are: where the output cannot
// take more for now (a full non-blocking pipe) it waits until it can. False when the reader has
// gone for good (a pipe whose reading end is closed): nothing written later can reach anyone. A
// write that fails otherwise (a full device, no standard output at all) loses what it could not
// write, and the call returns true.
bool output_write(const char* bytes, std::size_t size);
