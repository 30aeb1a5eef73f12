// The process set-up of the Win32 layer: what platform_start leaves in force; and where the layer
// stops going deeper: at the system's limit of the wide path, which no listing path has.
#include "fs.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>
#include <memory>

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

} // namespace
