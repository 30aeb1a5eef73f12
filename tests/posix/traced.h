// Running treelist under limits set in the child before it starts, and optionally under ptrace,
// stopped at each openat (or openat2) it makes so that the test can change the tree at that exact point.
#pragma once

#include "child.h"

#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace posix_test {

struct resource_limit {
    int resource;
    rlim_t soft;
    rlim_t hard;
};

struct limited_options {
    std::vector<resource_limit> limits;
    // Called at the entry of every openat of the child with the name it opens and the child's pid,
    // before the kernel looks the name up. Empty: the child runs untraced.
    std::function<void(const std::string& name, pid_t child)> on_openat;
    const char* program = treelist_program;
};

// Standard output and error go to files and are read once the child has ended.
run_result run_limited(const std::vector<std::string>& arguments, const limited_options& options);

// The directories that `child` holds open, as the paths their descriptors name.
std::vector<std::string> open_directories(pid_t child);

} // namespace posix_test
