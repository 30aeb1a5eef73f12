#include "paths.h"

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

bool make_root_prefix(const char* argument, char* buffer, std::size_t capacity, char separator,
                      std::size_t& length)
{
    std::size_t size = std::strlen(argument);
    if (size > 0 && argument[size - 1] == '"')
        --size;
    if (size == 0)
        return false;
    const bool needs_separator = argument[size - 1] != separator;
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
