// Win32 standard output: WriteFile on the standard output handle, past the run-time's stream, which
// leaves a character device (a console, NUL) unbuffered and, under some run-times, writes it a byte
// at a time. The records carry their own CR LF (record_line_end), so the bytes are those that the
// text-mode stream would write.
#include "fs.h"

bool output_write(const char* bytes, std::size_t size)
{
    HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(output, bytes, static_cast<DWORD>(size), &put, nullptr)) {
            // A pipe whose reader has closed it fails with one of these; anything else (no standard
            // output, a full disk) loses the rest of this piece.
            const DWORD error = GetLastError();
            return error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA && error != ERROR_PIPE_NOT_CONNECTED;
        }
        if (put == 0) {
            // A pipe in the old non-blocking mode that is full takes nothing: wait for its reader.
            Sleep(1);
            continue;
        }
        bytes += put;
        size -= put;
    }
    return true;
}
