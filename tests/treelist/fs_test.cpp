// What fs.h shares between the platform layers: how far a layer grows the walk's storage.
#include "fs.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// What a platform layer makes usable for a request: whole pages, at least double, within the
// reservation.
TEST(Storage, GrowsByWholePagesAtLeastDoublingWithinTheReservation)
{
    struct growth_case {
        std::size_t usable, reserved, bytes, grown;
    };
    const growth_case cases[] = {
        {0, 1 << 20, 1, 4096},        {0, 1 << 20, 4097, 8192},      {4096, 1 << 20, 4097, 8192},
        {8192, 1 << 20, 8193, 16384}, {8192, 1 << 20, 40000, 40960}, {65536, 100000, 65537, 100000},
        {0, 1000, 10, 1000},
    };
    for (const growth_case& c : cases) {
        const storage_range range{nullptr, c.usable, c.reserved};
        EXPECT_EQ(storage_growth(range, c.bytes, 4096), c.grown)
            << c.usable << " usable, " << c.bytes << " asked";
    }
}

} // namespace
