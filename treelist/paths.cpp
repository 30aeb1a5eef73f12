#include "paths.h"

#include "fs.h"

#include <cstring>

bool path_append(char* buffer, std::size_t capacity, std::size_t& length, const char* text)
{
    const std::size_t added = std::strlen(text);
    if (length >= capacity || added >= capacity - length)
        return false;
    std::memcpy(buffer + length, text, added + 1);
    length += added;
    return true;
}

namespace {

// Whether the last character of text[0, size) is `separator`: the string is stepped through from
// its start, since a trail byte cannot be told from a single-byte character on its own.
bool ends_in_separator(const char* text, std::size_t size, char separator)
{
    std::size_t last = 0;
    for (std::size_t at = 0; at < size; at += (is_lead_byte(text[at]) && at + 1 < size) ? 2u : 1u)
        last = at;
    return last + 1 == size && text[last] == separator;
}

} // namespace

bool make_root_prefix(const char* argument, char* buffer, std::size_t capacity, char separator,
                      bool drop_quote, std::size_t& length)
{
    std::size_t size = std::strlen(argument);
    if (drop_quote) {
        // A command prompt keeps the blank before a redirect ("C:\dir\" > out), and the run-time
        // takes it into the argument after the quote: blanks after the last quote go with it. By
        // byte: no double-byte code page has a quote, a space or a tab as a character's second byte.
        std::size_t quote = size;
        while (quote > 0 && (argument[quote - 1] == ' ' || argument[quote - 1] == '\t'))
            --quote;
        if (quote > 0 && argument[quote - 1] == '"')
            size = quote - 1;
    }
    if (size == 0)
        return false;
    const bool needs_separator = !ends_in_separator(argument, size, separator);
    const std::size_t total = size + (needs_separator ? 1 : 0);
    if (total >= capacity)
        return false;
    std::memcpy(buffer, argument, size);
    if (needs_separator)
        buffer[size] = separator;
    buffer[total] = '\0';
    length = total;
    return true;
}
