// The product's conversions, storage commit and write: the system's own calls.
#include "win32_calls.h"

// Returns 0 on failure; with a capacity of 0 it writes nothing and returns the size needed.
int wide_to_code_page(UINT code_page, DWORD flags, const wchar_t* wide, int count, char* out, int capacity,
                      const char* default_char, BOOL* used_default)
{
    return WideCharToMultiByte(code_page, flags, wide, count, out, capacity, default_char, used_default);
}

int code_page_to_wide(UINT code_page, DWORD flags, const char* text, int count, wchar_t* out, int capacity)
{
    return MultiByteToWideChar(code_page, flags, text, count, out, capacity);
}

// Committing pages already committed keeps their contents, so storage_extend can pass the whole
// range from its base each time.
void* commit_pages(void* base, SIZE_T bytes)
{
    return VirtualAlloc(base, bytes, MEM_COMMIT, PAGE_READWRITE);
}

// Without an OVERLAPPED structure, put must not be null.
BOOL write_file(HANDLE file, const void* bytes, DWORD size, DWORD* put)
{
    return WriteFile(file, bytes, size, put, nullptr);
}
