// The names the Win32 layer gives entries: what the listing writes for a name found in UTF-16, and
// which form of it the walk follows below. Apart from fs_win32.cpp so that tests can name find
// records made by hand.
//
// A name the ANSI code page holds and Windows allows is written byte for byte and followed as it is.
// Otherwise the listing writes the entry's short name, where it has one that is itself such a name,
// else the '?' form: one '?' for each character the code page lacks or Windows never allows in a
// name (a surrogate pair being one character), so the path opens nothing rather than another
// entry. Windows never allows the separators, ':', the wildcards, '"', '<', '>', '|' and control
// characters, nor a trailing dot or space, which Win32 paths drop; foreign file systems (Linux
// ones under Wine, shares of Unix servers) yield them all the same.
#pragma once

#include "fs.h"

#include <cstddef>

// The flags and arguments for the conversions into `code_page` that the code page takes: UTF-8
// (and GB18030) take only WC_ERR_INVALID_CHARS and no default character, so a failed call is the
// one sign of a character it cannot hold; the others take WC_NO_BEST_FIT_CHARS and report their
// default character.
name_conversion conversion_for(UINT code_page);

// Converts wide[0, count) (count -1: up to and with its zero) into the code page, never by best
// fit. Returns the bytes written (0: failed); `exact` says whether every character was held.
int to_code_page(const name_conversion& conversion, const wchar_t* wide, int count, char* out, int capacity,
                 bool& exact);

// Fills entry.name and entry.walk from the find record's names. The walk follows the name itself
// where Windows allows it, and where only its trailing dots or spaces are at fault (the long form
// of the wide path takes them as they are); else the short name, where that is a name Windows
// allows; else nothing opens the entry and the walk does not enter it.
// True where the name is written and walked as it is, so that no short name was looked at.
bool name_entry(const name_conversion& conversion, dir_entry& entry);

// Fills `key` for a subdirectory named by name_entry: the form that opens it and whether it is a
// link; returns the bytes of it to keep.
std::size_t key_of(const dir_entry& entry, dir_key& key);

// Where subdirectories of one read are opened by the same wide name, enters only the first: the
// others keep their records, marked as opened by nothing. Wine gives sibling names whose Unix bytes
// are no UTF-8 one and the same name (each such byte U+FFFD), which opens only one of them, so each
// record would list that one directory again. The read's records are sink's from `from` on; a table
// of their directories' names goes past them for the check, so the cost is linear. False (and
// sink.refused) where that table cannot be had.
bool mark_repeated_directories(entry_sink& sink, std::size_t from);

// What a file record shows of the find record: its size's low 32 bits and its last-write time.
void stamp_of(const WIN32_FIND_DATAW& entry, file_stamp& stamp);
