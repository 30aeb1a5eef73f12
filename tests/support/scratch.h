// Scratch directories for fixture trees: each one new and unique, below TMPDIR, and removed with
// all it holds when it goes, after the modes the test changed in it are put back; one that cannot
// be removed fails the test that made it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace support {

class scratch {
public:
    // A new empty directory "treelist-<tag>-XXXXXX" below $TMPDIR, or /tmp (on Windows under Wine
    // the same folder through drive Z:, elsewhere the user's temporary folder).
    explicit scratch(const std::string& tag);
    ~scratch();
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;

    const std::string& path() const { return path_; }

    // Changes the mode of `path` (below this directory), for the test to lock an entry; the mode
    // it had is put back by restore_modes(), at the latest when the directory goes. On Windows the
    // host's chmod runs through Wine; what is put back is 0755 for a directory, 0644 for a file.
    void set_mode(const std::string& path, unsigned mode);
    void restore_modes();

private:
    std::string path_;
    std::vector<std::pair<std::string, unsigned>> saved_modes_;
};

// A scratch directory owned by what is running: removed when the current test ends, or, made
// outside a test (in SetUpTestSuite), when its test suite ends; else when the program ends.
std::string scoped_scratch(const std::string& tag);

// Removes `path` and everything below it, making unreadable directories readable first; trees
// deeper than a path can name go too (POSIX).
void remove_tree(const std::string& path);
#ifndef _WIN32
// The same for the entry `name` of the open directory `at` (or AT_FDCWD), without building full paths.
void remove_tree_at(int at, const char* name);
#endif

} // namespace support
