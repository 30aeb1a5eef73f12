// Real Windows trees under Wine: names the code page cannot hold (in code pages 1252, 932 and
// 65001), names Windows never allows, names Wine folds into one, names of reserved devices,
// directory links that lead back up, the error mode, and a reader that closes the pipe early.
#include "listing.h"
#include "scratch.h"
#include "suite.h"
#include "tree.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

using namespace support;
namespace fs = std::filesystem;

namespace {

// Which file or directory a path opens (following links), as volume and file index.
struct identity {
    DWORD volume = 0, high = 0, low = 0;
    bool operator<(const identity& o) const
    {
        return std::tie(volume, high, low) < std::tie(o.volume, o.high, o.low);
    }
};

bool identify(HANDLE file, identity& id)
{
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    const bool done = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    return done;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool identify_ansi(const std::string& path, identity& id)
{
    return identify(
        CreateFileA(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
        id);
}

bool identify_wide(const std::wstring& path, identity& id)
{
    return identify(
        CreateFileW(path.c_str(), 0, share_all, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr),
        id);
}

// An entry of a fixture with names in UTF-16; `ansi` is the exact form of its own name in the code
// page, or null where the code page cannot hold it.
struct wide_entry {
    std::wstring path; // relative, '\\' between names
    bool directory;
    std::uint64_t size;
    const char* ansi;
};

void build_wide(const std::string& root, const std::vector<wide_entry>& entries)
{
    for (const wide_entry& e : entries) {
        const fs::path path = fs::path(widen(root)) / e.path;
        if (e.directory) {
            fs::create_directories(path);
        } else {
            std::ofstream(path, std::ios::binary) << std::string(static_cast<std::size_t>(e.size), 'x');
        }
    }
}

// What must hold of a listing of `entries` below `root`, whatever names they have: every record
// is inside the root and in the walk's order, opens the very entry it stands for, and stands for a
// different one from every other record; every entry has its record; a name the code page holds is
// written byte for byte, with the size of a file.
void expect_each_entry_once(const support::result& result, const std::string& root,
                            const std::vector<wide_entry>& entries)
{
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::string prefix = root + "\\";
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(order_violation(records, prefix), "");
    EXPECT_EQ(records.size(), entries.size()) << result.out;

    std::map<identity, const wide_entry*> by_identity;
    for (const wide_entry& e : entries) {
        identity id;
        ASSERT_TRUE(identify_wide(L"\\\\?\\" + widen(prefix) + e.path, id));
        by_identity[id] = &e;
    }
    std::set<const wide_entry*> seen;
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        std::string path, rest;
        bool directory = false;
        ASSERT_TRUE(parse_record(record, directory, path, rest));
        identity id;
        ASSERT_TRUE(identify_ansi(path, id)) << "the path opens nothing";
        const auto found = by_identity.find(id);
        ASSERT_NE(found, by_identity.end()) << "the path opens something outside the fixture";
        const wide_entry& e = *found->second;
        EXPECT_TRUE(seen.insert(&e).second) << "a second record of one entry";
        EXPECT_EQ(directory, e.directory);
        std::string own = directory ? path.substr(0, path.size() - 1) : path;
        own = own.substr(own.rfind('\\') + 1);
        if (e.ansi) {
            EXPECT_EQ(own, e.ansi);
        } else {
            EXPECT_EQ(own.find_first_of("?*"), std::string::npos) << "no short name stands in";
        }
        if (!e.directory) {
            EXPECT_EQ(rest.compare(0, std::to_string(e.size).size() + 3, " " + std::to_string(e.size) + "  "),
                      0);
        }
    }
}

// Runs treelist with a UTF-16 command line, so that its run-time converts the arguments to its own
// code page, within `limit`. `first_read_only`: the output pipe's reading end is closed after the
// first read.
support::result run_wide(const std::wstring& arguments,
                         std::chrono::milliseconds limit = std::chrono::seconds(30),
                         bool first_read_only = false)
{
    support::options options;
    options.program = program_under_test();
    options.wide_arguments = arguments;
    options.time_limit = limit;
    options.out_first_read_only = first_read_only;
    return support::spawn(options);
}

// Code page 1252 (the Unix locale C.UTF-8; its own ctest entry). Each foreign directory has a file
// and a subdirectory with a file; a real "abc" sits beside the full-width one, and the full-width
// dots and backslash spell a way out of the root under best fit.
const std::vector<wide_entry> cp1252_fixture = {
    {L"\u65E5\u672C", true, 0, nullptr},
    {L"\u65E5\u672C\\in.txt", false, 11, "in.txt"},
    {L"\u65E5\u672C\\sub", true, 0, "sub"},
    {L"\u65E5\u672C\\sub\\deep.txt", false, 12, "deep.txt"},
    {L"\uFF41\uFF42\uFF43", true, 0, nullptr},
    {L"\uFF41\uFF42\uFF43\\in.txt", false, 21, "in.txt"},
    {L"\uFF41\uFF42\uFF43\\sub", true, 0, "sub"},
    {L"\uFF41\uFF42\uFF43\\sub\\deep.txt", false, 22, "deep.txt"},
    {L"abc", true, 0, "abc"},
    {L"abc\\in.txt", false, 31, "in.txt"},
    {L"abc\\sub", true, 0, "sub"},
    {L"abc\\sub\\deep.txt", false, 32, "deep.txt"},
    {L"\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3Cetc", true, 0, nullptr},
    {L"\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3Cetc\\in.txt", false, 41,
     "in.txt"},
    {L"\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3Cetc\\sub", true, 0, "sub"},
    {L"\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3C\uFF0E\uFF0E\uFF3Cetc\\sub\\deep.txt", false, 42,
     "deep.txt"},
    {L"\u65E5\u672C.txt", false, 1, nullptr},
    {L"\U0001F600.txt", false, 2, nullptr},
    {L"caf\u00E9.txt", false, 3, "caf\xE9.txt"},
    {L"plain.txt", false, 4, "plain.txt"},
};

// Four nested names of 80 characters each: the listing's path holds their short names, the wide
// path is longer than MAX_PATH.
std::vector<wide_entry> long_names_fixture()
{
    const std::wstring name(80, L'\u65E5');
    std::vector<wide_entry> out;
    std::wstring path;
    for (int depth = 0; depth < 4; ++depth) {
        path += (depth ? L"\\" : L"") + name;
        out.push_back({path, true, 0, nullptr});
    }
    out.push_back({path + L"\\end.txt", false, 7, "end.txt"});
    return out;
}

TEST(CodePage1252, EveryEntryOnceInsideTheRootNamesExactOrShort)
{
    ASSERT_EQ(GetACP(), 1252u) << "run with LC_ALL=C.UTF-8";
    struct fixture_case {
        const char* name;
        std::vector<wide_entry> entries;
    };
    for (const fixture_case& c :
         {fixture_case{"foreign", cp1252_fixture}, fixture_case{"long", long_names_fixture()}}) {
        SCOPED_TRACE(c.name);
        // A name of its own each run: a tree left past MAX_PATH by a run that was cut short cannot
        // be removed by the run-time, so it is never met again.
        const std::string root = scoped_scratch(std::string("cp1252-") + c.name + "-" +
                                                std::to_string(GetTickCount()));
        build_wide(root, c.entries);
        expect_each_entry_once(run_program({root}), root, c.entries);
        // Removed the Unix way: the run-time's removal stops at MAX_PATH.
        run_unix("/bin/rm -rf " + unix_path(root));
    }
}

// Where the file system keeps no short names (a volume with 8.3 names off), a foreign name is
// written with one '?' for each character it lacks, a surrogate pair being one character; the
// walk still goes below it.
TEST(CodePage1252, ForeignNamesWithoutShortNames)
{
    ASSERT_EQ(GetACP(), 1252u) << "run with LC_ALL=C.UTF-8";
    const std::string root = scoped_scratch("cp1252-no-short");
    build_wide(root, {{L"\u65E5\u672C", true, 0, nullptr},
                      {L"\u65E5\u672C\\in.txt", false, 1, nullptr},
                      {L"\U0001F600.txt", false, 2, nullptr}});
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((widen(root) + L"\\\U0001F600.txt").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    FindClose(search);
    if (found.cAlternateFileName[0] != L'\0') {
        remove_tree(root);
        GTEST_SKIP() << "this file system gives every such name a short name";
    }
    const support::result result = run_program({root});
    std::vector<std::string> records = split_records(result.out);
    for (std::string& record : records)
        record = record.substr(0, record.rfind('"') + 1);
    std::sort(records.begin(), records.end());
    const std::string prefix = root + "\\";
    EXPECT_EQ(records, (std::vector<std::string>{"d \"" + prefix + "??\\\"", "f \"" + prefix + "?.txt\"",
                                                 "f \"" + prefix + "??\\in.txt\""}));
    remove_tree(root);
}

// The run-time hands the root over converted by best fit: a root the code page cannot hold names
// some other directory (full-width "abc" becomes the real "abc" beside it), so nothing is listed. A
// root the code page holds, given the same way, is listed.
TEST(CodePage1252, RootTheCodePageCannotHoldListsNothing)
{
    ASSERT_EQ(GetACP(), 1252u) << "run with LC_ALL=C.UTF-8";
    const std::string root = scoped_scratch("cp1252-root");
    build_wide(root, {{L"\uFF41\uFF42\uFF43", true, 0, nullptr},
                      {L"\uFF41\uFF42\uFF43\\wide.txt", false, 1, nullptr},
                      {L"abc", true, 0, nullptr},
                      {L"abc\\narrow.txt", false, 2, nullptr},
                      {L"caf\u00E9", true, 0, nullptr},
                      {L"caf\u00E9\\c.txt", false, 3, nullptr}});
    const support::result foreign = run_wide(L"\"" + widen(root) + L"\\\uFF41\uFF42\uFF43\"");
    EXPECT_EQ(foreign.exit_code, 0);
    EXPECT_EQ(foreign.err, "");
    EXPECT_EQ(foreign.out, "");

    const support::result held = run_wide(L"\"" + widen(root) + L"\\caf\u00E9\"");
    EXPECT_EQ(held.exit_code, 0);
    EXPECT_EQ(held.err, "");
    const std::vector<std::string> records = split_records(held.out);
    ASSERT_EQ(records.size(), 1u) << held.out;
    EXPECT_EQ(records[0].rfind("f \"" + root + "\\caf\xE9\\c.txt\" 3  ", 0), 0u) << records[0];
    remove_tree(root);
}

// Only the root argument decides whether the listing may start: the program's own folder and the
// arguments after the root may hold characters the code page lacks (a program under a profile
// folder in another script). A root that does not convert exactly still lists nothing, above all
// one whose full-width reverse solidus best fit turns into a way to the real directory "abc".
TEST(CodePage1252, OnlyTheRootArgumentDecides)
{
    ASSERT_EQ(GetACP(), 1252u) << "run with LC_ALL=C.UTF-8";
    const std::vector<wide_entry> entries = {
        {L"f.txt", false, 3, "f.txt"}, {L"abc", true, 0, "abc"}, {L"abc\\in.txt", false, 4, "in.txt"}};
    const std::string root = scoped_scratch("cp1252-argument");
    build_wide(root, entries);
    const std::wstring wide_root = widen(root);
    const std::wstring programs = widen(scoped_scratch("cp1252-programs"));
    const std::wstring program_name = fs::path(program_under_test()).filename().wstring();
    struct argument_case {
        const wchar_t* folder; // of the program, below `programs`
        std::wstring arguments;
        bool listed;
    };
    const argument_case cases[] = {
        {L"\u2603bin", wide_root, true},
        {L"\u041F\u0440\u043E\u0444\u0438\u043B\u044C", L"\"" + wide_root + L"\"", true},
        {L"\u65E5\u672C", wide_root + L"\\", true},
        {L"plain", wide_root + L" \u2603", true},
        {L"plain", L"\"" + wide_root + L"\" \"\u2603 \uFF3C\" \u65E5", true},
        {L"\u2603bin", wide_root + L"\t\u2603", true},
        {L"plain", wide_root + L"\\\uFF3Cabc", false},
        {L"\u2603bin", wide_root + L"\\\uFF3Cabc \u2603", false},
        {L"plain", L"\"" + wide_root + L"\\\u2603\"", false},
    };
    for (const argument_case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.folder) + L" " + c.arguments));
        const fs::path folder = fs::path(programs) / c.folder;
        fs::create_directories(folder);
        const fs::path program = folder / program_name;
        if (!fs::exists(program)) {
            ASSERT_TRUE(CopyFileW(widen(program_under_test()).c_str(), program.c_str(), TRUE));
        }
        support::options options;
        options.wide_command_line = L"\"" + program.wstring() + L"\" " + c.arguments;
        const support::result result = support::spawn(options);
        ASSERT_TRUE(result.started()) << result.error;
        if (c.listed) {
            expect_each_entry_once(result, root, entries);
        } else {
            EXPECT_EQ(result.exit_code, 0);
            EXPECT_EQ(result.err, "");
            EXPECT_EQ(result.out, "");
        }
    }
    remove_tree(root);
}

// Code page 932 (a Japanese locale; its own ctest entry): Japanese names are exact, in their
// double-byte form; an accented letter the code page lacks would become its base letter by best
// fit, the name of the real directory beside it.
TEST(CodePage932, JapaneseExactAccentedShort)
{
    ASSERT_EQ(GetACP(), 932u) << "run with LC_ALL=ja_JP.UTF-8 and LOCPATH set";
    const std::vector<wide_entry> entries = {
        {L"\u65E5\u672C", true, 0, "\x93\xFA\x96\x7B"},
        {L"\u65E5\u672C\\\u65E5\u672C.txt", false, 5, "\x93\xFA\x96\x7B.txt"},
        {L"caf\u00E9", true, 0, nullptr},
        {L"caf\u00E9\\accent.txt", false, 6, "accent.txt"},
        {L"cafe", true, 0, "cafe"},
        {L"cafe\\plain.txt", false, 7, "plain.txt"},
    };
    const std::string root = scoped_scratch("cp932");
    build_wide(root, entries);
    expect_each_entry_once(run_program({root}), root, entries);
    remove_tree(root);
}

// Code page 65001, UTF-8 as the ANSI code page (a locale without a code page of its own, such as
// hi_IN; its own ctest entries, over treelist and over a build whose conversions are held to the
// rules Windows documents): every name is exact, in UTF-8.
TEST(CodePage65001, NamesExactInUtf8)
{
    ASSERT_EQ(GetACP(), 65001u) << "run with LC_ALL=hi_IN.UTF-8 and LOCPATH set";
    const std::vector<wide_entry> entries = {
        {L"\u65E5\u672C", true, 0, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {L"\u65E5\u672C\\in.txt", false, 5, "in.txt"},
        {L"\U0001F600.txt", false, 6, "\xF0\x9F\x98\x80.txt"},
        {L"caf\u00E9.txt", false, 7, "caf\xC3\xA9.txt"},
        {L"plain.txt", false, 8, "plain.txt"},
    };
    const std::string root = scoped_scratch("cp65001");
    build_wide(root, entries);
    expect_each_entry_once(run_program({root}), root, entries);

    // A root the code page holds, given in UTF-16: the run-time's command line is exact.
    const support::result below = run_wide(L"\"" + widen(root) + L"\\\u65E5\u672C\"");
    EXPECT_EQ(below.err, "");
    const std::vector<std::string> records = split_records(below.out);
    ASSERT_EQ(records.size(), 1u) << below.out;
    EXPECT_EQ(records[0].rfind("f \"" + root + "\\\xE6\x97\xA5\xE6\x9C\xAC\\in.txt\" 5  ", 0), 0u)
        << records[0];
    remove_tree(root);
}

// Names no Windows file system makes, as a Linux file system under Wine yields them; each case of
// the table was a fault: a listing twice or lost, a record that opens a directory outside the root,
// a subtree lost, a forged record, a walk without end, a path that opens another entry.
struct foreign_entry {
    std::string path; // Unix, relative, '/' between names; any other byte belongs to a name
    char kind;        // 'd' directory, 'f' file (its size is `size`), 'l' a link to `target`
    int size;
    const char* target;
};

const std::vector<foreign_entry> disallowed_fixture = {
    {"a", 'd', 0, nullptr},
    {"a/b", 'd', 0, nullptr},
    {"a/b/real.txt", 'f', 1, nullptr},
    // Wine's short name of "a\\b" holds the backslash too: nothing opens it, nothing below is listed.
    {"a\\b", 'd', 0, nullptr},
    {"a\\b/unreachable.txt", 'f', 2, nullptr},
    {"..\\out", 'd', 0, nullptr},
    {"..\\out/x.txt", 'f', 3, nullptr},
    {"b*d", 'd', 0, nullptr},
    {"b*d/in.txt", 'f', 4, nullptr},
    {"e\"d", 'd', 0, nullptr},
    {"e\"d/in.txt", 'f', 5, nullptr},
    {"line\nd \"Z:\\forged\\\"", 'f', 6, nullptr},
    {"s", 'l', 0, "."},
    {"s\\s", 'd', 0, nullptr},
    {"s\\s\\s", 'd', 0, nullptr},
    {"l*k", 'l', 0, "."},
    {"trail.", 'f', 7, nullptr},
    {"trail", 'f', 8, nullptr},
    {"dir.", 'd', 0, nullptr},
    {"dir./indot.txt", 'f', 9, nullptr},
    {"dir", 'd', 0, nullptr},
    {"dir/indir.txt", 'f', 10, nullptr},
    {"sp ", 'd', 0, nullptr},
    {"sp /insp.txt", 'f', 11, nullptr},
    {"sp", 'd', 0, nullptr},
    {"sp/in.txt", 'f', 12, nullptr},
    {"ctl\x01", 'd', 0, nullptr},
    {"ctl\x01/c.txt", 'f', 13, nullptr},
};

std::string single_quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Builds the fixture the Unix way, from a script: no Windows call can make these names.
void build_foreign(const std::string& root, const std::vector<foreign_entry>& entries)
{
    const std::string script = scoped_scratch("foreign-script") + "\\make.sh";
    {
        std::ofstream out(script, std::ios::binary);
        out << "set -e\ncd " << single_quoted(unix_path(root)) << "\n";
        for (const foreign_entry& e : entries) {
            const std::string name = single_quoted(e.path);
            if (e.kind == 'd')
                out << "mkdir " << name << "\n";
            else if (e.kind == 'l')
                out << "ln -s " << e.target << " " << name << "\n";
            else
                out << "head -c " << e.size << " /dev/zero >" << name << "\n";
        }
    }
    ASSERT_EQ(run_unix("/bin/sh " + unix_path(script)), 0);
}

bool never_allowed(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr;
}

bool windows_allows(const std::string& name)
{
    return !name.empty() && name.back() != '.' && name.back() != ' ' &&
           std::none_of(name.begin(), name.end(), never_allowed);
}

// The records the listing must hold, kind, path and size, for an ASCII fixture: a name that
// Windows allows as it is; any other as the short name the file system gives it, where Windows
// allows that, else with '?' for each character at fault. Below such a name only where something
// opens it: the long form takes trailing dots and spaces as they are, and the short name opens
// the rest. A link is not entered (each leads back to the root).
std::vector<std::string> foreign_records(const std::string& root, const std::vector<foreign_entry>& entries)
{
    std::map<std::string, std::pair<std::wstring, std::string>> dirs; // Unix path: wide path, listed path
    dirs[""] = {L"\\\\?\\" + widen(root) + L"\\", root + "\\"};
    std::vector<std::string> out;
    for (const foreign_entry& e : entries) {
        const std::size_t slash = e.path.rfind('/');
        const std::string parent = slash == std::string::npos ? "" : e.path.substr(0, slash);
        const std::string name = e.path.substr(parent.empty() ? 0 : slash + 1);
        const auto at = dirs.find(parent);
        if (at == dirs.end())
            continue; // below a name nothing opens
        const std::wstring& wide_parent = at->second.first;
        std::string short_name;
        WIN32_FIND_DATAW found;
        const HANDLE search = FindFirstFileW((wide_parent + L"*").c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) {
            do
                if (found.cFileName == widen(name))
                    for (const wchar_t* c = found.cAlternateFileName; *c; ++c)
                        short_name += static_cast<char>(*c);
            while (FindNextFileW(search, &found));
            FindClose(search);
        }
        std::string listed = name;
        if (!windows_allows(name)) {
            if (windows_allows(short_name)) {
                listed = short_name;
            } else {
                std::size_t trail = name.find_last_not_of(". ");
                trail = trail == std::string::npos ? 0 : trail + 1;
                for (std::size_t i = 0; i < listed.size(); ++i)
                    if (i >= trail || never_allowed(listed[i]))
                        listed[i] = '?';
            }
        }
        const std::string path = at->second.second + listed;
        if (e.kind == 'f') {
            out.push_back("f \"" + path + "\" " + std::to_string(e.size));
            continue;
        }
        out.push_back("d \"" + path + "\\\"");
        const bool opens_by_name = std::none_of(name.begin(), name.end(), never_allowed);
        if (e.kind == 'd' && (opens_by_name || windows_allows(short_name)))
            dirs[e.path] = {wide_parent + widen(opens_by_name ? name : short_name) + L"\\", path + "\\"};
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Kind, path and size of each record, sorted; what must hold of every record whatever the tree.
std::vector<std::string> listed_records(const support::result& result, const std::string& root)
{
    EXPECT_FALSE(result.timed_out) << "still walking after 30 s";
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(order_violation(records, root + "\\"), "");
    std::vector<std::string> out;
    for (const std::string& record : records) {
        bool directory = false;
        std::string path, rest;
        EXPECT_TRUE(parse_record(record, directory, path, rest)) << record;
        EXPECT_EQ(path.find("\\..\\"), std::string::npos) << "a path out of the root: " << record;
        std::string kept = record.substr(0, record.rfind('"') + 1);
        if (!directory)
            kept += " " + rest.substr(1, rest.find("  ") - 1);
        out.push_back(kept);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Runs in the ctest entries of code pages 1252 and 65001, over treelist and the strict build. The
// root named in the device form ("\\.\") is walked the same way.
TEST(DisallowedNames, WrittenShortOrQuestionMarksWalkedByWhatOpensThem)
{
    const std::string root = scoped_scratch("disallowed");
    build_foreign(root, disallowed_fixture);
    const std::vector<std::string> want = foreign_records(root, disallowed_fixture);
    EXPECT_EQ(listed_records(run_wide(widen(root)), root), want);

    const std::string device = "\\\\.\\" + root;
    std::vector<std::string> want_device;
    for (const std::string& record : want)
        want_device.push_back(record.substr(0, 3) + device + record.substr(3 + root.size()));
    EXPECT_EQ(listed_records(run_wide(widen(device)), device), want_device);
    run_unix("/bin/rm -rf " + unix_path(root));
}

// Entries named as the reserved devices are (NUL, COM1, con.txt, aux.tar.gz), as a Unix share or
// a Linux tool names them: each is listed under its own name and the walk goes below such a
// directory like any other, since it follows the long form of the path, where no name is a device.
TEST(WindowsDevices, ReservedNamesListedAndWalkedBelow)
{
    const std::string root = scoped_scratch("devices");
    std::vector<foreign_entry> entries;
    std::vector<std::string> want;
    for (const std::string name : {"NUL", "COM1", "con.txt", "aux.tar.gz", "lpt9"}) {
        entries.push_back({name, 'd', 0, nullptr});
        entries.push_back({name + "/in.txt", 'f', 2, nullptr});
        want.push_back("d \"" + root + "\\" + name + "\\\"");
        want.push_back("f \"" + root + "\\" + name + "\\in.txt\" 2");
    }
    for (const std::string name : {"CON", "nul.txt", "PRN.log", "com9"}) {
        entries.push_back({name, 'f', 4, nullptr});
        want.push_back("f \"" + root + "\\" + name + "\" 4");
    }
    build_foreign(root, entries);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed_records(run_program({root}), root), want);
    // Removed the Unix way: the run-time's removal meets the devices.
    run_unix("/bin/rm -rf " + unix_path(root));
}

// Siblings whose names differ only in bytes that are no UTF-8, as a Unix tool makes them: Wine
// gives each such byte as U+FFFD, so the three directories have one name, and so do the two
// files; the name opens one of the directories, whichever record it is reached from.
const std::vector<foreign_entry> folded_fixture = {
    {"D\xff", 'd', 0, nullptr},          {"D\xff/in-ff", 'f', 1, nullptr}, {"D\xff/sub", 'd', 0, nullptr},
    {"D\xff/sub/deep", 'f', 2, nullptr}, {"D\xfe", 'd', 0, nullptr},       {"D\xfe/in-fe", 'f', 3, nullptr},
    {"D\xfd", 'd', 0, nullptr},          {"D\xfd/in-fd", 'f', 4, nullptr}, {"D\xfd/sub", 'd', 0, nullptr},
    {"f\xff", 'f', 5, nullptr},          {"f\xfe", 'f', 6, nullptr},       {"kept", 'd', 0, nullptr},
    {"kept/in", 'f', 7, nullptr},
};

// The entries of a directory as Wine's search gives them.
std::vector<WIN32_FIND_DATAW> search_all(const std::wstring& directory)
{
    std::vector<WIN32_FIND_DATAW> out;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((directory + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return out;
    do
        if (std::wcscmp(found.cFileName, L".") != 0 && std::wcscmp(found.cFileName, L"..") != 0)
            out.push_back(found);
    while (FindNextFileW(search, &found));
    FindClose(search);
    return out;
}

// The name the listing writes for such an entry: the name where the code page holds it, else its
// short name (every name here has one of Windows' own characters).
std::string listed_name(const WIN32_FIND_DATAW& found)
{
    char out[MAX_PATH * 3];
    BOOL used = FALSE;
    const bool utf8 = GetACP() == CP_UTF8;
    const int size = WideCharToMultiByte(CP_ACP, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS,
                                         found.cFileName, -1, out, sizeof out, nullptr,
                                         utf8 ? nullptr : &used);
    if (size > 0 && !used)
        return out;
    std::string short_name;
    for (const wchar_t* c = found.cAlternateFileName; *c; ++c)
        short_name += static_cast<char>(*c);
    return short_name;
}

// Every record of the folded names is kept, each file with its own size, and the directory their
// name opens is listed once, below the first of them: nothing twice, nothing of another directory.
// Runs in the entries of code pages 1252 and 65001, over treelist and the strict build.
TEST(FoldedNames, EachRecordKeptTheDirectoryTheNameOpensListedOnce)
{
    const std::string root = scoped_scratch("folded");
    build_foreign(root, folded_fixture);
    const std::wstring wide_root = L"\\\\?\\" + widen(root) + L"\\";
    std::vector<std::string> want;
    std::set<std::wstring> directory_names;
    std::string folded;
    for (const WIN32_FIND_DATAW& found : search_all(wide_root)) {
        const std::string path = root + "\\" + listed_name(found);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            want.push_back("d \"" + path + "\\\"");
            if (std::wcscmp(found.cFileName, L"kept") != 0) {
                directory_names.insert(found.cFileName);
                folded = listed_name(found);
            }
        } else {
            want.push_back("f \"" + path + "\" " + std::to_string(found.nFileSizeLow));
        }
    }
    ASSERT_EQ(want.size(), 6u);
    if (directory_names.size() != 1)
        GTEST_SKIP() << "this Wine keeps such names apart";
    want.push_back("f \"" + root + "\\kept\\in\" 7");
    // What the one name opens, listed once below it.
    const std::wstring opened = wide_root + *directory_names.begin() + L"\\";
    for (const WIN32_FIND_DATAW& found : search_all(opened)) {
        const std::string path = root + "\\" + folded + "\\" + listed_name(found);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            want.push_back("d \"" + path + "\\\"");
            for (const WIN32_FIND_DATAW& deep : search_all(opened + found.cFileName + L"\\"))
                want.push_back("f \"" + path + "\\" + listed_name(deep) + "\" " +
                               std::to_string(deep.nFileSizeLow));
        } else {
            want.push_back("f \"" + path + "\" " + std::to_string(found.nFileSizeLow));
        }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed_records(run_wide(widen(root)), root), want);
    run_unix("/bin/rm -rf " + unix_path(root));
}

// Directory links made the Unix way, which Wine reports as reparse points with the directory bit.
void make_link(const std::string& root, const std::string& at, const std::string& target)
{
    ASSERT_EQ(run_unix("cd " + unix_path(root) + " && /bin/ln -s " + target + " " + at), 0);
}

struct link_case {
    const char* name;
    std::vector<entry> tree;                                // without the links
    std::vector<std::pair<std::string, std::string>> links; // where, to what (relative to where)
    std::vector<entry> listed;                              // what the listing has besides `tree`
};

// A link back to the directory being listed or to one above it keeps its record and is not
// entered; a link elsewhere is walked.
TEST(WindowsLinks, LinksBackUpAreNotEnteredOthersAre)
{
    const entry f{"f.txt", false, 5, 2005, 3, 14, 8, 5, 3};
    const link_case cases[] = {
        {"to itself", {f, {"a", true}}, {{"a/self", "."}}, {{"a/self", true}}},
        {"to its parent", {f, {"a", true}, {"a/b", true}}, {{"a/b/up", ".."}}, {{"a/b/up", true}}},
        {"to the root from three levels down",
         {f, {"x", true}, {"x/y", true}, {"x/y/z", true}},
         {{"x/y/z/top", "../../.."}},
         {{"x/y/z/top", true}}},
        {"two to the root in one directory",
         {f},
         {{"one", "."}, {"two", "."}},
         {{"one", true}, {"two", true}}},
        {"to a sibling subtree",
         {{"a", true}, {"a/g.txt", false, 6, 2011, 9, 9, 9, 9, 9}, {"b", true}},
         {{"b/to_a", "../a"}},
         {{"b/to_a", true}, {"b/to_a/g.txt", false, 6, 2011, 9, 9, 9, 9, 9}}},
    };
    int serial = 0;
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = scoped_scratch("links-" + std::to_string(++serial));
        build_tree(root, c.tree);
        for (const auto& link : c.links) {
            const std::string where = link.first.substr(0, link.first.rfind('/') + 1);
            make_link(root + (where.empty() ? "" : "\\" + where.substr(0, where.size() - 1)),
                      link.first.substr(where.size()), link.second);
        }
        std::vector<entry> want = c.tree;
        want.insert(want.end(), c.listed.begin(), c.listed.end());
        // Bounded: without the check, two links to the root make the walk grow without end.
        const support::result result = run_wide(widen(root));
        EXPECT_FALSE(result.timed_out)
            << "still walking after 30 s, " << split_records(result.out).size() << " records";
        // A count first: a listing that went round a cycle is too long to compare record by record.
        const std::size_t records = split_records(result.out).size();
        EXPECT_EQ(records, want.size());
        if (records == want.size())
            expect_listing(result, root + "\\", want);
        // Removed the Unix way: the run-time's removal would follow the links.
        run_unix("/bin/rm -rf " + unix_path(root));
    }
}

// Helpers read ahead where the process may use three processors or more: the listing is the same
// byte for byte as where it may use one (no helpers), and as where no helper thread can be started,
// on a tree of names the code page cannot hold, names Windows never allows, links back up and
// aside, and paths past MAX_PATH. Runs in the entries of code pages 1252 and 65001, over treelist
// and the strict build.
TEST(ReadAhead, SameListingWithHelpersOneProcessorOrNoThreads)
{
    DWORD_PTR all = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &all, &system));
    std::size_t processors = 0;
    for (DWORD_PTR rest = all; rest != 0; rest &= rest - 1)
        ++processors;
    if (processors < 3)
        GTEST_SKIP() << "helpers run only with three processors or more";

    const std::string root = scoped_scratch("read-ahead") + "\\tree";
    ASSERT_TRUE(CreateDirectoryA(root.c_str(), nullptr));
    build_foreign(root, disallowed_fixture);
    build_foreign(root, folded_fixture);
    build_wide(root, cp1252_fixture);
    build_wide(root, long_names_fixture());
    make_link(root + "\\dir", "aside", "../a");

    const support::result helpers = run_wide(widen(root));
    EXPECT_EQ(helpers.exit_code, 0);
    EXPECT_EQ(helpers.err, "");
    EXPECT_FALSE(helpers.timed_out);
    // Every entry of the fixtures of names the code page cannot hold has its record, besides the rest.
    EXPECT_GT(split_records(helpers.out).size(), cp1252_fixture.size() + long_names_fixture().size());

    // A child inherits the process's affinity.
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), all & (~all + 1)));
    const support::result one = run_wide(widen(root));
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), all));
    EXPECT_EQ(one.exit_code, 0);
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.out, helpers.out);

    support::options options;
    // The build whose thread starts are all refused: the suite's second argument.
    options.program = suite_path(1);
    options.wide_arguments = widen(root);
    const support::result refused = support::spawn(options);
    EXPECT_EQ(refused.exit_code, 0);
    EXPECT_EQ(refused.err, "");
    EXPECT_EQ(refused.out, helpers.out);
    // Removed the Unix way: the run-time's removal stops at MAX_PATH and follows links.
    run_unix("/bin/rm -rf " + unix_path(root));
}

// A reader that closes the pipe after its first read: the walk ends there and does not read the
// rest of the tree. A directory's access time shows whether it was read: the fixture sets it to
// 1970, and the file system records a read where the access time is that old (as relatime does).
TEST(WindowsPipe, ClosedPipeEndsTheWalk)
{
    const std::string root = scoped_scratch("closed-pipe");
    ASSERT_EQ(run_unix("cd " + unix_path(root) +
                       " && for d in $(seq 100 129); do mkdir d$d && cd d$d && seq 1 300 | sed s/$/.txt/ | "
                       "xargs touch && cd ..; done && touch -a -d @86400 d*"),
              0);
    // The walk's order is the order of the search: its last directory is the one to stay unread.
    std::string last;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((root + "\\d*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    do
        last = found.cFileName;
    while (FindNextFileA(search, &found));
    FindClose(search);
    auto read_lately = [&](const std::string& name) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExA((root + "\\" + name).c_str(), GetFileExInfoStandard, &data))
            return false;
        return data.ftLastAccessTime.dwHighDateTime > 30000000u; // after 2009
    };
    ASSERT_FALSE(read_lately(last));

    const support::result result = run_wide(widen(root), std::chrono::seconds(60), true);
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::string first_record = result.out.substr(0, result.out.find('\n'));
    ASSERT_EQ(first_record.rfind("d \"" + root + "\\", 0), 0u) << first_record;
    const bool first_read = read_lately(first_record.substr(root.size() + 4, 4));
    const bool last_read = read_lately(last);
    run_unix("/bin/rm -rf " + unix_path(root));
    if (!first_read)
        GTEST_SKIP() << "the file system does not record reads in access times";
    EXPECT_FALSE(last_read) << "the walk read its last directory after its reader had gone";
}

} // namespace
