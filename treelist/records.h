// The two kinds of listing line, collected in standard output's buffer and written through the
// platform's output call (fs.h) in large pieces of whole records.
#pragma once

#include "fs.h"

#include <cstddef>
#include <cstdint>

// The paths of the records formatted whole into the buffer: every path of an ordinary tree (the
// walk's paths have no limit). The record of a longer path goes out in pieces, its path straight
// from the walk's buffer.
constexpr std::size_t record_path_bytes = path_capacity < 4096 ? path_capacity : 4096;
// Longest record formatted whole: "f \"" path "\" " size "  " date " " time and the line end, with
// a path of record_path_bytes - 1 bytes.
constexpr std::size_t record_capacity = record_path_bytes + 64;

static_assert(output_buffer_bytes >= record_capacity, "the buffer holds several records");

// Standard output's buffer, the same for every kind of standard output: whole records, handed on
// once they fill output_buffer_bytes, so that each write holds whole records and there are no more
// writes than a stream with a buffer of that size makes. It lives in the frame of the walk's caller
// and is passed down; there is one per run.
//
// The listing holds whole records only, a prefix of the walk's: the buffer knows where each of its
// records ends, so that only the records that fit go out where a file-size limit is near, and a
// write that fails part way is cut back to the end of the last record it took whole, where the
// output can be cut (a disk file, fs.h). After a failed write nothing more is written.
struct record_output {
    std::size_t used;
    bool reader_gone;    // a write found the reader gone: nothing more is written, and the walk ends
    bool stopped;        // a write failed, or the next record would pass the limit: nothing more is written
    std::uint64_t whole; // bytes of standard output up to the end of the last record it took whole
    output_file file;
    // Bit i set: a record ends right before bytes[i].
    unsigned char ends[(output_buffer_bytes + record_capacity) / 8 + 1];
    char bytes[output_buffer_bytes + record_capacity]; // room for one record past the fill mark
};

// The formatters are written by hand, since the run-time's printf would cost more per record than
// the rest of a record's work.
// Formats `f "<path>" <size>  DD/MM/Y HH:MM:SS` and the line end into `line` (record_capacity
// bytes), the size written as a signed 32-bit number; returns the length. Equal, byte for byte, to
// the printf format "f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d\n" written to a stream in text mode.
std::size_t format_file_record(char* line, const char* path, const file_stamp& stamp);

// Formats `d "<path>"` and the line end; returns the length.
std::size_t format_directory_record(char* line, const char* path);

// What follows the path in a file record: `" <size>  DD/MM/Y HH:MM:SS` and the line end, at most
// 64 bytes; returns the length.
std::size_t format_file_tail(char* line, const file_stamp& stamp);

void output_start(record_output& out);
// Write one record each, of a path of any `length` (its bytes before the zero, which the walk knows),
// into the buffer, which goes out when it is nearly full; then `out.reader_gone` says whether the
// reader has gone. Other failures leave the walk going, with nothing more written.
void print_file_record(record_output& out, const char* path, std::size_t length, const file_stamp& stamp);
void print_directory_record(record_output& out, const char* path, std::size_t length);
// Writes what the buffer still holds: at the end of the walk.
void output_finish(record_output& out);
