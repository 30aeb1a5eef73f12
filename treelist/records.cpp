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

// Hands the buffer on; once the reader has gone nothing more is.
void flush(record_output& out)
{
    if (out.used != 0 && !out.reader_gone && !output_write(out.bytes, out.used))
        out.reader_gone = true;
    out.used = 0;
}

// A record has just been put in the buffer: it goes out with the others once they fill
// output_buffer_bytes, which leaves room for the longest record after the rest. So the record that
// finds the reader gone is the last one the walk makes.
void record_put(record_output& out, std::size_t size)
{
    out.used += size;
    if (out.used >= output_buffer_bytes)
        flush(out);
}

// A record of a path too long to be formatted whole, as a stream writes more than its buffer holds:
// its head goes out with the records before it, the path on its own, straight from the walk's
// buffer, and the rest of the record stays in the buffer with the records after it.
void put_long_path(record_output& out, const char* head, const char* path, std::size_t length)
{
    out.used = static_cast<std::size_t>(put_text(out.bytes + out.used, head) - out.bytes);
    flush(out);
    if (!out.reader_gone && !output_write(path, length))
        out.reader_gone = true;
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
}

void print_file_record(record_output& out, const char* path, std::size_t length, const file_stamp& stamp)
{
    if (length < record_path_bytes) {
        record_put(out, file_record_of(out.bytes + out.used, path, length, stamp));
        return;
    }
    put_long_path(out, "f \"", path, length);
    record_put(out, format_file_tail(out.bytes + out.used, stamp));
}

void print_directory_record(record_output& out, const char* path, std::size_t length)
{
    if (length < record_path_bytes) {
        record_put(out, directory_record_of(out.bytes + out.used, path, length));
        return;
    }
    put_long_path(out, "d \"", path, length);
    record_put(out, directory_tail(out.bytes + out.used));
}

void output_finish(record_output& out)
{
    flush(out);
}
