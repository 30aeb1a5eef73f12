// Fixture trees described by a table of entries: built on disk with exact sizes and times, and the
// listing of one checked against the table.
#pragma once

#include "child_process.h"
#include "listing.h"

#include <cstdint>
#include <string>
#include <vector>

namespace support {

// One entry of a fixture tree; `path` uses '/' and is relative to the fixture root.
struct entry {
    std::string path;
    bool directory = false;
    std::uint64_t size = 0;
    int year = 2000, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

civil_time time_of(const entry& e);
std::int64_t unix_seconds(const entry& e);

// Creates every entry below `root` (which must exist), with its exact size (sparse past a few
// bytes) and last-write time.
void build_tree(const std::string& root, const std::vector<entry>& entries);
void set_last_write_utc(const std::string& path, const entry& e);
// Extends an empty file to `size` bytes without writing them (sparse where the file system can).
void set_size(const std::string& path, std::uint64_t size);

// The record the walk writes for `e` below `prefix`, line end included.
std::string expected_record(const std::string& prefix, const entry& e);
std::vector<std::string> expected_records(const std::string& prefix, const std::vector<entry>& entries);

// Expects a run in time with exit status 0, nothing on standard error, and exactly the records of
// `tree` below `prefix`, each whole with its line end, in an order the walk guarantees.
void expect_listing(const result& run, const std::string& prefix, const std::vector<entry>& tree);

} // namespace support
