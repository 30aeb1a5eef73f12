// Runs the walk over the in-memory layer and checks what it did.
#include "memfs.h"
#include "records.h"
#include "walk.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>

namespace memfs {

namespace {

std::vector<std::string> split_records(const std::string& text)
{
    std::vector<std::string> records;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        records.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return records;
}

// Reads decimal digits that end at `end` (exclusive), going backwards; at least `least` of them.
bool digits_before(const std::string& line, std::size_t& end, std::size_t least)
{
    std::size_t count = 0;
    while (end > 0 && line[end - 1] >= '0' && line[end - 1] <= '9') {
        --end;
        ++count;
    }
    return count >= least;
}

bool char_before(const std::string& line, std::size_t& end, char c)
{
    if (end == 0 || line[end - 1] != c)
        return false;
    --end;
    return true;
}

// The path of a file record `f "<path>" <size>  DD/MM/Y HH:MM:SS`, read from the end since the
// path may hold quotes and spaces; false when the line is not one.
bool file_record_path(const std::string& line, std::string& path)
{
    std::size_t end = line.size();
    const bool tail = digits_before(line, end, 2) && char_before(line, end, ':') &&
                      digits_before(line, end, 2) && char_before(line, end, ':') &&
                      digits_before(line, end, 2) && char_before(line, end, ' ') &&
                      digits_before(line, end, 1) && char_before(line, end, '/') &&
                      digits_before(line, end, 2) && char_before(line, end, '/') &&
                      digits_before(line, end, 2) && char_before(line, end, ' ') &&
                      char_before(line, end, ' ') && digits_before(line, end, 1);
    if (!tail)
        return false;
    (void)char_before(line, end, '-');
    if (!char_before(line, end, ' ') || !char_before(line, end, '"') || end < 3 ||
        line.compare(0, 3, "f \"") != 0)
        return false;
    path = line.substr(3, end - 3);
    return true;
}

bool directory_record_path(const std::string& line, std::string& path)
{
    if (line.size() < 5 || line.compare(0, 3, "d \"") != 0 || line.back() != '"')
        return false;
    path = line.substr(3, line.size() - 4);
    return path.back() == '/';
}

std::string file_line(const std::string& path, const file_stamp& s)
{
    char text[path_capacity + 128];
    std::snprintf(text, sizeof text, "f \"%s\" %d  %02d/%02d/%d %02d:%02d:%02d\n", path.c_str(),
                  static_cast<int>(static_cast<std::int32_t>(s.size_low)), s.day, s.month, s.year, s.hour,
                  s.minute, s.second);
    return text;
}

bool is_dot_name(const std::string& name)
{
    return name == "." || name == "..";
}

// The directory a record's path is in: up to and including the last separator before its name.
std::string parent_of(const std::string& path)
{
    const std::size_t end = path.back() == '/' ? path.size() - 1 : path.size();
    return path.substr(0, path.rfind('/', end - 1) + 1);
}

} // namespace

walk_result walk(const layout& root, const std::string& prefix, const output_plan& plan)
{
    mount(root, prefix, plan);
    // Standard output's buffer in this frame, as in the entry's.
    record_output out;
    output_start(out);
    list_tree(prefix.c_str(), out);
    walk_returned();
    output_finish(out);
    return unmount();
}

std::vector<std::string> outline(const std::string& text)
{
    std::vector<std::string> lines;
    for (const std::string& record : split_records(text)) {
        std::string path;
        if (file_record_path(record, path))
            lines.push_back("f " + path);
        else if (directory_record_path(record, path))
            lines.push_back("d " + path);
        else
            lines.push_back("? " + record);
    }
    return lines;
}

std::vector<std::string> check(const walk_result& result, const std::string& prefix)
{
    std::vector<std::string> broken = result.violations;
    // A write that failed with the reader there stops the output and not the walk; so does a
    // record that would pass the output's limit. The head of a long record may have gone out then,
    // and nothing of the rest.
    const bool output_stopped = (result.failed_writes != 0 && !result.reader_went) || result.output_limited;
    const std::string attempted = output_stopped
                                      ? result.attempted.substr(0, result.attempted.rfind('\n') + 1)
                                      : result.attempted;
    const std::vector<std::string> records = split_records(attempted);
    if (!attempted.empty() && attempted.back() != '\n')
        broken.push_back("the last record has no line end");

    // Each record on its own.
    std::set<std::string> seen;
    struct listing {
        std::string prefix;
        bool subdirectories;
    };
    std::vector<listing> open = {{prefix, false}};
    std::vector<std::string> directories;
    for (const std::string& record : records) {
        std::string path;
        const bool is_file = file_record_path(record, path);
        if (!is_file && !directory_record_path(record, path)) {
            broken.push_back("malformed record: " + record);
            continue;
        }
        if (!is_file)
            directories.push_back(path);
        if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size())
            broken.push_back("a record not below the prefix: " + record);
        if (path.size() >= path_capacity)
            broken.push_back("a path that does not fit: " + record);
        std::size_t name = prefix.size();
        while (name < path.size()) {
            std::size_t end = path.find('/', name);
            if (end == std::string::npos)
                end = path.size();
            const std::string part = path.substr(name, end - name);
            if (part == "." || part == ".." || part.empty())
                broken.push_back("a \".\", \"..\" or empty name: " + record);
            name = end + 1;
        }
        if (!seen.insert(path).second)
            broken.push_back("a record twice: " + record);

        // Files before subdirectories, each subtree right after its record: the record's
        // directory is the innermost listing still open, once those it closes are left.
        const std::string parent = parent_of(path);
        while (open.size() > 1 && open.back().prefix != parent)
            open.pop_back();
        if (open.back().prefix != parent) {
            broken.push_back("a record outside the listing that is open: " + record);
            continue;
        }
        if (is_file && open.back().subdirectories)
            broken.push_back("a file after a subdirectory of its directory: " + record);
        if (!is_file) {
            open.back().subdirectories = true;
            open.push_back({path, false});
        }
    }

    // The records are exactly those of the entries the reads yielded, in the walk's order: each
    // directory's files as read, then each subdirectory's record and everything below it. Storage
    // is made before a level is entered, so only a name longer than a platform gives is left out;
    // a walk whose reader went has written a beginning of them.
    std::map<std::string, std::vector<const yielded*>> reads;
    for (const yielded& y : result.yields)
        reads[y.prefix].push_back(&y);
    std::string expected;
    const auto list = [&](const auto& self, const std::string& directory) -> void {
        const auto read = reads.find(directory);
        if (read == reads.end())
            return;
        for (const yielded* y : read->second)
            if (!y->is_directory && !is_dot_name(y->name) && y->name.size() <= name_capacity)
                expected += file_line(directory + y->name, y->stamp);
        for (const yielded* y : read->second)
            if (y->is_directory && !is_dot_name(y->name) && y->name.size() <= name_capacity) {
                expected += "d \"" + directory + y->name + "/\"\n";
                self(self, directory + y->name + "/");
            }
    };
    list(list, prefix);
    const bool complete = !result.reader_went_in_walk && !output_stopped;
    if (complete ? expected != attempted : expected.compare(0, attempted.size(), attempted) != 0) {
        const std::vector<std::string> want = split_records(expected);
        std::size_t i = 0;
        while (i < want.size() && i < records.size() && want[i] == records[i])
            ++i;
        broken.push_back("record " + std::to_string(i + 1) + " is \"" +
                         (i < records.size() ? records[i] : "") + "\", the reads make it \"" +
                         (i < want.size() ? want[i] : "") + "\"");
    }

    // A descent into every directory record but one whose write found the reader gone (the walk
    // ends there, unless that was the last write, after the walk), and one for which storage was
    // refused before it was opened.
    if (result.reader_went_in_walk && !records.empty() && records.back().compare(0, 2, "d ") == 0)
        directories.pop_back();
    std::multiset<std::string> refused(result.refused.begin(), result.refused.end());
    for (const std::string& read : result.refused_reads)
        refused.erase(refused.find(read));
    if (output_stopped) {
        directories.clear();
        for (const std::string& record : split_records(expected)) {
            std::string path;
            if (directory_record_path(record, path))
                directories.push_back(path);
        }
    }
    std::vector<std::string> entered;
    for (const std::string& directory : directories)
        if (refused.count(directory) == 0)
            entered.push_back(directory);
    if (entered != result.open_attempts)
        broken.push_back("the directories entered are not those of the directory records");

    // Each directory opened is read once.
    for (const opened& o : result.opens)
        if (o.reads != 1)
            broken.push_back(std::to_string(o.reads) + " reads of " + o.prefix);
    return broken;
}

} // namespace memfs
