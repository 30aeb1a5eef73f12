// The platform calls of the walk and the record writer: directory reading, the facts of a file
// record, the walk's growing storage, standard output, and process start-up. Every platform
// implements this one header (platform/win32, platform/posix; the tests have an in-memory one); the
// build picks the implementation and its fs_types.h, so the walk and the writer read the same
// everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Per platform: path_separator, argument_quote_dropped (whether the root argument loses one
// trailing double quote), output_buffer_bytes (standard output's buffer), record_line_end (what
// ends a record: the platform's line end), the walk's limits, and the three records the walk holds
// without looking inside. The limits are what the walk reserves, never what it takes at once:
// - path_capacity: the longest path the walk builds (bytes, zero included);
// - name_capacity: the longest name a pass yields (bytes, zero not included);
// - depth_capacity: the most levels open at once, the root's included.
// The records:
// - dir_shared: what all levels of one walk share (buffers); one per walk, owned by the walk.
// - dir_handle: one open directory, a level of the walk. Small: the walk keeps one per level
//   reached. A handle knows its parent's handle, so the layer may look at the levels above it (to
//   tell a directory it has seen before, or to give up and take back what an upper level holds).
// - dir_entry: one entry of a pass, valid until the next call on any handle of the walk.
#include "fs_types.h"

// What a file record shows of a file: the low 32 bits of its size and its last-write time in UTC.
// A time the platform cannot express as a calendar date has every calendar field zero.
struct file_stamp {
    std::uint32_t size_low;
    std::uint16_t year, month, day, hour, minute, second;
};

// Storage that grows as the walk goes deeper: address space reserved once, of which the first
// `usable` bytes may be read and written. What is in it never moves, so the layer may keep
// pointers into it (the path buffer lives in one).
struct storage_range {
    char* base;
    std::size_t usable;
    std::size_t reserved;
};

// Reserves up to `bytes` (fewer where the system has less room to give; at least one byte), with
// nothing usable yet, and suitably aligned for any record. False: no room at all, and nothing to
// release.
bool storage_reserve(storage_range& range, std::size_t bytes);
// Makes at least the first `bytes` of the range usable, keeping what they hold; the layer may make
// more usable at once. False, with the range as it was, past the reservation or where memory is
// refused.
bool storage_extend(storage_range& range, std::size_t bytes);
// Gives the whole range back.
void storage_release(storage_range& range);

// How much a layer with pages of `page` bytes makes usable for storage_extend(range, bytes): whole
// pages, at least twice what is usable already, so that a deep walk makes few calls; never past
// the reservation.
inline std::size_t storage_growth(const storage_range& range, std::size_t bytes, std::size_t page)
{
    const std::size_t least = range.usable * 2 > bytes ? range.usable * 2 : bytes;
    const std::size_t pages = (least + page - 1) / page * page;
    return pages < range.reserved ? pages : range.reserved;
}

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
