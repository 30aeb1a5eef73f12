// Win32 standard output: WriteFile on the standard output handle, past the run-time's stream, which
// leaves a character device (a console, NUL) unbuffered and, under some run-times, writes it a byte
// at a time. The records carry their own CR LF (record_line_end), so the bytes are those that the
// text-mode stream would write.
#include "fs.h"

bool output_write(const char* bytes, std::size_t size)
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
        if (!WriteFile(output, bytes, static_cast<DWORD>(offer), &put, nullptr)) {
            // A pipe whose reader has closed it fails with one of these (the first for a write
            // that was waiting on it full); anything else (no standard output, a full disk) loses
            // the rest of this piece.
            const DWORD error = GetLastError();
            return error != ERROR_BROKEN_PIPE && error != ERROR_NO_DATA && error != ERROR_PIPE_NOT_CONNECTED;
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
        if (put == offer)
            offer *= 2;
    }
    return true;
}
