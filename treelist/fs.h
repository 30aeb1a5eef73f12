// The platform calls of the walk and the record writer: directory enumeration, the facts of a file
// record, and process start-up. Every platform implements this one header; the build picks the
// implementation (and its fs_types.h), so the walk and the writer read the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

// Per platform: path_separator, path_capacity (bytes, zero included), search_suffix (what the walk
// appends to a prefix to search it), dir_entry, dir_handle and dir_pass.
#include "fs_types.h"

// What a file record shows of a file: the low 32 bits of its size and its last-write time in UTC.
// A time the platform cannot express as a calendar date has every calendar field zero.
struct file_stamp {
    std::uint32_t size_low;
    std::uint16_t year, month, day, hour, minute, second;
};

// Sets up the process before the walk (signals, argument handling); called once by the entry.
void platform_start();

// Opens a directory for listing. `path` is its directory prefix; `parent` is the open directory it was
// found in and `name` its entry there, or both null for the root. False: the directory cannot be read.
bool dir_open(dir_handle& dir, const dir_handle* parent, const char* name, const char* path);
void dir_close(dir_handle& dir);

// A pass reads the directory from its start. `pattern` is the prefix followed by search_suffix.
// pass_first: false when the pass yields nothing (the directory cannot be read); otherwise `entry`
// holds the first entry and the pass must be closed. pass_next: false at the end of the pass.
bool pass_first(dir_handle& dir, const char* pattern, dir_pass& pass, dir_entry& entry);
bool pass_next(dir_pass& pass, dir_entry& entry);
void pass_close(dir_pass& pass);

// True when `byte` starts a two-byte character in the process's code page, so that the byte after
// it is part of the same character even where it has the value of a separator.
bool is_lead_byte(char byte);

bool entry_is_directory(const dir_entry& entry);
const char* entry_name(const dir_entry& entry);

// Fills `stamp` for a file entry of `dir`; never fails (what cannot be read is zero).
void entry_stamp(const dir_handle& dir, const dir_entry& entry, file_stamp& stamp);
