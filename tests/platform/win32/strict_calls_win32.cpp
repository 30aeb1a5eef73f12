// The layer's conversions held to the rules Windows documents for each code page, for test builds:
// Wine converts whatever it is given, while Windows refuses flags and arguments a code page does
// not take. A call against the rules fails as Windows fails it (0 and the documented error) and
// says so on standard error, which every run of the tests expects empty; any other call goes to
// the system.
#include "strict_calls_win32.h"
#include "win32_calls.h"

#include <cstdio>

namespace {

UINT actual_code_page(UINT code_page)
{
    switch (code_page) {
    case CP_ACP:
    case CP_THREAD_ACP:
        return GetACP();
    case CP_OEMCP:
        return GetOEMCP();
    default:
        return code_page;
    }
}

// Code pages whose conversions take no flags at all: ISO-2022 and the like, ISCII, UTF-7, Symbol.
bool takes_no_flags(UINT code_page)
{
    return code_page == 42 || code_page == 50220 || code_page == 50221 || code_page == 50222 ||
           code_page == 50225 || code_page == 50227 || code_page == 50229 ||
           (code_page >= 57002 && code_page <= 57011) || code_page == CP_UTF7;
}

// UTF-8 and GB18030 take only the flag that makes an invalid character fail the call.
bool takes_only_invalid_flag(UINT code_page)
{
    return code_page == CP_UTF8 || code_page == 54936;
}

int refuse(const char* call, UINT code_page, DWORD flags, DWORD error)
{
    std::fprintf(stderr, "strict: %s(code page %u, flags 0x%lx) fails on Windows with error %lu\n", call,
                 code_page, static_cast<unsigned long>(flags), static_cast<unsigned long>(error));
    SetLastError(error);
    return 0;
}

} // namespace

DWORD strict_refusal(UINT code_page, DWORD flags, bool asks_default)
{
    const UINT actual = actual_code_page(code_page);
    const bool flags_refused = takes_no_flags(actual) ? flags != 0
                               : takes_only_invalid_flag(actual)
                                   ? (flags & ~static_cast<DWORD>(WC_ERR_INVALID_CHARS)) != 0
                                   : (flags & WC_ERR_INVALID_CHARS) != 0;
    if (flags_refused)
        return ERROR_INVALID_FLAGS;
    if ((actual == CP_UTF8 || actual == CP_UTF7) && asks_default)
        return ERROR_INVALID_PARAMETER;
    return 0;
}

int wide_to_code_page(UINT code_page, DWORD flags, const wchar_t* wide, int count, char* out, int capacity,
                      const char* default_char, BOOL* used_default)
{
    const DWORD error = strict_refusal(code_page, flags, default_char != nullptr || used_default != nullptr);
    if (error != 0)
        return refuse("WideCharToMultiByte", actual_code_page(code_page), flags, error);
    return WideCharToMultiByte(code_page, flags, wide, count, out, capacity, default_char, used_default);
}

int code_page_to_wide(UINT code_page, DWORD flags, const char* text, int count, wchar_t* out, int capacity)
{
    const UINT actual = actual_code_page(code_page);
    const bool flags_refused = takes_no_flags(actual) ? flags != 0
                               : takes_only_invalid_flag(actual)
                                   ? (flags & ~static_cast<DWORD>(MB_ERR_INVALID_CHARS)) != 0
                                   : false;
    if (flags_refused)
        return refuse("MultiByteToWideChar", actual, flags, ERROR_INVALID_FLAGS);
    return MultiByteToWideChar(code_page, flags, text, count, out, capacity);
}
