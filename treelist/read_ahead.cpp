// The walk's read ahead. Helper threads open and read the directories the walk will enter soon, each
// into a job's storage of its own; the walk's thread takes a finished read whole (copied to its
// entries), or opens and reads the directory itself where no helper has started it. So the walk's
// thread is the only one that formats and writes, in the order of a walk without helpers.
#include "read_ahead.h"

#include "fs.h"
#include "shares.h"
#include "threads.h"
#include "walk_state.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace walk_internal {
namespace {

// A job is free, or holds one directory below a level on the walk's path: a subdirectory of that
// level, or of a job done below it (read ahead in depth), pinned in the layer from being queued
// until the walk takes or drops it. Only the walk's thread offers, takes and frees jobs; helpers
// move them from queued through running to done or failed. A running job's read may leave its
// records to be completed in parts, which any helper takes.
enum class job_state : std::uint8_t { free, queued, running, done, failed };

// Jobs nest below a level at most this deep.
constexpr std::size_t nest_most = 8;
// Helpers awake for the jobs queued: one for this many, so that a helper woken reads several before
// it waits again, and a wake-up, which costs the thread that gives it, is paid once for them.
constexpr std::size_t queued_per_awake = 4;
// The most jobs held at once.
constexpr std::size_t window_most = 128;
// The records a thread completes at a time, where the layer leaves any to complete.
constexpr std::size_t part_records = ahead_part_records != 0 ? ahead_part_records : 1;
// The most threads completing parts of one read at once: past a few, the stats of one directory
// contend for it in the kernel as much as they add (cold, most of all), and the helpers left over
// do better on the next directory.
constexpr std::size_t part_sharers_most = 4;

// Where a job's directory comes in the walk: below the level at `depth`, the record at at[0] of the
// level's entries, then for each job in between the offset of the record in that job's records.
// The walk enters a deeper level's directories before a shallower one's, and a directory before
// its descendants; within one directory the subdirectories in their order.
struct job_key {
    std::size_t depth;
    std::size_t length; // offsets in `at`
    std::size_t at[nest_most];
};

bool sooner(const job_key& a, const job_key& b)
{
    if (a.depth != b.depth)
        return a.depth > b.depth;
    const std::size_t shared = a.length < b.length ? a.length : b.length;
    for (std::size_t i = 0; i < shared; ++i)
        if (a.at[i] != b.at[i])
            return a.at[i] < b.at[i];
    return a.length < b.length;
}

// Whether `below` is a descendant of the directory `key` (of length 0: of any directory below the
// level key.depth).
bool is_below(const job_key& below, const job_key& key)
{
    if (below.depth != key.depth || below.length <= key.length)
        return false;
    for (std::size_t i = 0; i < key.length; ++i)
        if (below.at[i] != key.at[i])
            return false;
    return true;
}

// The walk's thread scans the jobs on every step, so what it reads there (the states, dense, and
// the keys) shares no cache line with what helpers write as they read (from `records` on).
constexpr std::size_t line_bytes = 64;

struct ahead_job { // NOLINT(clang-analyzer-optin.performance.Padding): apart on purpose, see above
    job_key key;
    ahead_job* parent; // the job whose read holds its record; null: the level key.depth
    // A copy of its entry's record at 0, which the helper reads by; from `from` to `end` what the
    // read yielded, the files' records first and from `directories` on the subdirectories', each
    // kind in the order read, so that the walk takes each in one copy.
    alignas(line_bytes) storage_range records;
    std::size_t from;
    std::size_t directories;
    std::size_t end;
    std::size_t offered; // done: its subdirectories before this offset are, or were, offered
    // Running, the read made: its records are completed in `parts` parts (none: by its reader
    // alone), of which `claimed` are taken and `completed` finished; the offset where each begins
    // is noted from `part_starts` on in `records`.
    std::size_t parts;
    std::size_t claimed;
    std::size_t completed;
    std::size_t part_starts;
    dir_ahead ahead;
};

const entry_record& job_record(const ahead_job& job, std::size_t offset)
{
    return *reinterpret_cast<const entry_record*>(job.records.base + offset);
}

struct helper {
    read_ahead* shared;
    thread_id id;
    dir_shared scratch; // the layer's buffers for this helper's reads
};

} // namespace

// Only the levels this close to the walk's current one are offered to the helpers, so that an
// offer costs the same at any depth.
constexpr std::size_t offered_levels = 16;

// Everything the threads share; its fields are the lock's, but `jobs` and `helpers` (fixed), the
// storage of a running job (its helper's) and `held` (the walk's thread's alone).
struct read_ahead {
    alignas(line_bytes) job_state states[window_most]; // of `jobs`, in their order
    alignas(line_bytes) thread_lock lock;
    thread_signal work;  // helpers wait here for a queued job
    thread_signal taken; // the walk's thread waits here for the job `awaited`, running
    ahead_job* jobs;
    std::size_t window;
    const char* entries; // the walk's: the records of the levels on its path
    helper* helpers;
    std::size_t helper_count;
    std::size_t idle;     // helpers asleep, waiting for work
    std::size_t offers;   // raised whenever jobs are queued or the helpers are to stop (watch_raise)
    std::size_t finished; // raised whenever a helper finishes a job
    std::size_t watching; // helpers watching `queued` and `offers`
    std::size_t queued;   // jobs queued (watch_store)
    std::size_t free;     // jobs free
    std::size_t parted;   // jobs running with a part that may be claimed now (watch_store)
    const ahead_job* awaited;
    bool stop;
    // The jobs held below the levels at each depth, counted by depth modulo offered_levels, so that
    // a level with none below it closes without the lock.
    std::size_t held[offered_levels];
    dir_shared walk_scratch; // the layer's buffers for the reads the walk's thread makes in a job
};

// The read ahead's records live in the walk's storage.
static_assert(std::is_trivial<ahead_job>::value, "plain records");
static_assert(std::is_trivial<helper>::value, "plain records");
static_assert(std::is_trivial<read_ahead>::value, "plain records");

// A job's place in the window, which is its state's in `states`.
inline std::size_t place_of(const read_ahead& r, const ahead_job& job)
{
    return static_cast<std::size_t>(&job - r.jobs);
}

inline job_state state_of(const read_ahead& r, const ahead_job& job)
{
    return r.states[place_of(r, job)];
}

// With the lock: moves `job` to `state`, keeping the counts of queued jobs, which helpers watch, and
// of free ones.
inline void set_state(read_ahead& r, const ahead_job& job, job_state state)
{
    job_state& now = r.states[place_of(r, job)];
    if ((now == job_state::queued) != (state == job_state::queued))
        watch_store(r.queued, state == job_state::queued ? r.queued + 1 : r.queued - 1);
    if ((now == job_state::free) != (state == job_state::free))
        r.free = state == job_state::free ? r.free + 1 : r.free - 1;
    now = state;
}

namespace {

// Whether a part of a running job's read may be claimed now: one is left, and there is room for
// one more thread to share them.
bool claimable(const ahead_job& job)
{
    return job.claimed < job.parts && job.claimed - job.completed < part_sharers_most;
}

// With the lock, after a change to `job`'s parts: keeps the count of jobs with a part to claim,
// which helpers watch, as claimable(job) went from `was`.
void count_claimable(read_ahead& r, const ahead_job& job, bool was)
{
    const bool is = claimable(job);
    if (is != was)
        watch_store(r.parted, is ? r.parted + 1 : r.parted - 1);
}

// The job with work the walk needs soonest: queued, or running with a part to claim. With the lock.
ahead_job* soonest_work(read_ahead& r)
{
    if (r.queued == 0 && r.parted == 0)
        return nullptr;
    std::size_t best = r.window;
    for (std::size_t i = 0; i < r.window; ++i) {
        const ahead_job& job = r.jobs[i];
        const bool open = r.states[i] == job_state::queued ||
                          (r.states[i] == job_state::running && claimable(job));
        if (open && (best == r.window || sooner(job.key, r.jobs[best].key)))
            best = i;
    }
    return best == r.window ? nullptr : &r.jobs[best];
}

// A helper, after its read of `job`: the parts its marked records are to be completed in, each
// part's start noted past the read's end. One (the reader completes them all) where there are few,
// or no room to note the starts.
std::size_t plan_parts(ahead_job& job)
{
    char* const base = job.records.base;
    std::size_t marked = 0;
    for (std::size_t offset = job.from; offset < job.end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(base + offset);
        marked += entry.layer_mark != 0 ? 1 : 0;
        offset += entry.bytes;
    }
    const std::size_t parts = (marked + part_records - 1) / part_records;
    constexpr std::size_t align = alignof(std::size_t);
    const std::size_t starts_at = (job.end + align - 1) / align * align;
    if (parts <= 1 || !room_for(job.records, starts_at + parts * sizeof(std::size_t)))
        return 1;
    auto* const starts = reinterpret_cast<std::size_t*>(base + starts_at);
    std::size_t seen = 0;
    for (std::size_t offset = job.from; offset < job.end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(base + offset);
        if (entry.layer_mark != 0) {
            if (seen % part_records == 0)
                starts[seen / part_records] = offset;
            ++seen;
        }
        offset += entry.bytes;
    }
    job.part_starts = starts_at;
    return parts;
}

// Completes the marked records of the part `part` of `job`'s read, of `parts`. Each part holds
// records of its own: the helpers completing others write none of them.
void complete_part(ahead_job& job, std::size_t part, std::size_t parts)
{
    char* const base = job.records.base;
    std::size_t offset = job.from;
    std::size_t end = job.end;
    if (parts > 1) {
        const auto* const starts = reinterpret_cast<const std::size_t*>(base + job.part_starts);
        offset = starts[part];
        end = part + 1 < parts ? starts[part + 1] : job.end;
    }
    while (offset < end) {
        auto& entry = *reinterpret_cast<entry_record*>(base + offset);
        offset += entry.bytes;
        if (entry.layer_mark != 0)
            dir_complete_ahead(job.ahead, entry);
    }
}

// A helper, after its read of `job`: moves the files' records before the subdirectories', keeping
// the order of each (`directories` says where the second begins). False: no storage for it.
bool sort_records(ahead_job& job)
{
    // The subdirectories wait past the end while the files close up, each moved down or kept. Where
    // room is refused half way, the read is given up, so the records left out of order are not read.
    char* const base = job.records.base;
    std::size_t files = job.from;
    std::size_t spare = job.end;
    for (std::size_t offset = job.from; offset < job.end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(base + offset);
        const std::size_t bytes = entry.bytes;
        if (entry.is_directory) {
            if (!room_for(job.records, spare + bytes))
                return false;
            std::memcpy(base + spare, &entry, bytes);
            spare += bytes;
        } else {
            if (files != offset)
                std::memmove(base + files, &entry, bytes);
            files += bytes;
        }
        offset += bytes;
    }
    std::memcpy(base + files, base + job.end, spare - job.end);
    job.directories = files;
    return true;
}

// A helper, with the lock, about to read `job`: copies its entry's record into the job's storage, so
// that it stays as it is while the walk takes the read it was found in. False: no storage for it.
bool copy_entry(const read_ahead& r, ahead_job& job)
{
    const entry_record& entry = job.parent != nullptr
                                    ? job_record(*job.parent, job.key.at[job.key.length - 1])
                                    : *reinterpret_cast<const entry_record*>(r.entries + job.key.at[0]);
    job.from = job.directories = job.end = 0;
    if (!room_for(job.records, entry.bytes))
        return false;
    std::memcpy(job.records.base, &entry, entry.bytes);
    job.from = job.directories = job.end = entry.bytes;
    return true;
}

// Wakes `count` helpers. Without the lock where the caller goes on, so that a woken helper does not
// sleep again on it and cost its holder a second wake-up.
void wake_helpers(read_ahead& r, std::size_t count)
{
    for (std::size_t woken = 0; woken < count; ++woken)
        signal_one(r.work);
}

// With the lock: the helpers to wake for `work` new pieces of work (jobs or parts), one for each
// past those the watching helpers take.
std::size_t wakes_for(const read_ahead& r, std::size_t work)
{
    const std::size_t wanted = work > r.watching ? work - r.watching : 0;
    return wanted < r.idle ? wanted : r.idle;
}

// Turns of a watch before the thread sleeps: about as long as a small directory takes to read, so
// that a thread waiting on the next job or on a read rarely sleeps, and rarely needs waking.
constexpr std::size_t watch_turns = 1024;

// Takes the lock, trying it a while before sleeping on it: a thread asleep on the lock costs the
// one that gives it a wake-up, and the lock is held briefly.
void take_watching(thread_lock& lock)
{
    for (std::size_t turn = 0; turn < watch_turns; ++turn) {
        if (lock_try(lock))
            return;
        spin_pause();
    }
    lock_take(lock);
}

// With the lock: gives it up, wakes `wakes` helpers, watches `count` (one of r's) for a while for a
// change, and takes the lock again. False: it has not changed since the call.
bool watch_change(read_ahead& r, const std::size_t& count, std::size_t wakes)
{
    const std::size_t seen = count;
    lock_give(r.lock);
    wake_helpers(r, wakes);
    bool changed = false;
    for (std::size_t turn = 0; turn < watch_turns && !changed; ++turn) {
        spin_pause();
        changed = watch_load(count) != seen;
    }
    take_watching(r.lock);
    return changed || watch_load(count) != seen;
}

// A helper with the lock and no job: gives it up and watches a while for a job queued (or the
// stop), then takes the lock only where it is free, so that no watcher sleeps on it while another
// takes the job. False: the watch ended with nothing new.
bool watch_work(read_ahead& r)
{
    const std::size_t seen = r.offers;
    lock_give(r.lock);
    for (std::size_t turn = 0; turn < watch_turns; ++turn) {
        spin_pause();
        const bool work = watch_load(r.queued) != 0 || watch_load(r.parted) != 0;
        if ((work || watch_load(r.offers) != seen) && lock_try(r.lock))
            return true;
    }
    take_watching(r.lock);
    return r.queued != 0 || r.parted != 0 || r.offers != seen;
}

// With the lock, once `job`'s read is made and complete (`done`) or given up: the job is done or
// failed, and the walk's thread is woken where it waits on that very job.
void end_job(read_ahead& r, ahead_job& job, bool done)
{
    job.offered = job.directories;
    set_state(r, job, done ? job_state::done : job_state::failed);
    watch_raise(r.finished);
    if (r.awaited == &job) {
        // Woken with the lock free, the walk's thread need not sleep again on it.
        lock_give(r.lock);
        signal_one(r.taken);
        take_watching(r.lock);
    }
}

// Without the lock, once every record of `job`'s read is complete: sorts the read and ends the job.
// Returns with the lock.
void finish_read(read_ahead& r, ahead_job& job)
{
    const bool done = sort_records(job);
    // A read made and not to be taken is given up here: the walk drops only reads done.
    if (!done)
        dir_ahead_drop(job.ahead);
    take_watching(r.lock);
    end_job(r, job, done);
}

// Without the lock, the part `part` of `job`'s read (of `parts`) claimed by this thread: completes
// it, and where it is the last to finish (or the only part), the read. Returns with the lock.
void complete_claimed(read_ahead& r, ahead_job& job, std::size_t part, std::size_t parts)
{
    complete_part(job, part, parts);
    if (parts > 1) {
        take_watching(r.lock);
        const bool was = claimable(job);
        const bool last = ++job.completed == parts;
        count_claimable(r, job, was);
        if (!last)
            return;
        lock_give(r.lock);
    }
    finish_read(r, job);
}

// With the lock, `job` just moved to running by the thread that reads it: a helper, or the walk's
// thread for the directory it is about to enter. Gives the lock up, wakes `wakes` helpers, and
// reads the directory into the job's storage; where the read leaves many records to complete, the
// parts past the first are offered to every helper, so that one directory is completed on as many
// processors as are free. Returns with the lock: the job ended, or its last parts taken by others
// (or left to take).
void read_job(read_ahead& r, ahead_job& job, dir_shared& scratch, std::size_t wakes)
{
    job.parts = job.claimed = job.completed = 0;
    const bool copied = copy_entry(r, job);
    lock_give(r.lock);
    wake_helpers(r, wakes);
    entry_sink sink{&job.records, job.from, false};
    const bool read = copied && dir_read_ahead(job.ahead, scratch, job_record(job, 0), sink);
    job.end = sink.end;
    if (!read || sink.refused) {
        if (read)
            dir_ahead_drop(job.ahead);
        take_watching(r.lock);
        end_job(r, job, false);
        return;
    }
    const std::size_t parts = plan_parts(job);
    if (parts > 1) {
        take_watching(r.lock);
        job.parts = parts;
        job.claimed = 1;
        count_claimable(r, job, false);
        const std::size_t sharers = parts < part_sharers_most ? parts : part_sharers_most;
        const std::size_t more = wakes_for(r, sharers - 1);
        lock_give(r.lock);
        wake_helpers(r, more);
    }
    complete_claimed(r, job, 0, parts);
}

// With the lock, `job` running with a part to claim: completes that part, and where it is the
// last to finish, the read. Returns with the lock.
void take_part(read_ahead& r, ahead_job& job)
{
    const std::size_t part = job.claimed++;
    const std::size_t parts = job.parts;
    count_claimable(r, job, true);
    lock_give(r.lock);
    complete_claimed(r, job, part, parts);
}

// A helper: takes the work the walk needs soonest, a queued job to read or a part of a read to
// complete. A helper out of work watches for new work a while before it sleeps, so that the walk,
// while any helper watches, queues jobs with no wake-up.
void run_helper(void* argument)
{
    helper& self = *static_cast<helper*>(argument);
    read_ahead& r = *self.shared;
    take_watching(r.lock);
    for (;;) {
        ahead_job* job = nullptr;
        while (!r.stop && (job = soonest_work(r)) == nullptr) {
            ++r.watching;
            const bool offered = watch_work(r);
            --r.watching;
            if (offered)
                continue;
            ++r.idle;
            signal_wait(r.work, r.lock);
            --r.idle;
        }
        if (r.stop)
            break;
        if (state_of(r, *job) == job_state::running) {
            take_part(r, *job);
        } else {
            set_state(r, *job, job_state::running);
            read_job(r, *job, self.scratch, 0);
        }
    }
    lock_give(r.lock);
}

// The walk's thread, with the lock, before it waits on a read or reads a directory itself: the
// helpers to wake, one for every job queued past those the watching helpers take, as a wake-up
// costs little beside what the walk waits for or does.
std::size_t wakes_for_queued(const read_ahead& r)
{
    return wakes_for(r, r.queued);
}

// The walk's thread, with the lock: waits until no helper reads `job`, completing parts of its read
// that no helper has claimed, and watching the helpers finish jobs before it sleeps.
void await(read_ahead& r, ahead_job& job)
{
    const job_state& state = r.states[place_of(r, job)];
    // Parts of its read to claim: the walk's thread completes them too.
    while (state == job_state::running && claimable(job))
        take_part(r, job);
    if (state != job_state::running)
        return;
    std::size_t wakes = wakes_for_queued(r);
    while (state == job_state::running && watch_change(r, r.finished, wakes))
        wakes = 0;
    if (state != job_state::running)
        return;
    r.awaited = &job;
    while (state == job_state::running)
        signal_wait(r.taken, r.lock);
    r.awaited = nullptr;
}

// The walk's thread, with the lock: frees `job`, none left below it, dropping a read it will not
// take (unless the layer has taken it: `consumed`).
void free_job(walk& w, ahead_job& job, bool consumed = false)
{
    if (state_of(*w.ahead, job) == job_state::done && !consumed)
        dir_ahead_drop(job.ahead);
    if (job.parent != nullptr)
        dir_unpin_ahead(job.parent->ahead);
    else
        dir_unpin(level_at(w, job.key.depth)->dir);
    set_state(*w.ahead, job, job_state::free);
    --w.ahead->held[job.key.depth % offered_levels];
}

// The walk's thread, with the lock: frees every job below `key` (is_below), the deepest first, so
// that each is unpinned from its parent before that goes; a job being read is waited for.
void free_below(walk& w, const job_key& key)
{
    read_ahead& r = *w.ahead;
    std::size_t deepest = key.length;
    for (std::size_t i = 0; i < r.window; ++i) {
        const ahead_job& job = r.jobs[i];
        if (r.states[i] != job_state::free && job.key.length > deepest && is_below(job.key, key))
            deepest = job.key.length;
    }
    for (std::size_t length = deepest; length > key.length; --length)
        for (std::size_t i = 0; i < r.window; ++i) {
            ahead_job& job = r.jobs[i];
            if (r.states[i] != job_state::free && job.key.length == length && is_below(job.key, key)) {
                await(r, job);
                free_job(w, job);
            }
        }
}

// The walk's thread, with the lock: a free job for the directory `key`, where need be the place of
// a queued job that the walk needs later (freed). Null: every job is needed sooner.
ahead_job* slot_for(walk& w, const job_key& key)
{
    read_ahead& r = *w.ahead;
    if (r.free != 0)
        for (std::size_t i = 0; i < r.window; ++i)
            if (r.states[i] == job_state::free)
                return &r.jobs[i];
    ahead_job* yielding = nullptr;
    for (std::size_t i = 0; i < r.window; ++i) {
        ahead_job& job = r.jobs[i];
        if (r.states[i] == job_state::queued && sooner(key, job.key) &&
            (yielding == nullptr || sooner(yielding->key, job.key)))
            yielding = &job;
    }
    if (yielding != nullptr) {
        // The last queued subdirectory of its parent: that offers it again later.
        const std::size_t offset = yielding->key.at[yielding->key.length - 1];
        if (yielding->parent != nullptr)
            yielding->parent->offered = offset;
        else
            level_at(w, yielding->key.depth)->ahead = offset;
        free_job(w, *yielding);
    }
    return yielding;
}

// The place the walk offers its next subdirectory from: a level on its path, or a job done.
struct offer_source {
    std::size_t place;  // the level's depth, or the job's place in the window
    ahead_job* job;     // null for a level
    std::size_t offset; // of the subdirectory's record
    job_key key;        // of the job it becomes
};

// Offers the helpers the directories the walk will enter soonest, as far as the window has room: of
// the deepest level on its path first, in order, and the subdirectories of the jobs done, each
// before what comes after it in the walk. A queued job gives its place up to one the walk needs
// sooner. Returns the helpers to wake for the new work: none while one watches, else no more than
// there are new jobs, as few as keep one awake for every few queued. With the lock.
std::size_t offer(walk& w, read_ahead* const r, std::size_t top)
{
    std::size_t added = 0;
    const std::size_t last = top >= offered_levels ? top - offered_levels + 1 : 0;
    // The sources that refused a pin for now, a bit for each: by depth from `last` (offered_levels)
    // and by place in the window (window_most).
    std::uint64_t levels_refused = 0;
    std::uint64_t jobs_refused[window_most / 64] = {};
    // A window of jobs being read or done has no room to offer into.
    for (std::size_t round = 0; (r->free != 0 || r->queued != 0) && round < 2 * r->window; ++round) {
        offer_source best{};
        bool found = false;
        // The deepest level with a subdirectory left comes before every shallower one.
        for (std::size_t depth = top + 1; !found && depth-- > last;) {
            const level& at = *level_at(w, depth);
            const std::size_t offset = at.ahead > at.next ? at.ahead : at.next;
            if (offset < at.end && (levels_refused >> (depth - last) & 1u) == 0) {
                best = offer_source{depth, nullptr, offset, job_key{depth, 1, {offset}}};
                found = true;
            }
        }
        for (std::size_t i = 0; i < r->window; ++i) {
            ahead_job& job = r->jobs[i];
            if (r->states[i] != job_state::done || job.key.length == nest_most ||
                (jobs_refused[i / 64] >> (i % 64) & 1u) != 0 || job.offered == job.end)
                continue;
            job_key key = job.key;
            key.at[key.length++] = job.offered;
            if (!found || sooner(key, best.key)) {
                best = offer_source{i, &job, job.offered, key};
                found = true;
            }
        }
        if (!found)
            break;
        ahead_job* const slot = slot_for(w, best.key);
        if (slot == nullptr)
            break;
        const entry_record& entry = best.job != nullptr ? job_record(*best.job, best.offset)
                                                        : record_at(w, best.offset);
        const bool pinned = best.job != nullptr ? dir_pin_ahead(best.job->ahead, slot->ahead)
                                                : dir_pin(level_at(w, best.place)->dir, slot->ahead);
        if (!pinned) {
            if (best.job != nullptr)
                jobs_refused[best.place / 64] |= std::uint64_t{1} << (best.place % 64);
            else
                levels_refused |= std::uint64_t{1} << (best.place - last);
            continue;
        }
        set_state(*r, *slot, job_state::queued);
        slot->key = best.key;
        ++r->held[best.key.depth % offered_levels];
        slot->parent = best.job;
        ++added;
        if (best.job != nullptr)
            best.job->offered = best.offset + entry.bytes;
        else
            level_at(w, best.place)->ahead = best.offset + entry.bytes;
    }
    if (added == 0)
        return 0;
    watch_raise(r->offers);
    // A watching helper takes the new work with no wake-up, and goes on watching after it.
    if (r->watching != 0)
        return 0;
    const std::size_t wanted = (r->queued + queued_per_awake - 1) / queued_per_awake;
    const std::size_t awake = r->helper_count - r->idle;
    std::size_t woken = wanted > awake ? wanted - awake : 0;
    woken = woken < added ? woken : added;
    return woken < r->idle ? woken : r->idle;
}

} // namespace

// The walk's thread, before the level at `depth` closes: none of its jobs is left.
void close_jobs(walk& w, std::size_t depth)
{
    if (w.ahead == nullptr || w.ahead->held[depth % offered_levels] == 0)
        return;
    take_watching(w.ahead->lock);
    free_below(w, job_key{depth, 0, {}});
    lock_give(w.ahead->lock);
}

namespace {

// With the lock, as the job `taken` becomes the level below its own, its subdirectories' records
// copied to the walk's entries from `from` on, in their order: the jobs below it become jobs of that
// level, their offsets within its records turned into those the records have there. Returns the
// level's `ahead`.
std::size_t adopt_jobs(walk& w, ahead_job& taken, std::size_t from)
{
    read_ahead& r = *w.ahead;
    // The subdirectories' records keep their order and their bytes: an offset moves with them.
    const auto moved = [&](std::size_t offset) { return from + (offset - taken.directories); };
    for (std::size_t i = 0; i < r.window; ++i) {
        ahead_job& job = r.jobs[i];
        if (r.states[i] == job_state::free || !is_below(job.key, taken.key))
            continue;
        --r.held[job.key.depth % offered_levels];
        job.key.depth = taken.key.depth + 1;
        ++r.held[job.key.depth % offered_levels];
        --job.key.length;
        job.key.at[0] = moved(job.key.at[1]);
        for (std::size_t k = 1; k < job.key.length; ++k)
            job.key.at[k] = job.key.at[k + 1];
        if (job.parent == &taken)
            job.parent = nullptr;
    }
    return moved(taken.offered);
}

// The walk's thread, with the lock: a job for the subdirectory at `offset` of the level `at` (at
// `depth`), for the walk to read itself. Null where the window has no place for it or the level
// gives no pin.
ahead_job* own_job(walk& w, level& at, std::size_t depth, std::size_t offset)
{
    const job_key key{depth, 1, {offset}};
    ahead_job* const job = slot_for(w, key);
    if (job == nullptr || !dir_pin(at.dir, job->ahead))
        return nullptr;
    job->key = key;
    job->parent = nullptr;
    ++w.ahead->held[depth % offered_levels];
    return job;
}

} // namespace

// The walk's thread, about to enter the subdirectory at `offset` of `at` (the level at `depth`),
// with `room` for the level and its path or not. Where no helper has started it, the walk's thread
// reads it in a job of its own (where the layer leaves records that helpers may share); a job
// being read is waited for. Once its job is done, the walk enters it: its records are copied to
// the walk's entries past the level's, the job is freed, and the jobs below it become the new
// level's; or, without room or where the layer says no, it is not entered (its record kept) and
// nothing below it read ahead is kept. `none`: the walk reads it itself, with no job, as its job
// failed or none could be had.
ahead_entry enter_ahead(walk& w, level& at, std::size_t depth, std::size_t offset, level& child,
                        std::size_t end, bool room)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr)
        return ahead_entry::none;
    take_watching(r->lock);
    ahead_job* job = nullptr;
    for (std::size_t i = 0; i < r->window && job == nullptr; ++i) {
        ahead_job& candidate = r->jobs[i];
        if (r->states[i] != job_state::free && candidate.key.depth == depth && candidate.key.length == 1 &&
            candidate.key.at[0] == offset)
            job = &candidate;
    }
    // Where no helper has started it, the walk's thread reads it itself, in a job as a helper would,
    // so that the helpers share a large directory's records with it (where the layer leaves none to
    // share, it reads it as a level, with no job).
    bool own = false;
    if (ahead_part_records != 0 && room && !reader_gone(w) &&
        (job == nullptr || state_of(*r, *job) == job_state::queued)) {
        if (job == nullptr)
            job = own_job(w, at, depth, offset);
        own = job != nullptr;
        if (own)
            set_state(*r, *job, job_state::running);
    }
    // What comes after this subdirectory, under the same hold of the lock.
    std::size_t wakes = reader_gone(w) ? 0 : offer(w, r, depth);
    if (own) {
        read_job(*r, *job, r->walk_scratch, wakes);
        wakes = 0;
    }
    if (job != nullptr)
        await(*r, *job);
    if (job == nullptr || state_of(*r, *job) != job_state::done) {
        // Queued or failed: nothing below it.
        if (job != nullptr)
            free_job(w, *job);
        if (room) {
            const std::size_t more = wakes_for_queued(*r);
            wakes = more > wakes ? more : wakes;
        }
        lock_give(r->lock);
        wake_helpers(*r, wakes);
        return ahead_entry::none;
    }
    const std::size_t from = at.end;
    const std::size_t bytes = job->end - job->from;
    const std::size_t directories = job->end - job->directories;
    const bool opened = room && room_for(w.entries, from + bytes) &&
                        dir_open_ahead(child.dir, at.dir, end, job->ahead);
    if (opened) {
        // The subdirectories' records where list_files would leave them, before the lock is given up
        // (helpers read them from there), and the files' after them for list_files to write.
        std::memcpy(w.entries.base + from, job->records.base + job->directories, directories);
        std::memcpy(w.entries.base + from + directories, job->records.base + job->from, bytes - directories);
        child.ahead = adopt_jobs(w, *job, from);
    } else {
        free_below(w, job->key);
    }
    free_job(w, *job, opened);
    lock_give(r->lock);
    wake_helpers(*r, wakes);
    if (!opened)
        return ahead_entry::refused;
    child.length = end;
    child.next = from + directories;
    child.end = from + bytes;
    list_files(w, child);
    child.next = from;
    child.end = from + directories;
    return ahead_entry::entered;
}

// After the walk, every level closed and so every job free: ends the helpers, gives their storage back.
void stop_helpers(walk& w)
{
    read_ahead* const r = w.ahead;
    if (w.ahead_storage.base == nullptr)
        return;
    if (r != nullptr) {
        take_watching(r->lock);
        r->stop = true;
        watch_raise(r->offers);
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

// Starts the helpers, as many as the layer says (dir_helpers) and the walk's share of address space
// for them holds (shares.h), where storage and threads allow: any part that cannot be had means
// fewer helpers, down to none, and the walk is the same without them.
void start_helpers(walk& w, dir_shared& shared)
{
    const ahead_shares shares = share_ahead(w.ahead_room, dir_helpers(shared));
    const std::size_t wanted = shares.helpers;
    if (wanted == 0)
        return;
    const std::size_t window = ahead_window(wanted) < window_most ? ahead_window(wanted) : window_most;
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
    r->entries = w.entries.base;
    r->helpers = reinterpret_cast<helper*>(w.ahead_storage.base + helpers_at);
    for (; r->window < window; ++r->window) {
        ahead_job& job = r->jobs[r->window];
        job = ahead_job{};
        if (!storage_reserve(job.records, shares.records))
            break;
    }
    r->free = r->window;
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

} // namespace walk_internal
