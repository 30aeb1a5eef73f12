// The walk's read-ahead policy, on the walk's thread alone: which directories the helpers (a
// work_queue) read next, in the walk's order, and what becomes of their reads (read_ahead.cpp).
#pragma once

#include "fs.h"
#include "walk_state.h"
#include "work_queue.h"

#include <cstddef>
#include <cstdint>

namespace walk_internal {

// What enter_ahead made of a subdirectory: `none`, the walk reads it itself.
enum class ahead_entry : std::uint8_t { none, entered, refused };

// Called by walk_levels: after each level the walk reads itself is read (`at`, its records still
// to complete `left`: they are completed on return), after the root is listed, at each step into
// a subdirectory (the `ordinal`-th of `at`, its record at `offset`), after the walk read and
// listed one itself (`child`), before a level closes, and after the walk. The walk's own reads are
// timed (from own_read_starts, the root's from a clock started before it), so that reads that
// wait on the storage are seen there too. The helpers start at the first level the walk read
// itself that gives them work.
void level_names_read(walk& w, level& at, const ahead_followup& left, const work_clock& read);
void root_listed(walk& w, level& root);
ahead_entry enter_ahead(walk& w, level& at, std::size_t ordinal, std::size_t offset, level& child,
                        std::size_t end, bool room);
work_clock own_read_starts(const walk& w);
void level_read(walk& w, level& at, level& child, std::size_t ordinal, const work_clock& clock);
void close_level(walk& w, level& at);
void stop_helpers(walk& w);

} // namespace walk_internal
