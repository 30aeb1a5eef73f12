// treelist DIR: lists every file and subdirectory below DIR. Exit status 0, whatever happens.
#include "fs.h"
#include "walk.h"

#include <cstdio>
#include <cstdlib>
#ifndef _WIN32
#include <unistd.h>
#endif

int main(int argc, char** argv)
{
    platform_start();
#ifndef _WIN32
    // Fewer, larger writes for wide directories (a terminal still gets whole lines). The buffer
    // lives in this frame, so main ends in exit(), which flushes the stream while the frame is
    // still there, and never returns.
    char output[output_buffer_bytes];
    (void)std::setvbuf(stdout, output, isatty(STDOUT_FILENO) != 0 ? _IOLBF : _IOFBF, sizeof output);
#endif
    if (argc < 2)
        std::exit(0);
    list_root(argv[1]);
    std::exit(0);
}
