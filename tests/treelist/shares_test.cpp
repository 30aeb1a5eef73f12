// How the walk shares out the address space it finds (shares.h), over this platform's capacities:
// along a sweep of rooms no share ever shrinks, together they stay within their fractions so that
// a quarter is always left, and with the room the walk asks for each has all it can use.
#include "shares.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace {

using namespace walk_internal;

// Every 4 KiB to 8 MiB, every 64 KiB to 256 MiB, then a hundredth more each step, past the room
// the walk asks for.
std::vector<std::size_t> swept_rooms()
{
    std::vector<std::size_t> rooms;
    for (std::size_t room = 0; room <= (std::size_t{8} << 20); room += 4096)
        rooms.push_back(room);
    for (std::size_t room = std::size_t{8} << 20; room <= (std::size_t{256} << 20); room += 65536)
        rooms.push_back(room);
    const std::size_t last = room_wanted() / 100 * 101 > room_wanted() ? room_wanted() / 100 * 101
                                                                       : room_wanted();
    for (std::size_t room = std::size_t{256} << 20; room <= last && room >= (std::size_t{256} << 20);
         room += room / 100)
        rooms.push_back(room);
    rooms.push_back(room_wanted());
    rooms.push_back(last);
    return rooms;
}

TEST(Shares, NeverShrinkWithMoreRoomAndLeaveAQuarter)
{
    walk_shares before{};
    std::size_t room_before = 0;
    for (const std::size_t room : swept_rooms()) {
        if (room < room_before)
            continue;
        SCOPED_TRACE("room " + std::to_string(room));
        const walk_shares shares = share_room(room);
        EXPECT_GE(shares.paths, before.paths);
        EXPECT_GE(shares.levels, before.levels);
        EXPECT_GE(shares.entries, before.entries);
        EXPECT_GE(shares.ahead, before.ahead);
        EXPECT_LE(shares.paths, path_capacity);
        EXPECT_LE(shares.levels, levels_capacity);
        EXPECT_LE(shares.entries, entries_capacity);
        const std::size_t walk = shares.paths + shares.levels + shares.entries;
        EXPECT_LE(walk, room / 8 * 5);
        EXPECT_LE(shares.ahead, room / 8);
        EXPECT_GE(room - walk - shares.ahead, room / 4) << "too little left to the C library";
        before = shares;
        room_before = room;
    }
}

TEST(Shares, TheRoomAskedForGivesEveryRangeItsCapacity)
{
    const walk_shares shares = share_room(room_wanted());
    EXPECT_EQ(shares.paths, path_capacity);
    EXPECT_EQ(shares.levels, levels_capacity);
    EXPECT_EQ(shares.entries, entries_capacity);
    const ahead_shares ahead = share_ahead(shares.ahead, helpers_measured);
    EXPECT_EQ(ahead.helpers, helpers_measured);
    EXPECT_EQ(ahead.records, ahead_entries_capacity);
}

// A path share holds a root and a level's longest name from a few MiB of room on, and the entries
// most of the walk's part.
TEST(Shares, ASmallRoomStillHoldsARootAndMostOfItGoesToEntries)
{
    const std::size_t room = std::size_t{4} << 20;
    const walk_shares shares = share_room(room);
    EXPECT_GE(shares.paths, 2 * (name_capacity + 2));
    EXPECT_GE(shares.levels, 64 * sizeof(level));
    EXPECT_GE(shares.entries, room / 4);
}

// Within the read ahead's share: never more than it, never more helpers than wanted, more room never
// fewer helpers; all that are wanted with jobs of full size once the share holds them; none where
// not one fits with the least storage for each job.
TEST(Shares, TheReadAheadFitsItsShareAndGainsHelpersWithRoom)
{
    for (const std::size_t wanted :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{31}, std::size_t{127}}) {
        std::size_t helpers_before = 0;
        for (const std::size_t room : swept_rooms()) {
            SCOPED_TRACE(std::to_string(wanted) + " wanted, room " + std::to_string(room));
            const ahead_shares shares = share_ahead(room, wanted);
            EXPECT_LE(shares.helpers, wanted);
            EXPECT_GE(shares.helpers, helpers_before);
            helpers_before = shares.helpers;
            if (shares.helpers == 0) {
                EXPECT_LT(room, ahead_cost(1, least_job_records));
                continue;
            }
            EXPECT_GE(shares.records, least_job_records);
            EXPECT_LE(shares.records, ahead_entries_capacity);
            EXPECT_LE(ahead_cost(shares.helpers, shares.records), room);
            if (room >= ahead_cost(wanted, ahead_entries_capacity)) {
                EXPECT_EQ(shares.helpers, wanted);
                EXPECT_EQ(shares.records, ahead_entries_capacity);
            }
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
