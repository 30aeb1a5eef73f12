#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace harness {

std::string treelist_program;
std::string self_program;

namespace {

std::string native(const std::string& relative)
{
    std::string out = relative;
    for (char& c : out)
        if (c == '/')
            c = sep;
    return out;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

} // namespace

std::string scratch_dir(const std::string& name)
{
#ifdef _WIN32
    const fs::path base = fs::path("Z:\\tmp") / ("treelist-tests-" + std::to_string(getpid()));
#else
    const fs::path base = fs::path("/tmp") / ("treelist-tests-" + std::to_string(getpid()));
#endif
    const fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir.string();
}

void remove_tree(const std::string& path)
{
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

void build_tree(const std::string& root, const std::vector<entry>& entries)
{
    for (const entry& e : entries) {
        const fs::path path = fs::path(root) / native(e.path);
        fs::create_directories(path.parent_path());
        if (e.directory) {
            fs::create_directory(path);
        } else if (e.size <= 65536) {
            std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(e.size), 'x');
        } else {
            std::ofstream(path, std::ios::binary).close();
            set_size(path.string(), e.size);
        }
    }
    // Times last, since creating children touches their directory.
    for (const entry& e : entries)
        set_last_write_utc((fs::path(root) / native(e.path)).string(), e);
}

std::string expected_record(const std::string& prefix, const entry& e)
{
    std::string line;
    if (e.directory) {
        line = "d \"" + prefix + native(e.path) + sep + "\"";
    } else {
        const std::string path = prefix + native(e.path);
        std::string text(path.size() + 64, '\0');
        const auto size = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.size));
        const int written = std::snprintf(&text[0], text.size(), "f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d",
                                          path.c_str(), static_cast<int>(size), e.day, e.month, e.year,
                                          e.hour, e.minute, e.second);
        line = text.substr(0, static_cast<std::size_t>(written));
    }
    return line + line_end;
}

std::vector<std::string> expected_records(const std::string& prefix, const std::vector<entry>& entries)
{
    std::vector<std::string> out;
    for (const entry& e : entries)
        out.push_back(expected_record(prefix, e));
    return out;
}

std::vector<std::string> split_records(const std::string& out)
{
    std::vector<std::string> records;
    const std::string end = line_end;
    std::size_t start = 0;
    while (start < out.size()) {
        const auto found = out.find('\n', start);
        if (found == std::string::npos) {
            records.push_back(out.substr(start));
            break;
        }
        records.push_back(out.substr(start, found + 1 - start));
        start = found + 1;
    }
    return records;
}

std::string order_violation(const std::vector<std::string>& records, const std::string& prefix)
{
    struct open_directory {
        std::string prefix;
        bool subdirectory_seen;
    };
    std::vector<open_directory> open{{prefix, false}};
    for (const auto& record : records) {
        // The path runs from the first quote to the last: a name may hold quotes of its own.
        const std::size_t close_quote = record.rfind('"');
        if (record.size() < 5 || (record[0] != 'f' && record[0] != 'd') || record.compare(1, 2, " \"") != 0 ||
            close_quote < 3)
            return "malformed record: " + record;
        const bool is_directory = record[0] == 'd';
        const std::string path = record.substr(3, close_quote - 3);
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() <= prefix.size())
            return "record outside the listed tree: " + record;
        if (is_directory != (path.back() == sep))
            return "separator at the end of a file path, or missing from a directory's: " + record;
        const std::string own = is_directory ? path.substr(0, path.size() - 1) : path;
        const std::string parent = own.substr(0, own.rfind(sep) + 1);
        while (!open.empty() && open.back().prefix != parent)
            open.pop_back();
        if (open.empty())
            return "record not inside the listing of its directory: " + record;
        if (!is_directory && open.back().subdirectory_seen)
            return "file record after a subdirectory of the same directory: " + record;
        if (is_directory) {
            open.back().subdirectory_seen = true;
            open.push_back({path, false});
        }
    }
    return {};
}

void expect_listing(const child_result& result, const std::string& prefix, const std::vector<entry>& tree)
{
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    std::vector<std::string> got = split_records(result.out);
    EXPECT_EQ(order_violation(got, prefix), "");
    std::vector<std::string> want = expected_records(prefix, tree);
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

child_result run_treelist(const std::string& root)
{
#ifdef _WIN32
    return run_raw(treelist_program, root);
#else
    return run_args(treelist_program, {root});
#endif
}

// Unix seconds of a fixture entry's time; used by both platforms' set_last_write_utc.
std::int64_t unix_seconds(const entry& e)
{
    return days_from_civil(e.year, static_cast<unsigned>(e.month), static_cast<unsigned>(e.day)) * 86400 +
           e.hour * 3600 + e.minute * 60 + e.second;
}

} // namespace harness
