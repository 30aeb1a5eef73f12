/*
 * Builds directory trees on disk along with the records a listing of them must hold, and reads a
 * tree back through find for comparison. make_chain steps down by descriptor, so PATH_MAX does not
 * bound its depth, while make_ordered_comb passes full paths to the system and has to stay below
 * that limit. A failed step throws std::runtime_error.
 */
#include "deep_chain_posix.h"

#include "child_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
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
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::vector<std::string> records;
    std::string path = root + "/";
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(root + ": " + std::strerror(errno));
    for (std::size_t level = 0; level < levels; ++level) {
        // Neither interval may be 0, since both are divisors. With `file_every` 3, levels 0
        // (`root` itself), 3 and 6 get a file. Its record is added before the subdirectory's, as
        // the walk lists files first.
        if (level % file_every == 0) {
            make_file_at(fd, "f");
            records.push_back(file_record(path + "f", 0, fixed_time));
        }
        const std::string name = (level + 1) % long_every == 0 ? std::string(255, 'L') : "d";
        if (mkdirat(fd, name.c_str(), 0755) != 0)
            throw std::runtime_error(path + name + ": " + std::strerror(errno));
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // Once the child is open its parent is no longer needed. `path` serves only the records
        // and messages, so it may outgrow PATH_MAX.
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

ordered_comb make_ordered_comb(const std::string& root, std::size_t levels)
{
    ordered_comb comb;
    std::vector<std::string> leaves;
    std::string path = root + "/";
    for (std::size_t level = 0; level < levels; ++level) {
        comb.levels.push_back(path);
        if (level + 1 == levels)
            break;
        for (const char* name : {"a", "b"})
            if (mkdir((path + name).c_str(), 0755) != 0)
                throw std::runtime_error(path + name + ": " + std::strerror(errno));
        // The order of a directory's entries stays as long as the directory is not changed.
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr)
            throw std::runtime_error(path + ": " + std::strerror(errno));
        std::string first;
        while (const dirent* entry = readdir(dir))
            if (first.empty() && entry->d_name[0] != '.')
                first = entry->d_name;
        closedir(dir);
        const std::string leaf = path + (first == "a" ? "b" : "a") + "/";
        // This changes the leaf and not `path`, so the order just read still holds.
        make_file(leaf + "f");
        leaves.push_back(leaf);
        path += first + "/";
        comb.records.push_back(directory_record(path));
    }
    // The walk meets the leaves on its way back up, deepest first. With 3 levels the records are
    // the two chain directories, then level 1's leaf and its file, then level 0's leaf and its
    // file.
    for (auto leaf = leaves.rbegin(); leaf != leaves.rend(); ++leaf) {
        comb.records.push_back(directory_record(*leaf));
        comb.records.push_back(file_record(*leaf + "f", 0, fixed_time));
    }
    return comb;
}

std::vector<std::string> find_records(const std::string& root)
{
    support::options run;
    run.program = "find";
    run.wrapper = {"env"};
    run.env_set = {{"TZ", "UTC"}};
    // `-mindepth 1` leaves out `root` itself, and the precision in `%.2TS` cuts the fraction off
    // the seconds.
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
