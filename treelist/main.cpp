// treelist DIR: lists every file and subdirectory below DIR. Exit status 0, whatever happens.
#include "fs.h"
#include "paths.h"
#include "walk.h"

int main(int argc, char** argv)
{
    platform_start();
    if (argc < 2)
        return 0;
    // The root prefix is also the walk's path buffer. An empty root, or one too long for the
    // buffer, lists nothing.
    char path[path_capacity];
    std::size_t length = 0;
    if (make_root_prefix(argv[1], path, sizeof path, path_separator, argument_quote_dropped, length))
        list_tree(path, length);
    return 0;
}
