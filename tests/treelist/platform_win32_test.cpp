// The process set-up of the Win32 layer: what platform_start leaves in force.
#include "fs.h"

#include <gtest/gtest.h>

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

} // namespace
