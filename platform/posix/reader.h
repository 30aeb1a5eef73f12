// The one part of the POSIX layer that differs between the two directory readers: raw records
// (reader_getdents.cpp) or the portable directory stream (reader_stream.cpp). Everything else,
// opening, the cache of descriptors, types and stamps, is fs_posix.cpp's.
#pragma once

#include "fs.h"

// Reads the directory that `dir.fd` holds, from its start, whole, handing each entry to
// reader_add. False: nothing could be read.
bool reader_read(dir_handle& dir, entry_sink& sink);
// Gives the descriptor up (and the stream that owns it, where the reader made one).
void reader_close(dir_handle& dir);

// Adds one entry as the directory gives it: its name and its d_type (DT_UNKNOWN where none is
// given); once the directory is read, the layer finds the type where it was not given, and each
// file's stamp. False: storage was refused, and the read stops.
bool reader_add(dir_handle& dir, entry_sink& sink, const char* name, unsigned char type);
