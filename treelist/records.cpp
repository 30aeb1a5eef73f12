#include "records.h"

#include <cstdint>
#include <cstring>

namespace {

// Copies `text` without its zero byte: a line is written by its length, never read as a string.
char* put_bytes(char* out, const char* text, std::size_t size)
{
    std::memcpy(out, text, size); // NOLINT(bugprone-not-null-terminated-result): see above
    return out + size;
}

char* put_text(char* out, const char* text)
{
    return put_bytes(out, text, std::strlen(text));
}

// Two decimal digits of a value below 100.
char* put_two(char* out, std::uint32_t value)
{
    out[0] = static_cast<char>('0' + value / 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

// Decimal digits of `value`, at least `min_digits` of them (zero-padded, as %02d does).
char* put_unsigned(char* out, std::uint32_t value, int min_digits)
{
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count < min_digits)
        digits[count++] = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// The low 32 bits of the size read as a signed number, as %d writes them.
char* put_signed_size(char* out, std::uint32_t size_low)
{
    if (size_low < 0x80000000u)
        return put_unsigned(out, size_low, 1);
    *out++ = '-';
    return put_unsigned(out, 0u - size_low, 1);
}

// The end of the last record in the first `bytes` bytes of the buffer; 0 where none ends there.
// Looked for only where a write or a limit cuts the buffer short, and at each write's end.
std::size_t last_end(const record_output& out, std::size_t bytes)
{
    for (std::size_t at = bytes; at > 0; --at)
        if (((static_cast<unsigned>(out.ends[at / 8]) >> (at % 8)) & 1u) != 0)
            return at;
    return 0;
}

// Hands on `count` bytes: the first of the buffer (`in_buffer`), or a long record's path, in which
// no record ends. `pending` bytes must follow them for their last record to end. Only what fits
// under a file-size limit is offered, whole records, and after them nothing more. A write that
// fails stops the output, cut back to the end of the last record it took whole where it can be.
void put_out(record_output& out, const char* bytes, std::size_t count, bool in_buffer, std::size_t pending)
{
    if (out.stopped || count == 0)
        return;
    const std::uint64_t before = out.file.written;
    const std::uint64_t room = out.file.room > before ? out.file.room - before : 0;
    std::size_t offer = count;
    if (count + pending > room) {
        offer = in_buffer ? last_end(out, count < room ? count : static_cast<std::size_t>(room)) : 0;
        out.stopped = true;
    }
    if (offer != 0) {
        const output_status status = output_write(out.file, bytes, offer);
        if (status == output_status::reader_gone) {
            out.reader_gone = true;
            out.stopped = true;
            return;
        }
        out.stopped = out.stopped || status == output_status::failed;
    }
    const std::size_t took = static_cast<std::size_t>(out.file.written - before);
    const std::size_t end = in_buffer ? last_end(out, took) : 0;
    if (end != 0)
        out.whole = before + end;
    if (out.stopped && out.file.written > out.whole)
        (void)output_cut(out.file, out.whole);
}

// Hands the buffer on and empties it. `pending`: see put_out.
void flush(record_output& out, std::size_t pending = 0)
{
    put_out(out, out.bytes, out.used, true, pending);
    std::memset(out.ends, 0, out.used / 8 + 1);
    out.used = 0;
}

// A record has just been put in the buffer: it goes out with the others once they fill
// output_buffer_bytes, which leaves room for the longest record after the rest. So the record that
// finds the reader gone is the last one the walk makes.
void record_put(record_output& out, std::size_t size)
{
    out.used += size;
    out.ends[out.used / 8] = static_cast<unsigned char>(out.ends[out.used / 8] | (1u << (out.used % 8)));
    if (out.used >= output_buffer_bytes)
        flush(out);
}

// A record of a path too long to be formatted whole, as a stream writes more than its buffer holds:
// its head goes out with the records before it, the path on its own, straight from the walk's
// buffer, and the rest of the record (`tail`) stays in the buffer with the records after it.
void put_long_path(record_output& out, const char* head, const char* path, std::size_t length,
                   const char* tail, std::size_t tail_size)
{
    out.used = static_cast<std::size_t>(put_text(out.bytes + out.used, head) - out.bytes);
    flush(out, length + tail_size);
    put_out(out, path, length, false, tail_size);
    record_put(out, static_cast<std::size_t>(put_bytes(out.bytes, tail, tail_size) - out.bytes));
}

std::size_t directory_tail(char* line)
{
    char* out = put_text(line, "\"");
    out = put_text(out, record_line_end);
    return static_cast<std::size_t>(out - line);
}

std::size_t file_record_of(char* line, const char* path, std::size_t length, const file_stamp& stamp)
{
    char* out = put_bytes(line, "f \"", 3);
    out = put_bytes(out, path, length);
    return static_cast<std::size_t>(out - line) + format_file_tail(out, stamp);
}

std::size_t directory_record_of(char* line, const char* path, std::size_t length)
{
    char* out = put_bytes(line, "d \"", 3);
    out = put_bytes(out, path, length);
    return static_cast<std::size_t>(out - line) + directory_tail(out);
}

} // namespace

std::size_t format_file_record(char* line, const char* path, const file_stamp& stamp)
{
    return file_record_of(line, path, std::strlen(path), stamp);
}

// A calendar field as %02d writes it, the usual two digits at once.
char* put_field(char* out, std::uint32_t value)
{
    return value < 100 ? put_two(out, value) : put_unsigned(out, value, 2);
}

// A year as %d writes it, the usual four digits two at a time.
char* put_year(char* out, std::uint32_t year)
{
    return year >= 1000 && year < 10000 ? put_two(put_two(out, year / 100), year % 100)
                                        : put_unsigned(out, year, 1);
}

std::size_t format_file_tail(char* line, const file_stamp& stamp)
{
    char* out = put_text(line, "\" ");
    out = put_signed_size(out, stamp.size_low);
    out = put_text(out, "  ");
    out = put_field(out, stamp.day);
    *out++ = '/';
    out = put_field(out, stamp.month);
    *out++ = '/';
    out = put_year(out, stamp.year);
    *out++ = ' ';
    out = put_field(out, stamp.hour);
    *out++ = ':';
    out = put_field(out, stamp.minute);
    *out++ = ':';
    out = put_field(out, stamp.second);
    out = put_text(out, record_line_end);
    return static_cast<std::size_t>(out - line);
}

std::size_t format_directory_record(char* line, const char* path)
{
    return directory_record_of(line, path, std::strlen(path));
}

void output_start(record_output& out)
{
    out.used = 0;
    out.reader_gone = false;
    out.stopped = false;
    out.whole = 0;
    std::memset(out.ends, 0, sizeof out.ends);
    output_open(out.file);
}

void print_file_record(record_output& out, const char* path, std::size_t length, const file_stamp& stamp)
{
    if (length < record_path_bytes) {
        record_put(out, file_record_of(out.bytes + out.used, path, length, stamp));
        return;
    }
    char tail[64];
    const std::size_t tail_size = format_file_tail(tail, stamp);
    put_long_path(out, "f \"", path, length, tail, tail_size);
}

void print_directory_record(record_output& out, const char* path, std::size_t length)
{
    if (length < record_path_bytes) {
        record_put(out, directory_record_of(out.bytes + out.used, path, length));
        return;
    }
    char tail[8];
    const std::size_t tail_size = directory_tail(tail);
    put_long_path(out, "d \"", path, length, tail, tail_size);
}

void output_finish(record_output& out)
{
    flush(out);
}
