// Writes the arguments the run-time split its command line into, each followed by a zero byte, to
// standard output: what the splitter's tests compare their own split with.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The arguments as the run-time splits them, without wildcard expansion, as treelist takes them.
extern "C" {
int _dowildcard = 0;
}

int main()
{
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 0; i < __argc; ++i)
        std::fwrite(__argv[i], 1, std::strlen(__argv[i]) + 1, stdout);
    return 0;
}
