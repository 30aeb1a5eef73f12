// The process set-up of the Win32 layer: what platform_start leaves in force; the wide path of a
// UNC root; where the layer stops going deeper: at the system's limit of the wide path, which no
// listing path has; how far the walk's storage grows; and that a helper's read ahead yields what the
// walk's own read does; and the helpers for the processors the process may use.
#include "child_process.h"
#include "fs.h"
#include "scratch.h"
#include "threads.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <memory>
#include <string>

namespace {

// A drive that is not ready is an error to the caller, never the system's dialog; a flag the
// parent passed on stays.
TEST(PlatformStart, ErrorModeFailsDriveErrorsWithoutADialog)
{
    const UINT saved = SetErrorMode(SEM_NOGPFAULTERRORBOX);
    platform_start();
    const UINT mode = SetErrorMode(saved);
    EXPECT_EQ(mode, SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

// A subdirectory is entered while its wide prefix and the search's "*" fit the system's 32767
// units, and not one unit past that; nothing but the wide path is looked at, so no tree is needed.
TEST(DirOpen, ASubdirectoryIsEnteredWhileItsWidePatternFitsTheSystemLimit)
{
    const auto shared = std::make_unique<dir_shared>();
    dir_handle parent{};
    parent.shared = shared.get();
    // The record a read makes of the subdirectory "name".
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, 4096));
    dir_key key{entry_walk::by_name, false, L"name"};
    entry_sink sink{&range, 0, false};
    ASSERT_TRUE(
        sink_add(sink, "name", 4, true, nullptr, &key, offsetof(dir_key, opens) + 5 * sizeof(wchar_t)));
    const auto& entry = *reinterpret_cast<const entry_record*>(range.base);
    struct limit_case {
        std::size_t parent_length; // of the parent's wide prefix
        bool entered;
    };
    // "name", a separator and "*" after the prefix: 32767 units at the most, the zero after them.
    for (const limit_case c : {limit_case{32760, true}, limit_case{32761, true}, limit_case{32762, false}}) {
        SCOPED_TRACE(c.parent_length);
        parent.wide_length = c.parent_length;
        dir_handle child{};
        EXPECT_EQ(dir_open(child, parent, entry, 10), c.entered);
        if (c.entered) {
            EXPECT_EQ(child.wide_length, c.parent_length + 5);
            EXPECT_EQ(std::wmemcmp(shared->wide + c.parent_length, L"name\\", 5), 0);
        }
    }
    storage_release(range);
}

// Run with a UNC root as argument 1 (ctest entries of their own, one for each spelling): the wide
// path the walk starts from is the root in the long form of a UNC path. Nothing before the first
// search touches the network: the full path is the system's reading of the text.
TEST(WideRoot, UncRootInTheLongForm)
{
    ASSERT_GE(__argc, 2) << "run with a root such as \\\\server\\share\\dir as the first argument";
    std::string prefix = __argv[1];
    if (prefix.back() != '\\')
        prefix += '\\';
    const auto shared = std::make_unique<dir_shared>();
    dir_handle dir{};
    ASSERT_TRUE(dir_open_root(dir, *shared, prefix.c_str(), prefix.size()));
    EXPECT_EQ(std::wstring(shared->wide, dir.wide_length), L"\\\\?\\UNC\\server\\share\\dir\\");
    dir_close(dir);
}

// The walk's storage grows to its reservation exactly: a request for the whole of it succeeds, at
// once or after a smaller one, and every byte of it can be written; a byte more is refused, the
// range as it was.
TEST(Storage, ExtendsToExactlyTheReservation)
{
    for (const std::size_t reserved : {std::size_t{1}, std::size_t{4096}, std::size_t{5000}, path_capacity}) {
        for (const std::size_t first : {reserved, std::size_t{1}}) {
            SCOPED_TRACE(testing::Message() << reserved << " reserved, " << first << " asked first");
            storage_range range{};
            ASSERT_TRUE(storage_reserve(range, reserved));
            ASSERT_EQ(range.reserved, reserved);
            EXPECT_TRUE(storage_extend(range, first));
            EXPECT_TRUE(storage_extend(range, reserved));
            ASSERT_EQ(range.usable, reserved);
            range.base[0] = 'a';
            range.base[reserved - 1] = 'z';
            EXPECT_FALSE(storage_extend(range, reserved + 1));
            EXPECT_EQ(range.usable, reserved);
            EXPECT_EQ(range.base[reserved - 1], 'z');
            storage_release(range);
        }
    }
}

// In a 32-bit process, whose 2 GiB cannot hold a 3 GiB reservation: the room found is the longest
// free run, to within a little. It can be reserved whole, and while it is held what is found is no
// more than it; once it is given back, the same again.
TEST(Storage, TheRoomFoundIsTheLongestFreeRunAndCanBeReservedWhole)
{
    const std::size_t most = std::size_t{3} << 30;
    const std::size_t room = storage_room(most);
    ASSERT_GT(room, std::size_t{64} << 20);
    ASSERT_LT(room, most);
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, room));
    EXPECT_EQ(range.reserved, room);
    EXPECT_LE(storage_room(most), room);
    // Past what was found by a thirty-second: there is no such run.
    storage_range past{};
    storage_release(range);
    EXPECT_FALSE(storage_reserve(past, room + room / 32) && past.reserved == room + room / 32);
    if (past.base != nullptr)
        storage_release(past);
    EXPECT_EQ(storage_room(most), room);
}

// What one read of a directory yields: its records, byte for byte; `done` false where it failed.
struct read_result {
    bool done;
    std::string records;
};

read_result read_into(storage_range& range, bool done, const entry_sink& sink)
{
    return {done && !sink.refused, std::string(range.base, done ? sink.end : 0)};
}

// Reads every subdirectory of the directory `dir` (its records `records`) three ways: the walk's
// own (dir_open, dir_read), a read ahead pinned on `dir`, and, where `dir` was itself read ahead
// (`made`), a read ahead pinned on that read ahead. The reads ahead must yield the walk's records,
// and be done exactly where the walk's read is, but for a link, which is left to the walk. Then goes
// below through the level the read ahead opens (dir_open_ahead), as the walk does, so that the
// walk's own reads below it show that level right. Counts the reads ahead checked in `checked`.
void check_below(dir_handle& dir, const std::string& records, dir_ahead* made, std::size_t& checked)
{
    const auto scratch = std::make_unique<dir_shared>();
    for (std::size_t at = 0; at < records.size();) {
        const auto& entry = *reinterpret_cast<const entry_record*>(records.data() + at);
        at += entry.bytes;
        if (!entry.is_directory)
            continue;
        const std::string name = entry_name(entry);
        SCOPED_TRACE(name);
        dir_key key{};
        std::memcpy(&key, entry_key(entry), entry.key_bytes);
        struct reads {
            storage_range range{};
            entry_sink sink{&range, 0, false};
            reads() { EXPECT_TRUE(storage_reserve(range, ahead_entries_capacity)); }
            ~reads() { storage_release(range); }
        } own, ahead, nested;
        dir_handle child{};
        const bool opened = dir_open(child, dir, entry, 0);
        const std::wstring own_wide(dir.shared->wide, opened ? child.wide_length : 0);
        const read_result walk = read_into(own.range, opened && dir_read(child, own.sink), own.sink);
        if (opened)
            dir_close(child);

        const auto pinned = std::make_unique<dir_ahead>();
        ASSERT_TRUE(dir_pin(dir, *pinned));
        ahead_followup left{};
        const read_result helper = read_into(
            ahead.range, dir_read_ahead(*pinned, *scratch, entry, ahead.sink, left), ahead.sink);
        EXPECT_EQ(left.records, 0u) << "a search leaves nothing to complete";
        EXPECT_EQ(helper.done, walk.done && !key.link);
        if (helper.done) {
            EXPECT_EQ(helper.records, walk.records);
            ++checked;
        }
        if (made != nullptr) {
            const auto below = std::make_unique<dir_ahead>();
            ASSERT_TRUE(dir_pin(made->dir, *below));
            const read_result twice = read_into(
                nested.range, dir_read_ahead(*below, *scratch, entry, nested.sink, left), nested.sink);
            dir_unpin(made->dir);
            EXPECT_EQ(twice.done, helper.done);
            EXPECT_EQ(twice.records, helper.records);
            checked += twice.done ? 1 : 0;
        }
        if (helper.done) {
            dir_handle level{};
            ASSERT_TRUE(dir_open_ahead(level, dir, 0, *pinned));
            EXPECT_EQ(std::wstring(dir.shared->wide, level.wide_length), own_wide);
            check_below(level, helper.records, pinned.get(), checked);
            dir_close(level);
        } else if (walk.done) {
            ASSERT_TRUE(dir_open(child, dir, entry, 0));
            check_below(child, walk.records, nullptr, checked);
            dir_close(child);
        }
        dir_unpin(dir);
    }
}

// A read ahead, and a read ahead below one, yields what the walk's own read of the directory does,
// on a tree of names that need their short names or cannot be written as they are, names that only
// the long form opens, links back up and aside, and paths past MAX_PATH. Made the Unix way: no
// Windows call makes some of these names.
TEST(ReadAhead, YieldsWhatTheWalksOwnReadYields)
{
    const std::string root = support::scoped_scratch("read-ahead");
    const std::string script = root + "\\make.sh";
    {
        std::ofstream out(script, std::ios::binary);
        out << "set -e\ncd '" << support::unix_path(root) << "'\nmkdir tree && cd tree\n"
            << "e=$(printf '\\303\\251') n=$(printf '\\346\\227\\245')\n"
            << "long=$(printf \"$n%.0s\" $(seq 80))\n"
            << "mkdir -p \"$long/$long/$long/$long\" && echo end >\"$long/$long/$long/$long/end.txt\"\n"
            << "mkdir -p plain/inner/deeper \"caf$e/x\" \"$n/sub/sub\" 'dir./in' 'sp /in' 'a\\b/in' 'b*d/in' "
               "aside/to\n"
            << "for d in plain plain/inner plain/inner/deeper \"caf$e\" \"$n/sub\" 'dir./in' 'b*d/in' aside; "
               "do\n"
            << "  echo a >\"$d/a.txt\"; echo bb >\"$d/$n.txt\"; echo ccc >\"$d/trail.\"\n"
            << "done\n"
            << "ln -s .. plain/inner/up && ln -s ../plain aside/to_plain && ln -s . self\n";
    }
    ASSERT_EQ(support::run_unix("/bin/sh '" + support::unix_path(script) + "'"), 0);
    const std::string prefix = root + "\\tree\\";
    const auto shared = std::make_unique<dir_shared>();
    dir_handle dir{};
    ASSERT_TRUE(dir_open_root(dir, *shared, prefix.c_str(), prefix.size()));
    storage_range range{};
    ASSERT_TRUE(storage_reserve(range, ahead_entries_capacity));
    entry_sink sink{&range, 0, false};
    ASSERT_TRUE(dir_read(dir, sink));
    std::size_t checked = 0;
    check_below(dir, std::string(range.base, sink.end), nullptr, checked);
    storage_release(range);
    dir_close(dir);
    // The tree was made as written: its directories were read ahead, those below plain twice (once
    // through the link aside), all but those nothing opens.
    EXPECT_GE(checked, 30u);
    // Removed the Unix way: the run-time's removal stops at MAX_PATH and follows links.
    support::run_unix("/bin/rm -rf '" + support::unix_path(root) + "/tree'");
}

// The helpers searching at once: none on one or two processors, one fewer than the processors
// from three on, and never more than three, so that more processors are never fewer helpers and
// never more than the searches overlap. Through the process's affinity, as the walk finds it.
TEST(Helpers, OneFewerThanTheProcessorsFromThreeOnAndAtMostThree)
{
    DWORD_PTR all = 0;
    DWORD_PTR system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &all, &system));
    dir_shared shared{};
    std::size_t processors = 0;
    DWORD_PTR mask = 0;
    for (DWORD_PTR rest = all; rest != 0; rest &= rest - 1) {
        mask |= rest & (~rest + 1);
        ++processors;
        SCOPED_TRACE(std::to_string(processors) + " processors");
        ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), mask));
        const ahead_helpers helpers = dir_helpers(shared, ahead_helpers_wanted(processors_available()));
        EXPECT_EQ(helpers.base, processors < 3 ? 0 : processors < 5 ? processors - 1 : 3);
        EXPECT_EQ(helpers.waiting, 0u);
    }
    ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), all));
    if (processors < 5)
        GTEST_SKIP() << "this process may run on " << processors << " processors: the cap is not reached";
}

} // namespace
