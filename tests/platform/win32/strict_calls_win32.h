// The rules the strict conversions hold WideCharToMultiByte to (strict_calls_win32.cpp), for tests
// of a choice of flags in code pages Wine does not have.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The error Windows fails a conversion into `code_page` with, given these flags and a default
// character or its report asked for or not; 0 where it takes them.
DWORD strict_refusal(UINT code_page, DWORD flags, bool asks_default);
