// treelist DIR: lists every file and subdirectory below DIR. Exit status 0, whatever happens.
#include "fs.h"
#include "records.h"
#include "walk.h"

namespace {

// The run itself. Its frame holds standard output's buffer, and the walk goes on below it: it is
// never inlined into main, so that nothing large is on the stack before platform_start has made
// room for it (or found that there is none).
[[gnu::noinline]] void list_root(const char* argument)
{
    record_output out;
    output_start(out);
    list_tree(argument, out);
    output_finish(out);
}

} // namespace

int main(int argc, char** argv)
{
    platform_start();
    if (argc >= 2)
        list_root(argv[1]);
    return 0;
}
