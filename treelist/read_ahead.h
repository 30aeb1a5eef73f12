// The read ahead's entry points that the walk calls (read_ahead.cpp).
#pragma once

#include "fs.h"
#include "walk_state.h"

#include <cstddef>
#include <cstdint>

namespace walk_internal {

// What enter_ahead made of a subdirectory: `none`, the walk reads it itself.
enum class ahead_entry : std::uint8_t { none, entered, refused };

// Called by walk_levels: after the root is read, at each step into a subdirectory, before a level
// closes, and after the walk.
void start_helpers(walk& w, dir_shared& shared);
ahead_entry enter_ahead(walk& w, level& at, std::size_t depth, std::size_t offset, level& child,
                        std::size_t end, bool room);
void close_jobs(walk& w, std::size_t depth);
void stop_helpers(walk& w);

} // namespace walk_internal
