/*
 * Creates a deep directory chain and, separately, obtains find's listing of a tree, both as
 * records of the same form. make_chain notes each record as it creates the entry, so its result is
 * in creation order; find_records runs find through spawn, then splits and sorts the output. A
 * comparison of the two therefore needs the first one sorted as well.
 */
#include "deep_chain_posix.h"

#include "child_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace support {

std::vector<std::string> make_chain(const std::string& root, std::size_t levels, std::size_t long_every,
                                    std::size_t file_every)
{
    // Building and removing the chain holds one descriptor per level at most in this process.
    rlimit limit{};
    // The raised soft limit stays in force for the whole process after the return.
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<std::string> records;
    std::string path = root + "/";
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(root + ": " + std::strerror(errno));
    for (std::size_t level = 0; level < levels; ++level) {
        // Level 0 always matches, which puts a file in the root; with file_every 3 the next are
        // levels 3 and 6. Neither interval may be 0, as both are divisors.
        if (level % file_every == 0) {
            make_file_at(fd, "f");
            records.push_back(file_record(path + "f", 0, fixed_time));
        }
        const std::string name = (level + 1) % long_every == 0 ? std::string(255, 'L') : "d";
        if (mkdirat(fd, name.c_str(), 0755) != 0)
            throw std::runtime_error(path + name + ": " + std::strerror(errno));
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed before the check, so a failed open leaks no descriptor.
        close(fd);
        if (next < 0)
            throw std::runtime_error(path + name + ": " + std::strerror(errno));
        fd = next;
        path += name + "/";
        records.push_back(directory_record(path));
    }
    close(fd);
    return records;
}

std::vector<std::string> find_records(const std::string& root)
{
    support::options run;
    run.program = "find";
    run.wrapper = {"env"};
    run.env_set = {{"TZ", "UTC"}};
    // The root is left out by -mindepth 1, and directories get the trailing slash that
    // directory_record expects.
    run.arguments = {root + "/", "-mindepth", "1",       "(",
                     "-type",    "d",         "-printf", "d \"%p/\"\\n",
                     ")",        "-o",        "-printf", "f \"%p\" %s  %Td/%Tm/%TY %TH:%TM:%.2TS\\n"};
    run.time_limit = std::chrono::seconds(120);
    const support::result result = support::spawn(run);
    if (!result.started() || result.exit_code != 0 || !result.err.empty())
        throw std::runtime_error("find: " + result.error + result.err);
    std::vector<std::string> records = split_records(result.out);
    std::sort(records.begin(), records.end());
    return records;
}

} // namespace support
