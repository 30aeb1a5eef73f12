// Trees deeper than PATH_MAX, built from each level's parent descriptor, and the listing find makes
// of a tree, in treelist's records, to compare with.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace support {

// A chain of `levels` directories below the existing directory `root`: each is named "d" but for
// every `long_every`th, whose name has 255 bytes, and each `file_every`th level (and the root)
// holds a file "f". Returns treelist's records of it in the walk's order.
std::vector<std::string> make_chain(const std::string& root, std::size_t levels, std::size_t long_every,
                                    std::size_t file_every);

// A comb whose walk is known in advance: the chain's levels, `root` the first, each but the last
// holding two subdirectories "a" and "b", of which the one the file system yields first goes on as
// the chain's next level and the other, a leaf holding a file "f", comes after it: so the walk
// needs every level again after everything below it, to open its leaf. Returns treelist's
// records of it in the walk's order, and the paths of its levels (separator included).
struct ordered_comb {
    std::vector<std::string> records;
    std::vector<std::string> levels;
};
ordered_comb make_ordered_comb(const std::string& root, std::size_t levels);

// The records of everything below `root` as find lists it (find -printf, with the
// time in UTC), sorted.
std::vector<std::string> find_records(const std::string& root);

} // namespace support
