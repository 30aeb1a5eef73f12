/*
 * Splits a UTF-16 command line one unit at a time and checks that an argument converts to exactly
 * the bytes given. The whole state of a split is in the cursor, so a copy of it is enough to take
 * a read back. argument_start places the cursor by reading through the earlier arguments;
 * argument_read then drains the wanted one in pieces, which root_argument_exact converts and
 * compares at a running offset.
 */
#include "command_line_win32.h"

#include "names_win32.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_blank(wchar_t unit)
{
    return unit == L' ' || unit == L'\t';
}

// The argument's next unit, 0 at its end.
wchar_t next_unit(argument_cursor& cursor)
{
    for (;;) {
        // Backslashes counted below are handed out first, before the quote that follows them is
        // looked at.
        if (cursor.slashes > 0) {
            --cursor.slashes;
            return L'\\';
        }
        const wchar_t unit = *cursor.at;
        if (unit == L'"') {
            if (cursor.literal_quote) {
                cursor.literal_quote = false;
                ++cursor.at;
                return L'"';
            }
            // Tested after the escaped case, so an escaped quote never pairs with the one behind
            // it. Within quotes, a""b reads as a"b.
            if (cursor.quoted && cursor.at[1] == L'"') {
                cursor.at += 2;
                return L'"';
            }
            cursor.quoted = !cursor.quoted;
            ++cursor.at;
            continue;
        }
        if (unit == L'\\') {
            const wchar_t* end = cursor.at;
            while (*end == L'\\')
                ++end;
            const auto run = static_cast<std::size_t>(end - cursor.at);
            cursor.at = end;
            const bool before_quote = *end == L'"';
            // Three backslashes and a quote give `slashes` 1 and `literal_quote` true: one
            // backslash, then the quote as a character. Two give one backslash, and the quote then
            // opens or closes a stretch.
            cursor.slashes = before_quote ? run / 2 : run;
            cursor.literal_quote = before_quote && run % 2 != 0;
            continue;
        }
        // The ending unit is not consumed, so further calls return 0 again. An unclosed quote runs
        // to the line's end.
        if (unit == L'\0' || (!cursor.quoted && is_blank(unit)))
            return L'\0';
        ++cursor.at;
        return unit;
    }
}

} // namespace

bool argument_start(const wchar_t* line, unsigned index, argument_cursor& cursor)
{
    cursor = {line, 0, false, false};
    for (unsigned skipped = 0; skipped < index; ++skipped) {
        while (next_unit(cursor) != L'\0') {
        }
        while (is_blank(*cursor.at))
            ++cursor.at;
        // Blanks after the last argument do not start another one.
        if (*cursor.at == L'\0')
            return false;
    }
    return true;
}

std::size_t argument_read(argument_cursor& cursor, wchar_t* out, std::size_t capacity)
{
    std::size_t count = 0;
    while (count < capacity) {
        const argument_cursor before = cursor;
        const wchar_t unit = next_unit(cursor);
        if (unit == L'\0')
            break;
        // With room for 64 and 63 copied, a high surrogate is put back and 63 returned. With room
        // for one, that would return 0 and look like the end.
        if (count + 1 == capacity && IS_HIGH_SURROGATE(unit)) {
            cursor = before; // the pair starts the next piece
            break;
        }
        out[count++] = unit;
    }
    return count;
}

bool root_argument_exact(const name_conversion& conversion, const wchar_t* line, const char* argument)
{
    argument_cursor cursor;
    if (!argument_start(line, 1, cursor))
        return false;
    constexpr std::size_t piece = 64;
    std::size_t at = 0;
    for (;;) {
        wchar_t wide[piece];
        const std::size_t count = argument_read(cursor, wide, piece);
        // Both must end together: a longer `argument` fails here, a shorter one in the comparison
        // below.
        if (count == 0)
            return argument[at] == '\0';
        // Four bytes hold any character of any code page.
        char out[piece * 4];
        bool exact = false;
        const int size = to_code_page(conversion, wide, static_cast<int>(count), out, sizeof out, exact);
        if (!exact || std::strncmp(argument + at, out, static_cast<std::size_t>(size)) != 0)
            return false;
        at += static_cast<std::size_t>(size);
    }
}

bool command_line_root_exact(const name_conversion& conversion)
{
    return __argc >= 2 && root_argument_exact(conversion, GetCommandLineW(), __argv[1]);
}
