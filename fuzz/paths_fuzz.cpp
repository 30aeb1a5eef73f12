// Fuzzes the root-argument normaliser and the path builder the way the walk uses them: a root, then
// names appended one after another into one buffer, with a separator after some of them. Every step
// is checked against a plain model of what it must produce; the buffer is a heap block of exactly
// its capacity, so that AddressSanitizer sees any byte written past it.
#include "paths.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The code page of the current input: single-byte (as on POSIX), or double-byte with the lead
// bytes of Shift-JIS, so that the by-character test of the trailing separator is fuzzed too.
bool double_byte = false;

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// Offsets at which the characters of `text` start, lead byte and trail byte making one character.
std::vector<std::size_t> character_starts(const std::string& text)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        starts.push_back(at);
        const auto byte = static_cast<unsigned char>(text[at]);
        const bool lead = double_byte && ((byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC));
        at += lead && at + 1 < text.size() ? 2 : 1;
    }
    return starts;
}

bool ends_in_character(const std::string& text, char separator)
{
    const std::vector<std::size_t> starts = character_starts(text);
    return !starts.empty() && starts.back() == text.size() - 1 && text.back() == separator;
}

} // namespace

bool is_lead_byte(char byte)
{
    const auto value = static_cast<unsigned char>(byte);
    return double_byte && ((value >= 0x81 && value <= 0x9F) || (value >= 0xE0 && value <= 0xFC));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    double_byte = (data[0] & 1) != 0;
    const char separator = (data[0] & 2) ? '\\' : '/';
    // Small capacities reach the limits often; 4096 is the POSIX buffer itself.
    const std::size_t capacity = (data[0] & 4) ? 1 + (std::size_t{data[1]} | std::size_t{data[2]} << 8) % 4096
                                               : 1 + data[1] % 64;
    // The rest: the argument, then the names, separated by zero bytes.
    std::vector<std::string> parts(1);
    for (std::size_t i = 3; i < size; ++i) {
        if (data[i] == 0)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }

    char* buffer = new char[capacity];
    std::memset(buffer, 0x55, capacity);
    std::size_t length = 12345;

    const std::string& argument = parts[0];
    const bool drop_quote = (data[0] & 8) != 0;
    // Where the quote is dropped, it goes with any blanks after it; blanks alone stay.
    std::string stripped = argument;
    if (drop_quote) {
        const std::size_t last = stripped.find_last_not_of(" \t");
        if (last != std::string::npos && stripped[last] == '"')
            stripped.erase(last);
    }
    std::string prefix = stripped;
    if (!ends_in_character(stripped, separator))
        prefix += separator;

    const bool made = make_root_prefix(argument.c_str(), buffer, capacity, separator, drop_quote, length);
    const bool fits = !stripped.empty() && prefix.size() < capacity;
    require(made == fits);
    if (!made) {
        delete[] buffer;
        return 0;
    }
    require(length == prefix.size());
    require(std::strlen(buffer) == length);
    require(std::string(buffer, length) == prefix);
    require(buffer[length - 1] == separator);

    // The walk's pattern: each name after the current prefix, sometimes followed by a separator
    // (a subdirectory, which then becomes the prefix), or cut off again (a file).
    std::string model = prefix;
    const std::string separator_text(1, separator);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        const std::string& name = parts[i];
        const std::string before(buffer, capacity);
        const std::size_t start = length;
        const bool appended = path_append(buffer, capacity, length, name.c_str());
        require(appended == (model.size() + name.size() < capacity));
        if (!appended) {
            require(length == start);
            require(std::string(buffer, capacity) == before);
            continue;
        }
        require(length == model.size() + name.size());
        require(std::memcmp(buffer, (model + name).c_str(), length + 1) == 0);
        if (name.size() % 2 == 0) {
            // A file: its name is cut off again, as the walk does.
            buffer[start] = '\0';
            length = start;
            continue;
        }
        const bool separated = path_append(buffer, capacity, length, separator_text.c_str());
        require(separated == (model.size() + name.size() + 1 < capacity));
        if (!separated) {
            require(length == model.size() + name.size());
            buffer[start] = '\0';
            length = start;
            continue;
        }
        model += name + separator_text;
        require(length == model.size() && buffer[length - 1] == separator && buffer[length] == '\0');
    }

    // An append onto a length that already fills the buffer must refuse without touching it.
    std::size_t full = capacity;
    require(!path_append(buffer, capacity, full, "") && full == capacity);

    delete[] buffer;
    return 0;
}
