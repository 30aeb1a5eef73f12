// Win32 standard output: WriteFile on the standard output handle, past the run-time's stream, which
// leaves a character device (a console, NUL) unbuffered and, under some run-times, writes it a byte
// at a time. The records carry their own CR LF (record_line_end), so the bytes are those that the
// text-mode stream would write.
#include "fs.h"
#include "win32_calls.h"

namespace {

bool file_end(HANDLE output, std::uint64_t& size)
{
    LARGE_INTEGER bytes{};
    if (!GetFileSizeEx(output, &bytes) || bytes.QuadPart < 0)
        return false;
    size = static_cast<std::uint64_t>(bytes.QuadPart);
    return true;
}

bool position_of(HANDLE output, std::uint64_t& position)
{
    LARGE_INTEGER at{};
    if (!SetFilePointerEx(output, LARGE_INTEGER{}, &at, FILE_CURRENT) || at.QuadPart < 0)
        return false;
    position = static_cast<std::uint64_t>(at.QuadPart);
    return true;
}

bool move_to(HANDLE output, std::uint64_t position)
{
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(position);
    return SetFilePointerEx(output, at, nullptr, FILE_BEGIN) != 0;
}

} // namespace

// Windows has no file-size limit of a process's own; a full disk may take part of a write before it
// fails. Only a disk file has a position: a console, a pipe or NUL has none to cut back to.
void output_open(output_file& file)
{
    file.room = UINT64_MAX;
    file.start = 0;
    file.written = 0;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    file.cuttable = output != nullptr && output != INVALID_HANDLE_VALUE &&
                    GetFileType(output) == FILE_TYPE_DISK && position_of(output, file.start);
}

// A handle opened to append only (FILE_APPEND_DATA without FILE_WRITE_DATA) writes at the end
// wherever others left it, and may not set the end: SetEndOfFile refuses it, and nothing is cut.
bool output_cut(output_file& file, std::uint64_t keep)
{
    if (!file.cuttable || keep >= file.written)
        return false;
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    const std::uint64_t end = file.start + file.written;
    std::uint64_t position = 0;
    std::uint64_t size = 0;
    if (!position_of(output, position) || position != end || !file_end(output, size) || size != end)
        return false;
    if (!move_to(output, file.start + keep))
        return false;
    if (!SetEndOfFile(output)) {
        (void)move_to(output, end);
        return false;
    }
    file.written = keep;
    return true;
}

output_status output_write(output_file& file, const char* bytes, std::size_t size)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    // What one call offers. A pipe in the old non-blocking mode may take a write whole or not at
    // all, and never one larger than its buffer: where it takes nothing, less is offered, down to
    // a byte, and then its reader is waited for; what it takes lets the offer grow again.
    std::size_t offer = size;
    while (size > 0) {
        if (offer > size)
            offer = size;
        DWORD put = 0;
        if (!write_file(output, bytes, static_cast<DWORD>(offer), &put)) {
            // A pipe whose reader has closed it fails with one of these (the first for a write
            // that was waiting on it full); anything else (no standard output, a full disk) loses
            // the rest of this piece.
            const DWORD error = GetLastError();
            file.written += put;
            return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED
                       ? output_status::reader_gone
                       : output_status::failed;
        }
        if (put == 0) {
            if (offer > 1)
                offer /= 2;
            else
                Sleep(1);
            continue;
        }
        bytes += put;
        size -= put;
        file.written += put;
        if (put == offer)
            offer *= 2;
    }
    return output_status::written;
}
