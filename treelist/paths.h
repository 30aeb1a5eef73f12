// Building paths in fixed buffers: every append checks that the text and its zero byte fit.
#pragma once

#include <cstddef>

// Appends `text` to the string of `length` bytes in `buffer` (of `capacity` bytes). On success the new
// length is stored in `length`; when the result would not fit, nothing is changed and false is returned.
bool path_append(char* buffer, std::size_t capacity, std::size_t& length, const char* text);

// Turns a command-line argument into a directory prefix in `buffer`: where `drop_quote` says so, one
// trailing double quote is removed, together with any spaces and tabs after it (and only there: a
// blank after anything else stays), then `separator` is appended unless the last character already
// is one. The test is by character: the second byte of a double-byte character is never taken for a
// separator, so a root whose last character merely ends in that byte still gets one. False, with
// `buffer` holding nothing usable, when the argument is empty (before or after the quote is removed)
// or the prefix does not fit.
bool make_root_prefix(const char* argument, char* buffer, std::size_t capacity, char separator,
                      bool drop_quote, std::size_t& length);
