// The two kinds of listing line, written to standard output through the run-time's stream.
#pragma once

#include "fs.h"

#include <cstddef>

// The paths a record line on the stack holds: every path of an ordinary tree. A longer one is
// written in three pieces, the path straight from the walk's buffer.
constexpr std::size_t record_path_bytes = 4096;
// Longest record line: "f \"" path "\" " size "  " date " " time "\n" with a path of
// record_path_bytes - 1 bytes.
constexpr std::size_t record_capacity = record_path_bytes + 64;

// The formatters are written by hand: the run-time's printf costs about 7 times as much per record
// (230 ns against 33 ns here), more than the rest of a record's work.
// Formats `f "<path>" <size>  DD/MM/Y HH:MM:SS\n` into `line` (record_capacity bytes), the size
// written as a signed 32-bit number; returns the length. Equal, byte for byte, to the printf format
// "f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d\n".
std::size_t format_file_record(char* line, const char* path, const file_stamp& stamp);

// Formats `d "<path>"\n`; returns the length.
std::size_t format_directory_record(char* line, const char* path);

// What follows the path in a file record: `" <size>  DD/MM/Y HH:MM:SS\n`, at most 64 bytes.
std::size_t format_file_tail(char* line, const file_stamp& stamp);

// Write one record each, of a path of any length. A failed write is not looked at here: see
// output_closed.
void print_file_record(const char* path, dir_handle& dir, const dir_entry& entry);
void print_directory_record(const char* path);

// Asked right after a record is written: true when standard output has failed because its reader
// is gone, so that no later record can reach anyone and the walk ends. Other failures (a full
// device) leave the walk going.
bool output_closed();
