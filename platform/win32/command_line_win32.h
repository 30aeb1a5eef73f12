// The root argument read again from the UTF-16 command line: split by the run-time's own rules,
// converted as names are, and compared with the run-time's argument 1. Apart from fs_win32.cpp so
// that tests can split lines of their own.
//
// The rules, as the run-time applies them to every argument, the program's name included: spaces
// and tabs end an argument outside a quoted stretch; a double quote that no backslash escapes
// starts or ends a quoted stretch and is dropped, but within one a pair of double quotes is one
// double quote, the stretch going on; backslashes are ordinary except directly before a double
// quote, where each pair gives one backslash and an odd one left over makes the quote an ordinary
// character. Spaces and tabs between arguments are skipped; in front of the program's name they
// end it at once, so that it is empty.
#pragma once

#include "fs.h"

#include <cstddef>

// Where a split of the line stands: inside one argument, or at the start of the next one.
struct argument_cursor {
    const wchar_t* at;   // the next unit of the line to read
    std::size_t slashes; // backslashes that the argument holds before `at`
    bool literal_quote;  // the double quote at `at` is an ordinary character
    bool quoted;         // within a quoted stretch
};

// Places `cursor` at the start of argument `index` of `line` (0: the program's name). False when
// the line has no such argument.
bool argument_start(const wchar_t* line, unsigned index, argument_cursor& cursor);

// Copies the next units of the cursor's argument into `out` (room for `capacity` units, at least
// two), a surrogate pair always whole in one piece; returns how many, 0 at the argument's end.
std::size_t argument_read(argument_cursor& cursor, wchar_t* out, std::size_t capacity);

// Whether argument 1 of `line`, converted as names are (never by best fit), is `argument` byte for
// byte.
bool root_argument_exact(const name_conversion& conversion, const wchar_t* line, const char* argument);

// The same for the process's own command line and the argument 1 its run-time split it into.
bool command_line_root_exact(const name_conversion& conversion);
