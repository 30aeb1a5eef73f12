// An in-memory tree for the walk's tests: described as a table of entries with hooks for what real
// platforms do at their edges (entries of no type, types that lie, opens and reads that fail,
// directories that vanish, a reader of the output that goes), read by the walk
// through fs.h, with every call the walk makes logged and checked against that header's contract.
#pragma once

#include "fs.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace memfs {

enum class type { file, directory };

// When a directory disappears: never, or once its parent's read has yielded it (after its record,
// before its descent).
enum class vanish { never, when_listed };

// One entry of a tree and, for a directory, what is below it. Every directory yields "." and ".."
// first (as directories) unless `dots` is false or it names them itself, with a type of its choice.
struct layout {
    std::string name;
    type real = type::file;
    // The type the parent's read gives the entry; unset: the real one.
    std::optional<type> shown;
    // The platform gives no type: the layer looks the entry up, which finds nothing once it is gone.
    bool untyped = false;
    file_stamp stamp{};
    std::vector<layout> children; // in the order the platform yields them
    bool dots = true;
    bool open_fails = false;
    bool read_fails = false; // dir_read says the directory cannot be read
    long read_cut = -1;      // the read ends (a read error) after this many entries
    vanish vanishes = vanish::never;

    layout& shown_as(type as)
    {
        shown = as;
        return *this;
    }
    layout& without_type()
    {
        untyped = true;
        return *this;
    }
    layout& failing_open()
    {
        open_fails = true;
        return *this;
    }
    layout& failing_read()
    {
        read_fails = true;
        return *this;
    }
    layout& cut_read(long after)
    {
        read_cut = after;
        return *this;
    }
    layout& vanishing(vanish when)
    {
        vanishes = when;
        return *this;
    }
    layout& without_dots()
    {
        dots = false;
        return *this;
    }
};

// 2024-05-06 07:08:09 UTC unless a test says otherwise.
layout file(std::string name, std::uint32_t size = 0);
layout dir(std::string name, std::vector<layout> children = {});

// Standard output during a walk: it takes every record, or fails at record `fail_after` + 1,
// either because its reader is gone (the write that meets it takes the records before it, and says
// so) or because the device is full (the write takes the records before it and fails); or, as a
// full disk does, takes `take_bytes` bytes in all, the last record that reaches past them in part,
// and fails. It is a file with `room` bytes before a file-size limit (-1: none), written past it
// only as far as it goes, and `uncuttable` where it cannot be cut back (output_cut: one opened for
// appending, a pipe). Nothing may be written to it after a write that failed.
// And the memory the walk's storage may have: past `storage_limit` usable bytes (all ranges
// together) storage_extend is refused.
// Or the reader goes at the write of index `gone_at_write` (from 0), which takes nothing of it.
// And the helpers that read ahead: how many, and the seed of their schedule: each read ahead waits
// a random while (below `most_delay_us`) before it is made and another before it finishes, and some
// are given up (the walk's thread then reads the directory itself), so reads finish in a random
// order. And the walk's own reads: each takes `walk_read_us`, so that helpers may get ahead of it.
// A steady schedule gives nothing up and refuses no pin: each read ahead takes `most_delay_us` on a
// helper and `walk_read_us` on the walk's thread, as does the walk's taking of a read ahead, and its
// records are completed at once: the helpers keep ahead of the walk where they read in its order.
struct output_plan {
    long fail_after = -1;
    bool reader_gone = true;
    long take_bytes = -1;
    long room = -1;
    bool uncuttable = false;
    long storage_limit = -1;
    long gone_at_write = -1;
    std::size_t helpers = 0;
    std::size_t waiting_helpers = 0; // more, past `helpers`, while reads wait (the delays: they sleep)
    std::uint32_t schedule_seed = 0;
    std::uint32_t most_delay_us = 300;
    std::uint32_t walk_read_us = 0;
    std::uint32_t complete_us = 0; // each record a level's read left to complete takes this long
    bool steady = false;
};

// The layer's storage grows in steps of this many bytes, so that a small tree grows it often.
constexpr std::size_t storage_step = 8;

// One entry a read yielded (and the walk kept): the prefix of the directory, the entry, and the
// stamp a file record of it gets.
struct yielded {
    std::string prefix;
    std::string name;
    bool is_directory;
    file_stamp stamp;
};

// One directory the walk opened (the root included), in the order of opening.
struct opened {
    std::string prefix;
    int reads;
};

struct walk_result {
    std::string output;    // what reached the reader
    std::string attempted; // every record the walk tried to write, in order
    std::vector<yielded> yields;
    std::vector<std::string> open_attempts; // the prefix of every dir_open, root not included
    std::vector<opened> opens;
    std::map<std::string, int> reads;    // reads made per directory path, the root's being ""
    std::vector<std::string> violations; // calls against fs.h's contract
    // For each storage_extend refused, the directory the walk was about to enter or was reading:
    // the prefix in its record, or "" for the root.
    std::vector<std::string> refused;
    std::vector<std::string> refused_reads; // of those, the ones refused while the directory was read
    std::size_t most_usable = 0;            // storage usable at once, at the most (all ranges)
    bool reader_went = false;
    bool reader_went_in_walk = false;  // at a write during list_tree, not at the last one after it
    long writes = 0;                   // calls of output_write
    long failed_writes = 0;            // of those, the ones that lost a record
    long lost_records = 0;             // records of the failed write lost with the reader still there
    long cuts = 0;                     // calls of output_cut
    bool output_limited = false;       // the plan gave the output a room
    long helpers_asked = 0;            // calls of dir_helpers: the walk would start helpers
    long level_records_by_helpers = 0; // records of the walk's own reads that helpers completed
    // Storage of reads ahead holding more than half of what one may hold, at once, at the most.
    long most_large_reads_ahead = 0;
    long reads_ahead_taken = 0;        // reads made by helpers that the walk took
    long most_reads_ahead_at_once = 0; // reads ahead being made at once (in their delay), at the most
    // Of those, the ones made while their directory's parent was not open as a level of the walk:
    // read ahead below the walk's path.
    long reads_ahead_below_path = 0;
    // The directories the walk's own thread read (as a level, or in a read ahead of its own).
    std::vector<std::string> walk_reads;
    // What each call of output_write was given, in order.
    std::vector<std::string> write_log;
};

// Runs list_tree over `root` (whose name is ignored) with `prefix` as the root argument, a
// directory prefix already, between output_start and output_finish as the entry does.
walk_result walk(const layout& root, const std::string& prefix, const output_plan& plan = {});

// The records of `text` as "f PATH" and "d PATH" lines, for tests that compare listings.
std::vector<std::string> outline(const std::string& text);

// The walk's promises that hold over every tree, checked on one result: well-formed records under
// the prefix that fit, no "." or "..", files before subdirectories, each subtree right after its
// record, nothing twice; the records exactly those of the entries the reads yielded, in the walk's
// order (but for names past name_capacity; up to where the reader went); one read of each
// directory opened; a descent into every directory record but where storage was refused right
// after it; nothing read after the reader went. Returns what is broken; empty when all holds.
std::vector<std::string> check(const walk_result& result, const std::string& prefix);

// The layer's side, used by walk(): the tree is mounted for one walk at a time.
void mount(const layout& root, const std::string& prefix, const output_plan& plan);
walk_result unmount();
// list_tree has returned: what is written now is the buffer's rest.
void walk_returned();

} // namespace memfs
