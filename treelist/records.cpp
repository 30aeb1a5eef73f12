#include "records.h"

#include <cstdint>
#include <cstdio>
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

void write_line(const char* line, std::size_t size)
{
    (void)std::fwrite(line, 1, size, stdout);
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
    out = put_bytes(out, "\"\n", 2);
    return static_cast<std::size_t>(out - line);
}

} // namespace

std::size_t format_file_record(char* line, const char* path, const file_stamp& stamp)
{
    return file_record_of(line, path, std::strlen(path), stamp);
}

std::size_t format_file_tail(char* line, const file_stamp& stamp)
{
    char* out = put_text(line, "\" ");
    out = put_signed_size(out, stamp.size_low);
    out = put_text(out, "  ");
    out = put_unsigned(out, stamp.day, 2);
    *out++ = '/';
    out = put_unsigned(out, stamp.month, 2);
    *out++ = '/';
    out = put_unsigned(out, stamp.year, 1);
    *out++ = ' ';
    out = put_unsigned(out, stamp.hour, 2);
    *out++ = ':';
    out = put_unsigned(out, stamp.minute, 2);
    *out++ = ':';
    out = put_unsigned(out, stamp.second, 2);
    *out++ = '\n';
    return static_cast<std::size_t>(out - line);
}

std::size_t format_directory_record(char* line, const char* path)
{
    return directory_record_of(line, path, std::strlen(path));
}

void print_file_record(const char* path, dir_handle& dir, const dir_entry& entry)
{
    file_stamp stamp;
    entry_stamp(dir, entry, stamp);
    char line[record_capacity];
    const std::size_t length = std::strlen(path);
    if (length < record_path_bytes) {
        const std::size_t size = file_record_of(line, path, length, stamp);
        write_line(line, size);
        return;
    }
    write_line("f \"", 3);
    write_line(path, length);
    const std::size_t size = format_file_tail(line, stamp);
    write_line(line, size);
}

void print_directory_record(const char* path)
{
    const std::size_t length = std::strlen(path);
    if (length < record_path_bytes) {
        char line[record_capacity];
        const std::size_t size = directory_record_of(line, path, length);
        write_line(line, size);
        return;
    }
    write_line("d \"", 3);
    write_line(path, length);
    write_line("\"\n", 2);
}

bool output_closed()
{
    return std::ferror(stdout) != 0 && output_reader_gone();
}
