// The layer's calls that test builds replace: the conversions between UTF-16 and a code page, the
// commit of the walk's storage, and standard output's write. The layer makes them here and nowhere else, so
// that a test build can link an implementation that holds every conversion to the documented rules of the
// code page (real Windows refuses what Wine lets through), one that refuses memory partway through a walk, or
// a disk that fills; the product's forwards to the system.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// WideCharToMultiByte.
int wide_to_code_page(UINT code_page, DWORD flags, const wchar_t* wide, int count, char* out, int capacity,
                      const char* default_char, BOOL* used_default);
// MultiByteToWideChar.
int code_page_to_wide(UINT code_page, DWORD flags, const char* text, int count, wchar_t* out, int capacity);
// VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE) within a reservation: null when refused.
void* commit_pages(void* base, SIZE_T bytes);
// WriteFile(file, bytes, size, put, nullptr).
BOOL write_file(HANDLE file, const void* bytes, DWORD size, DWORD* put);
