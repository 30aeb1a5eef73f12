// treelist DIR: lists every file and subdirectory below DIR. Exit status 0, whatever happens.
#include "fs.h"
#include "paths.h"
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
    // The root prefix is also the walk's path buffer. An empty root, or one too long for the
    // buffer, lists nothing.
    char path[path_capacity];
    std::size_t length = 0;
    if (make_root_prefix(argv[1], path, sizeof path, path_separator, argument_quote_dropped, length))
        list_tree(path, length);
    std::exit(0);
}
