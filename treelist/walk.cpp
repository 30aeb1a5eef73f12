#include "walk.h"

#include "fs.h"
#include "paths.h"
#include "records.h"
#include "threads.h"

#include <cstring>
#include <type_traits>

namespace {

constexpr char separator_text[] = {path_separator, '\0'};

// Room past a level's prefix that is made usable before the level is entered: its longest name, a
// separator and the zero. So every record of the level fits, and a level is only ever lost whole
// (its directory record kept), never entry by entry.
constexpr std::size_t level_room = name_capacity + 2;

// One open directory of the walk. The levels live in one array in growing storage, so the cost
// of a level is known and small, and paid only for the depth reached. Its entries, read once, are
// records in the entry storage from `next` to `end`: after its files are written, only its
// subdirectories are left there, and `next` is the one to enter next.
struct level {
    dir_handle dir;
    std::size_t length; // of its prefix in the path buffer
    std::size_t next;
    std::size_t end;
    std::size_t ahead; // its subdirectories before this one are, or were, offered to the helpers
};

// The storage holds levels without constructing them.
static_assert(std::is_trivial<level>::value, "levels are plain records");

// Makes the first `bytes` of `range` usable where they are not yet.
bool room_for(storage_range& range, std::size_t bytes)
{
    return bytes <= range.usable || storage_extend(range, bytes);
}

// Read ahead. Helper threads open and read the subdirectories the walk will enter soon, each into
// a job's storage of its own; the walk's thread takes a finished read whole (copied to its entries),
// or opens and reads the directory itself where no helper has started it. So the walk's thread is
// the only one that formats and writes, in the order of a walk without helpers.
// A job is free, or holds one subdirectory of a level on the walk's path (by the level's depth and
// the offset of its record), pinned in the layer from being queued until the walk takes or drops it.
enum class job_state : std::uint8_t { free, queued, running, done, failed };

struct ahead_job {
    job_state state;
    std::size_t depth;
    std::size_t offset;
    const entry_record* entry; // in the walk's entries: they stay put while the job is not free
    storage_range records;     // what the read yielded, from 0 to `end`
    std::size_t end;
    dir_ahead ahead;
};

struct read_ahead;

struct helper {
    read_ahead* shared;
    thread_id id;
    dir_shared scratch; // the layer's buffers for this helper's reads
};

// Everything the threads share; its fields are the lock's, but `jobs` and `helpers` (fixed) and the
// storage of a running job (its helper's).
struct read_ahead {
    thread_lock lock;
    thread_signal work;  // helpers wait here for a queued job
    thread_signal taken; // the walk's thread waits here for the job `awaited`, running
    ahead_job* jobs;
    std::size_t window;
    helper* helpers;
    std::size_t helper_count;
    std::size_t idle; // helpers waiting for work
    const ahead_job* awaited;
    bool stop;
};

// The read ahead's records live in the walk's storage.
static_assert(std::is_trivial<ahead_job>::value, "plain records");
static_assert(std::is_trivial<helper>::value, "plain records");
static_assert(std::is_trivial<read_ahead>::value, "plain records");

// Only the levels this close to the walk's current one are offered to the helpers, so that an
// offer costs the same at any depth.
constexpr std::size_t offered_levels = 16;

// What every step of one walk works on: the storage of the path buffer, of the levels and of their
// entries, and standard output's buffer, which remembers whether its reader has gone: once it has,
// nothing more is read or written. And the read ahead, where helpers run (`ahead` null where not).
struct walk {
    storage_range paths; // the path buffer: paths.base
    storage_range levels;
    storage_range entries;
    record_output* out;
    storage_range ahead_storage;
    read_ahead* ahead;
};

bool reader_gone(const walk& w)
{
    return w.out->reader_gone;
}

entry_record& record_at(walk& w, std::size_t offset)
{
    return *reinterpret_cast<entry_record*>(w.entries.base + offset);
}

// Reads a newly opened level whole, its records from `from` on; where storage is refused it keeps
// none of them: the directory's record stays, and nothing below it is listed.
void read_level(walk& w, level& at, std::size_t from)
{
    entry_sink sink{&w.entries, from, false};
    at.next = from;
    at.end = dir_read(at.dir, sink) && !sink.refused ? sink.end : from;
}

// Pass 1: a record for every file of the level, in the order read; the subdirectories' records
// move down over the files', so that a level holds only what it still needs.
void list_files(walk& w, level& at)
{
    std::size_t kept = at.next;
    for (std::size_t offset = at.next; offset < at.end && !reader_gone(w);) {
        entry_record& entry = record_at(w, offset);
        const std::size_t bytes = entry.bytes;
        if (entry.is_directory) {
            if (kept != offset)
                std::memmove(w.entries.base + kept, &entry, bytes);
            kept += bytes;
        } else {
            // Within the room made for the level: names are at most name_capacity bytes.
            std::size_t end = at.length;
            if (path_append(w.paths.base, at.length + name_capacity + 1, end, entry_name(entry)))
                print_file_record(*w.out, w.paths.base, entry.stamp);
        }
        offset += bytes;
    }
    at.end = kept;
}

// Pass 2, one step: takes the next subdirectory, writes its record and leaves its prefix in the
// path buffer (`end` bytes). Null at the end of the level.
const entry_record* next_subdirectory(walk& w, level& at, std::size_t& end)
{
    while (at.next < at.end) {
        const entry_record& entry = record_at(w, at.next);
        at.next += entry.bytes;
        end = at.length;
        if (path_append(w.paths.base, at.length + level_room, end, entry_name(entry)) &&
            path_append(w.paths.base, at.length + level_room, end, separator_text)) {
            print_directory_record(*w.out, w.paths.base);
            return &entry;
        }
    }
    return nullptr;
}

// Opens, reads and lists the files of the level `at`, whose entries go from `from` on.
void enter(walk& w, level& at, std::size_t from)
{
    read_level(w, at, from);
    list_files(w, at);
}

level* level_at(walk& w, std::size_t depth)
{
    return reinterpret_cast<level*>(w.levels.base) + depth;
}

// The queued job the walk needs soonest. With the lock.
ahead_job* soonest_queued(read_ahead& r)
{
    ahead_job* best = nullptr;
    for (std::size_t i = 0; i < r.window; ++i) {
        ahead_job& job = r.jobs[i];
        // The deeper level's subdirectories come first in the walk, and within a level the first.
        if (job.state == job_state::queued && (best == nullptr || job.depth > best->depth ||
                                               (job.depth == best->depth && job.offset < best->offset)))
            best = &job;
    }
    return best;
}

// A helper: takes the queued job the walk needs soonest, reads it, and says when it is done; the
// walk's thread is woken only where it waits on that very job.
void run_helper(void* argument)
{
    helper& self = *static_cast<helper*>(argument);
    read_ahead& r = *self.shared;
    lock_take(r.lock);
    for (;;) {
        ahead_job* job = nullptr;
        while (!r.stop && (job = soonest_queued(r)) == nullptr) {
            ++r.idle;
            signal_wait(r.work, r.lock);
            --r.idle;
        }
        if (r.stop)
            break;
        job->state = job_state::running;
        lock_give(r.lock);
        entry_sink sink{&job->records, 0, false};
        const bool done = dir_read_ahead(job->ahead, self.scratch, *job->entry, sink) && !sink.refused;
        lock_take(r.lock);
        job->end = sink.end;
        job->state = done ? job_state::done : job_state::failed;
        if (r.awaited == job)
            signal_one(r.taken);
    }
    lock_give(r.lock);
}

// The walk's thread, with the lock: waits until no helper reads `job`.
void await(read_ahead& r, ahead_job& job)
{
    r.awaited = &job;
    while (job.state == job_state::running)
        signal_wait(r.taken, r.lock);
    r.awaited = nullptr;
}

// The walk's thread, with the lock: frees `job`, dropping a read it will not take (unless the layer
// has taken it: `consumed`).
void free_job(walk& w, ahead_job& job, bool consumed = false)
{
    if (job.state == job_state::done && !consumed)
        dir_ahead_drop(job.ahead);
    dir_unpin(level_at(w, job.depth)->dir);
    job.state = job_state::free;
}

// Offers the helpers the subdirectories the walk will enter soonest, as far as the window has
// room: those of the deepest levels first, each level's in order; a queued job of a shallower level
// gives its place up to one the walk needs sooner. Then wakes as many helpers as there is new work.
void offer(walk& w, std::size_t top)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr || reader_gone(w))
        return;
    lock_take(r->lock);
    std::size_t added = 0;
    const std::size_t last = top >= offered_levels ? top - offered_levels + 1 : 0;
    bool room = true;
    for (std::size_t depth = top + 1; room && depth-- > last;) {
        level& at = *level_at(w, depth);
        std::size_t offset = at.ahead > at.next ? at.ahead : at.next;
        // The top level's next subdirectory is the walk's at once: handing it over would only make
        // the walk wait for the helper, so the walk reads it itself and the helpers take the later ones.
        if (depth == top && offset == at.next && offset < at.end)
            offset += record_at(w, offset).bytes;
        while (offset < at.end) {
            ahead_job* job = nullptr;
            ahead_job* yielding = nullptr;
            for (std::size_t i = 0; i < r->window && job == nullptr; ++i) {
                ahead_job& slot = r->jobs[i];
                if (slot.state == job_state::free)
                    job = &slot;
                else if (slot.state == job_state::queued && slot.depth < depth &&
                         (yielding == nullptr || slot.depth < yielding->depth ||
                          (slot.depth == yielding->depth && slot.offset > yielding->offset)))
                    yielding = &slot;
            }
            if (job == nullptr && yielding != nullptr) {
                // The last queued subdirectory of its level: that level offers it again later.
                level_at(w, yielding->depth)->ahead = yielding->offset;
                free_job(w, *yielding);
                job = yielding;
            }
            if (job == nullptr) {
                room = false;
                break;
            }
            if (!dir_pin(at.dir, job->ahead))
                break;
            job->state = job_state::queued;
            job->depth = depth;
            job->offset = offset;
            job->entry = &record_at(w, offset);
            ++added;
            offset += job->entry->bytes;
            at.ahead = offset;
        }
    }
    for (std::size_t woken = 0; woken < added && woken < r->idle; ++woken)
        signal_one(r->work);
    lock_give(r->lock);
}

// The walk's thread, about to enter the subdirectory at `offset` of the level at `depth`: the job
// reading it, done (the caller frees it), or null where the walk reads it itself: no job was
// offered, it failed, or no helper had started it (then it is withdrawn). A job being read is
// waited for.
ahead_job* take_job(walk& w, std::size_t depth, std::size_t offset)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr)
        return nullptr;
    lock_take(r->lock);
    ahead_job* found = nullptr;
    for (std::size_t i = 0; i < r->window && found == nullptr; ++i) {
        ahead_job& job = r->jobs[i];
        if (job.state != job_state::free && job.depth == depth && job.offset == offset)
            found = &job;
    }
    if (found != nullptr) {
        await(*r, *found);
        if (found->state != job_state::done) {
            free_job(w, *found);
            found = nullptr;
        }
    }
    lock_give(r->lock);
    return found;
}

void release_job(walk& w, ahead_job& job, bool consumed)
{
    lock_take(w.ahead->lock);
    free_job(w, job, consumed);
    lock_give(w.ahead->lock);
}

// The walk's thread, before the level at `depth` closes: none of its jobs is left.
void close_jobs(walk& w, std::size_t depth)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr)
        return;
    lock_take(r->lock);
    for (std::size_t i = 0; i < r->window; ++i) {
        ahead_job& job = r->jobs[i];
        if (job.state != job_state::free && job.depth == depth) {
            await(*r, job);
            free_job(w, job);
        }
    }
    lock_give(r->lock);
}

// Enters the subdirectory of `at` whose read a helper has done, and frees the job: its records are
// copied to the walk's entries from `from` on, room made before it is opened. False: not entered
// (storage refused, or the layer says no), its record kept.
bool enter_read(walk& w, level& at, level& child, std::size_t end, ahead_job& job)
{
    const std::size_t from = at.end;
    if (!room_for(w.entries, from + job.end)) {
        release_job(w, job, false);
        return false;
    }
    const bool opened = dir_open_ahead(child.dir, at.dir, end, job.ahead);
    if (opened) {
        std::memcpy(w.entries.base + from, job.records.base, job.end);
        child.length = end;
        child.ahead = 0;
        child.next = from;
        child.end = from + job.end;
    }
    release_job(w, job, true);
    if (opened)
        list_files(w, child);
    return opened;
}

// After the walk, every level closed and so every job free: ends the helpers, gives their storage back.
void stop_helpers(walk& w)
{
    read_ahead* const r = w.ahead;
    if (w.ahead_storage.base == nullptr)
        return;
    if (r != nullptr) {
        lock_take(r->lock);
        r->stop = true;
        for (std::size_t i = 0; i < r->helper_count; ++i)
            signal_one(r->work);
        lock_give(r->lock);
        for (std::size_t i = 0; i < r->helper_count; ++i)
            thread_join(r->helpers[i].id);
        signal_destroy(r->taken);
        signal_destroy(r->work);
        lock_destroy(r->lock);
        for (std::size_t i = 0; i < r->window; ++i)
            storage_release(r->jobs[i].records);
    }
    storage_release(w.ahead_storage);
    w.ahead = nullptr;
}

// Starts the helpers, as many as the layer says (dir_helpers), where storage and threads allow: any
// part that cannot be had means fewer helpers, down to none, and the walk is the same without them.
void start_helpers(walk& w, dir_shared& shared)
{
    const std::size_t wanted = dir_helpers(shared);
    if (wanted == 0)
        return;
    const std::size_t window = ahead_window(wanted);
    constexpr std::size_t align = alignof(helper) > alignof(ahead_job) ? alignof(helper) : alignof(ahead_job);
    const std::size_t jobs_at = (sizeof(read_ahead) + align - 1) / align * align;
    const std::size_t helpers_at = jobs_at + (window * sizeof(ahead_job) + align - 1) / align * align;
    const std::size_t bytes = helpers_at + wanted * sizeof(helper);
    if (!storage_reserve(w.ahead_storage, bytes))
        return;
    if (!room_for(w.ahead_storage, bytes)) {
        storage_release(w.ahead_storage);
        return;
    }
    auto* const r = reinterpret_cast<read_ahead*>(w.ahead_storage.base);
    *r = read_ahead{};
    r->jobs = reinterpret_cast<ahead_job*>(w.ahead_storage.base + jobs_at);
    r->helpers = reinterpret_cast<helper*>(w.ahead_storage.base + helpers_at);
    for (; r->window < window; ++r->window) {
        ahead_job& job = r->jobs[r->window];
        job = ahead_job{};
        if (!storage_reserve(job.records, ahead_entries_capacity))
            break;
    }
    lock_init(r->lock);
    signal_init(r->work);
    signal_init(r->taken);
    for (; r->window != 0 && r->helper_count < wanted; ++r->helper_count) {
        helper& h = r->helpers[r->helper_count];
        h.shared = r;
        if (!thread_start(h.id, run_helper, &h))
            break;
    }
    w.ahead = r;
    if (r->helper_count == 0)
        stop_helpers(w);
}

// Depth first without recursion: the top level yields its next subdirectory, which becomes the new
// top; a level whose subdirectories are done is closed and its parent goes on. A subdirectory for
// which no storage can be had keeps its record and is not entered. Where helpers run, each step
// offers them what the walk will enter next.
void walk_levels(walk& w, std::size_t length)
{
    level* const levels = reinterpret_cast<level*>(w.levels.base);
    dir_shared shared;
    level* top = levels;
    top->length = length;
    top->ahead = 0;
    if (!dir_open_root(top->dir, shared, w.paths.base, length))
        return;
    enter(w, *top, 0);
    start_helpers(w, shared);
    for (;;) {
        level& at = *top;
        const auto depth = static_cast<std::size_t>(top - levels);
        offer(w, depth);
        std::size_t end = 0;
        const entry_record* entry = reader_gone(w) ? nullptr : next_subdirectory(w, at, end);
        if (entry != nullptr) {
            level* child = top + 1;
            const auto offset = static_cast<std::size_t>(reinterpret_cast<const char*>(entry) -
                                                         w.entries.base);
            ahead_job* const job = take_job(w, depth, offset);
            const bool room = !reader_gone(w) && room_for(w.levels, (depth + 2) * sizeof(level)) &&
                              room_for(w.paths, end + level_room);
            if (job != nullptr) {
                if (!room)
                    release_job(w, *job, false);
                else if (enter_read(w, at, *child, end, *job))
                    top = child;
            } else if (room && dir_open(child->dir, at.dir, *entry, end)) {
                child->length = end;
                child->ahead = 0;
                top = child;
                // The child's records go past all of the parent's, kept for its later subdirectories.
                enter(w, *top, at.end);
            }
            continue;
        }
        close_jobs(w, depth);
        dir_close(at.dir);
        if (top == levels)
            break;
        --top;
    }
    stop_helpers(w);
}

} // namespace

void list_tree(const char* argument, record_output& out)
{
    walk w{};
    w.out = &out;
    if (!storage_reserve(w.paths, path_capacity))
        return;
    if (storage_reserve(w.levels, depth_capacity * sizeof(level)) &&
        storage_reserve(w.entries, entries_capacity)) {
        // The root's prefix is at most the argument and a separator.
        std::size_t length = 0;
        if (room_for(w.levels, sizeof(level)) && room_for(w.paths, std::strlen(argument) + 1 + level_room) &&
            make_root_prefix(argument, w.paths.base, w.paths.usable, path_separator, argument_quote_dropped,
                             length))
            walk_levels(w, length);
    }
    if (w.levels.base != nullptr)
        storage_release(w.levels);
    if (w.entries.base != nullptr)
        storage_release(w.entries);
    storage_release(w.paths);
}
