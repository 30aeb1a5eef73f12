// How a walk divides the address space it finds at its start (storage_room) among its storage and
// its read ahead. Every share is a fixed fraction of that room, up to what it can use, so that more
// room never gives any of them less, and no share can starve one taken after it: five eighths of
// the room for the walk's path, levels and entries, an eighth for the read ahead (its records, its
// jobs' storage and its helpers' stacks), and the last quarter is never taken: it is the C
// library's and the system's (a directory stream's buffer for each open level, with the portable
// reader), and it too grows with the room.
#pragma once

#include "fs.h"
#include "threads.h"
#include "walk_state.h"

#include <cstddef>

namespace walk_internal {

// What one walk reserves for its ranges, and the most its read ahead may take.
struct walk_shares {
    std::size_t paths;
    std::size_t levels;
    std::size_t entries;
    std::size_t ahead;
};

// What the read ahead starts within its share: helpers, and each job's storage for records.
struct ahead_shares {
    std::size_t helpers;
    std::size_t records;
};

// A share below what its range can use is a whole number of these.
constexpr std::size_t share_granule = 65536;

constexpr std::size_t levels_capacity = depth_capacity * sizeof(level);

// What each helper costs beside its jobs: its stack, its buffers, and what the C library keeps for a
// thread (a guard page, thread-local storage). Each job: what it holds of its directory, and the
// least storage for records worth reading ahead into. And the read ahead's own records.
constexpr std::size_t helper_bytes = thread_stack_bytes + sizeof(dir_shared) + share_granule;
constexpr std::size_t job_bytes = sizeof(dir_ahead) + 1024;
constexpr std::size_t least_job_records = share_granule;
constexpr std::size_t ahead_own_bytes = sizeof(dir_shared) + 16384;
// The most helpers the room is measured for: a machine with more processors gives each job less.
constexpr std::size_t helpers_measured = sizeof(void*) >= 8 ? 256 : 64;

inline std::size_t least_of(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
}

// `part` bytes for a range of `capacity`: all of it where the part reaches it, else whole granules.
inline std::size_t share_of(std::size_t part, std::size_t capacity)
{
    return part >= capacity ? capacity : part / share_granule * share_granule;
}

// The read ahead's cost with `helpers` helpers and `records` bytes of storage for each job.
inline std::size_t ahead_cost(std::size_t helpers, std::size_t records)
{
    return ahead_own_bytes + helpers * helper_bytes + ahead_window(helpers) * (job_bytes + records);
}

// The walk's part of `room`, and the least room whose part is `bytes`.
inline std::size_t walk_part(std::size_t room)
{
    return room / 8 * 5;
}
inline std::size_t room_for_walk(std::size_t bytes)
{
    return (bytes + 4) / 5 * 8;
}

// The room with which every share gets all it can use: no more is measured.
inline std::size_t room_wanted()
{
    const std::size_t walk = room_for_walk(path_capacity + levels_capacity + entries_capacity);
    const std::size_t paths = room_for_walk(16 * path_capacity);
    const std::size_t levels = room_for_walk(8 * levels_capacity);
    const std::size_t ahead = 8 * ahead_cost(helpers_measured, ahead_entries_capacity);
    const std::size_t ranges = walk > paths ? walk : paths;
    const std::size_t shared = levels > ahead ? levels : ahead;
    return ranges > shared ? ranges : shared;
}

// Of the walk's part, a sixteenth at most for the path and an eighth for the levels; the entries,
// which a wide directory needs most, have the rest. Each part grows with the room (what one range
// cannot use is left unreserved, never moved to another), so none is ever smaller for more room.
inline walk_shares share_room(std::size_t room)
{
    const std::size_t walk = walk_part(room);
    const std::size_t for_paths = least_of(walk / 16, path_capacity);
    const std::size_t for_levels = least_of(walk / 8, levels_capacity);
    walk_shares shares{};
    shares.paths = share_of(for_paths, path_capacity);
    shares.levels = share_of(for_levels, levels_capacity);
    shares.entries = share_of(walk - for_paths - for_levels, entries_capacity);
    shares.ahead = room / 8;
    return shares;
}

// Within the read ahead's share: as many of the `wanted` helpers as it holds with the least storage
// for each job of their window, and for each job as much of the rest as it can use. None where not
// even one fits: the walk reads every directory itself, and lists the same.
inline ahead_shares share_ahead(std::size_t room, std::size_t wanted)
{
    for (std::size_t helpers = wanted; helpers != 0; --helpers) {
        const std::size_t fixed = ahead_cost(helpers, 0);
        const std::size_t each = fixed < room ? (room - fixed) / ahead_window(helpers) : 0;
        if (each >= least_job_records)
            return {helpers, share_of(each, ahead_entries_capacity)};
    }
    return {0, 0};
}

} // namespace walk_internal
