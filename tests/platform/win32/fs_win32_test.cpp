// The process set-up of the Win32 layer: what platform_start leaves in force; the wide path of a
// UNC root; where the layer stops going deeper: at the system's limit of the wide path, which no
// listing path has; and how far the walk's storage grows.
#include "fs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cwchar>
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

} // namespace
