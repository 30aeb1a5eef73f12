// The walk's read-ahead policy. Helpers (work_queue.h) open and read the directories the walk will
// enter soon, each into a job's storage of its own; this file, on the walk's thread alone, decides
// which, and takes a finished read whole (copied to the walk's entries) as the walk reaches it, or
// has the walk read the directory itself where no helper has started it. So the walk's thread is
// the only one that formats and writes, in the order of a walk without helpers.
//
// What it knows is a tree: the levels on the walk's path, and below them the jobs, each a
// subdirectory (the ordinal-th) of its parent: a level, or a job whose read is done (read ahead in
// depth). Two orders are kept as lists, so that what is needed next is at hand:
// - each level's region: the jobs below it in the walk's order (a job's subtree between its start
//   and its end link), so that the job of the walk's next subdirectory is the first, and the latest
//   job of the shallowest region the one the walk needs last;
// - the offers: the directories with subdirectories not yet offered (levels, jobs done), in the
//   order in which the walk reaches the next of those, so that the next job to offer is the first.
// A job becomes the level of its directory in place: nothing below it is rewritten.
#include "read_ahead.h"

#include "checks.h"
#include "fs.h"
#include "linked_list.h"
#include "shares.h"
#include "walk_state.h"
#include "work_queue.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace walk_internal {
namespace {

// Jobs nest below a level at most this deep.
constexpr std::size_t nest_most = 8;
// The records a thread completes at a time, where the layer leaves any to complete.
constexpr std::size_t part_records = ahead_part_records != 0 ? ahead_part_records : 1;
// While reads wait, each record's completion waits too: a part of a few, so that the helpers waiting
// in their calls share even a small directory's.
constexpr std::size_t waiting_part_records = part_records < 2 ? part_records : 2;
// What a helper's read ahead may hold: a small directory's records (a thousand entries or so), but
// for a few reads at a time that may grow to all a job can hold. So the wide directories read ahead
// at once are few, and the helpers hold some seven of the largest directories, not one each (with
// one helper per wide directory, the process was killed under a memory limit that one thread
// lists within). The walk's thread reads its own at full size: it takes them at once.
constexpr std::size_t small_records = ahead_entries_capacity / 2 < 65536 ? ahead_entries_capacity / 2 : 65536;
constexpr std::size_t large_reads_most = 6;

// A link of a region: a job's start or end.
struct order_link {
    order_link* prev;
    order_link* next;
    ahead_job* job; // null: the region's own head
    bool is_end;
};

enum class job_use : std::uint8_t { free, job, level };

} // namespace

// One record of the window: free, a job (queued, being read or done: item's state), or the read
// ahead's record of a level (`as_level`), which a job becomes when the walk takes it.
struct ahead_job {
    work_item item; // first: the queue's hooks find the job from it
    // Its place: the `ordinal`-th subdirectory of `parent`, its record at `record_at` there.
    ahead_job* parent;
    std::size_t ordinal;
    std::size_t record_at;
    std::size_t depth; // below the root, as its level's would be
    order_link opens;  // a job's, in its level's region: its subtree between the two
    order_link closes;
    // Read (a job done, or a level): its records from `base`, those from `cursor` on not yet offered
    // (the next subdirectory there is the `next_ordinal`-th), up to `records_end`.
    const char* base;
    std::size_t cursor;
    std::size_t records_end;
    std::size_t next_ordinal;
    std::size_t children;    // jobs of its subdirectories held
    ahead_job* sooner_offer; // among the offers, while `offering`
    ahead_job* later_offer;
    // A level's: the jobs below it, in the walk's order; and its place among the levels with any.
    order_link region;
    ahead_job* deeper_region;
    ahead_job* shallower_region;
    level* as_level;
    // Its read: its entry's record first, then from `from` to `end` what the read yielded, and past
    // that what the read left to complete (`left`), in parts of `per_part` records.
    storage_range records;
    std::size_t from;
    std::size_t end;
    ahead_followup left;
    std::size_t per_part;
    dir_ahead ahead;
    // Not null: the job completes what the walk's own read of this level left (in its records),
    // and reads nothing itself.
    const dir_handle* completes;
    char* completes_records;
    ahead_job* next_free;
    job_use use;
    bool in_region;
    bool read;     // its read is done and its records are those of a directory read
    bool offering; // among the offers
    bool in_regions;
    bool collected; // finished and seen by the walk's thread since it last ran
    bool zombie;    // freed before it was collected: free once it is
    bool large;     // its read holds one of the reads ahead that may grow past small_records
    bool too_large; // its read went past small_records with no large one free: read again later
    bool deferred;  // among those, waiting for a large read to come free
    ahead_job* sooner_deferred;
    ahead_job* later_deferred;
};

// Everything the read ahead holds; all but the queue's own part is the walk's thread's alone.
struct read_ahead {
    work_queue queue;
    ahead_job* jobs;
    std::size_t window;
    ahead_job* free_jobs;
    std::size_t free_count;
    ahead_job* offers; // the soonest first
    ahead_job* latest_offer;
    ahead_job* regions; // the levels with jobs below them, the deepest first
    ahead_job* shallowest_region;
    dir_shared* scratch;   // one per thread (the helpers', then the walk's)
    bool* scratch_ready;   // each thread's own: its scratch is set up
    ahead_job* walk_level; // the record of the level the walk is in; null: none
    work_helper* helpers;
    std::size_t job_records; // each job's reservation for records
    std::size_t large_free;  // reads that may still grow past small_records (atomic)
    ahead_job* deferred;     // jobs too large for now, the first deferred first
    ahead_job* latest_deferred;
};

// The read ahead's records live in the walk's storage.
static_assert(std::is_trivial<ahead_job>::value, "plain records");
static_assert(std::is_trivial<read_ahead>::value, "plain records");
static_assert(std::is_standard_layout<ahead_job>::value, "the item is the job's first member");

namespace {

// The offers, soonest first; the levels with jobs below them, deepest first; the jobs deferred.
constexpr list_links<ahead_job> offer_links{&ahead_job::sooner_offer, &ahead_job::later_offer};
constexpr list_links<ahead_job> deferred_links{&ahead_job::sooner_deferred, &ahead_job::later_deferred};
constexpr list_links<ahead_job> region_links{&ahead_job::deeper_region, &ahead_job::shallower_region};

ahead_job& job_of(work_item& item)
{
    return *reinterpret_cast<ahead_job*>(&item);
}

const entry_record& record_in(const char* base, std::size_t offset)
{
    return *reinterpret_cast<const entry_record*>(base + offset);
}

// The level a node is below (itself for a level).
const ahead_job& home_of(const ahead_job& node)
{
    const ahead_job* home = &node;
    while (home->as_level == nullptr)
        home = home->parent;
    return *home;
}

// How deep `node` is below its level (0 for a level).
std::size_t nest_of(const ahead_job& node)
{
    std::size_t nest = 0;
    for (const ahead_job* at = &node; at->as_level == nullptr; at = at->parent)
        ++nest;
    return nest;
}

// Whether the `a_ordinal`-th subdirectory of `a` comes before the `b_ordinal`-th of `b` in the walk:
// below a deeper level all come first; below one level, a directory before what is below it, and
// of two subdirectories of one directory, the one read first.
bool sooner(const ahead_job* a, std::size_t a_ordinal, const ahead_job* b, std::size_t b_ordinal)
{
    const ahead_job& a_home = home_of(*a);
    const ahead_job& b_home = home_of(*b);
    if (&a_home != &b_home)
        return a_home.depth > b_home.depth;
    // Up to the same depth, then to the directory both are below: never past their level.
    bool a_climbed = false;
    bool b_climbed = false;
    while (a->depth > b->depth && a->as_level == nullptr) {
        a_ordinal = a->ordinal;
        a = a->parent;
        a_climbed = true;
    }
    while (b->depth > a->depth && b->as_level == nullptr) {
        b_ordinal = b->ordinal;
        b = b->parent;
        b_climbed = true;
    }
    while (a != b && a->as_level == nullptr && b->as_level == nullptr) {
        a_ordinal = a->ordinal;
        a = a->parent;
        b_ordinal = b->ordinal;
        b = b->parent;
    }
    if (a_ordinal != b_ordinal)
        return a_ordinal < b_ordinal;
    // One is below the other: the one above comes first.
    return b_climbed && !a_climbed;
}

// --- The offers: the sources of jobs, by where their next subdirectory comes in the walk.

void offer_remove(read_ahead& r, ahead_job& node)
{
    if (!node.offering)
        return;
    list_remove(r.offers, r.latest_offer, offer_links, node);
    node.offering = false;
}

void offer_insert(read_ahead& r, ahead_job& node)
{
    TREELIST_CHECK(!node.offering && node.cursor < node.records_end);
    ahead_job* later = r.offers;
    while (later != nullptr && !sooner(&node, node.next_ordinal, later, later->next_ordinal))
        later = later->later_offer;
    list_insert(r.offers, r.latest_offer, offer_links, node, later);
    node.offering = true;
}

// Moves `node`'s cursor to its next subdirectory's record, past files. False: none is left, and it
// is no longer among the offers.
bool next_offer(read_ahead& r, ahead_job& node)
{
    while (node.cursor < node.records_end && !record_in(node.base, node.cursor).is_directory)
        node.cursor += record_in(node.base, node.cursor).bytes;
    if (node.cursor < node.records_end)
        return true;
    offer_remove(r, node);
    return false;
}

// --- The regions: the jobs below each level, in the walk's order.

void link_before(order_link& link, order_link& at)
{
    link.prev = at.prev;
    link.next = &at;
    at.prev->next = &link;
    at.prev = &link;
}

void unlink(order_link& link)
{
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
}

bool region_empty(const ahead_job& level_node)
{
    return level_node.region.next == &level_node.region;
}

// Keeps `level_node` among the levels with jobs below them exactly while it has any.
void update_regions(read_ahead& r, ahead_job& level_node)
{
    const bool any = !region_empty(level_node);
    if (any == level_node.in_regions)
        return;
    if (any) {
        ahead_job* shallower = r.regions;
        while (shallower != nullptr && shallower->depth > level_node.depth)
            shallower = shallower->shallower_region;
        list_insert(r.regions, r.shallowest_region, region_links, level_node, shallower);
    } else {
        list_remove(r.regions, r.shallowest_region, region_links, level_node);
    }
    level_node.in_regions = any;
}

// The job the walk needs last: the latest of the shallowest region, which is below no other job.
ahead_job* latest_job(const read_ahead& r)
{
    const ahead_job* const home = r.shallowest_region;
    if (home == nullptr)
        return nullptr;
    const order_link* link = home->region.prev;
    while (link->prev != &link->job->opens)
        link = link->prev;
    return link->job;
}

// --- The window's records.

ahead_job* take_free(read_ahead& r)
{
    ahead_job* const job = r.free_jobs;
    if (job == nullptr)
        return nullptr;
    r.free_jobs = job->next_free;
    --r.free_count;
    return job;
}

// A record whose read is done with: a large read's place is given back, and so is the memory of
// records past a small directory's (the range reserved afresh), so that what the reads ahead hold
// follows what they hold now, not the most they ever held. Where the range cannot be had again,
// the record holds no job from then on.
void recycle(read_ahead& r, ahead_job& job)
{
    if (job.large) {
        job.large = false;
        __atomic_add_fetch(&r.large_free, 1, __ATOMIC_RELEASE);
    }
    if (job.records.base != nullptr && job.records.usable > small_records) {
        storage_release(job.records);
        if (!storage_reserve(job.records, r.job_records))
            job.records = storage_range{};
    }
}

// A record no longer used. One finished that the walk's thread has not yet collected is still
// among the queue's finished items: it is free once collected.
void release(read_ahead& r, ahead_job& job)
{
    TREELIST_CHECK(!job.offering && !job.in_region && !job.in_regions && job.children == 0);
    job.use = job_use::free;
    job.as_level = nullptr;
    if (r.walk_level == &job)
        r.walk_level = nullptr;
    if (work_state_of(job.item) == work_state::finished && !job.collected) {
        job.zombie = true;
        return;
    }
    recycle(r, job);
    job.next_free = r.free_jobs;
    r.free_jobs = &job;
    ++r.free_count;
}

// The directory of a level's record, or of a job done: what the jobs below it are pinned on.
// cppcheck-suppress constParameter
dir_handle& handle_of(ahead_job& node)
{
    return node.as_level != nullptr ? node.as_level->dir : node.ahead.dir;
}

// Gives up the pin a job holds on its parent.
void unpin(ahead_job& job)
{
    dir_unpin(handle_of(*job.parent));
}

// Takes `job` out of its parent's jobs and its region; every job below it is gone already.
void detach(read_ahead& r, ahead_job& job)
{
    TREELIST_CHECK(job.opens.next == &job.closes && job.parent->children != 0);
    ahead_job& home = const_cast<ahead_job&>(home_of(*job.parent));
    unlink(job.opens);
    unlink(job.closes);
    job.in_region = false;
    --job.parent->children;
    update_regions(r, home);
}

// A level's record is let go once it has nothing left to offer and no job below it.
void release_level_if_done(read_ahead& r, ahead_job& node)
{
    if (node.as_level == nullptr || node.offering || node.children != 0 || !region_empty(node))
        return;
    node.as_level->node = nullptr;
    release(r, node);
}

void undefer(read_ahead& r, ahead_job& job)
{
    if (!job.deferred)
        return;
    list_remove(r.deferred, r.latest_deferred, deferred_links, job);
    job.deferred = false;
}

// Frees `job`, none left below it, once no thread reads it, dropping a read the walk will not take.
void free_job(read_ahead& r, ahead_job& job)
{
    undefer(r, job);
    const work_state state = work_state_of(job.item);
    if (state == work_state::running || (state == work_state::queued && !work_cancel(r.queue, job.item)))
        work_await(r.queue, job.item);
    if (work_state_of(job.item) == work_state::finished && job.item.ok)
        dir_ahead_drop(job.ahead);
    offer_remove(r, job);
    unpin(job);
    ahead_job& parent = *job.parent;
    if (job.in_region)
        detach(r, job);
    release(r, job);
    release_level_if_done(r, parent);
}

// Frees every job from `last` back to `first` in the walk's order (a subtree, or a region): the
// latest first, so that each is freed before the job it is below.
void free_range(read_ahead& r, const order_link& first, order_link& last)
{
    const order_link* const stop = first.prev;
    for (order_link* link = &last; link != stop;) {
        order_link* const prev = link->prev;
        if (!link->is_end) {
            // Its end was passed already, and everything between: it is below no job left.
            free_job(r, *link->job);
        }
        link = prev;
    }
}

void free_subtree(read_ahead& r, ahead_job& job)
{
    if (job.in_region && job.opens.next != &job.closes)
        free_range(r, *job.opens.next, *job.closes.prev);
    free_job(r, job);
}

// --- The helpers' side: the queue's hooks.

// One of the reads that may grow past small_records, where one is free.
bool take_large(read_ahead& r)
{
    std::size_t free = __atomic_load_n(&r.large_free, __ATOMIC_RELAXED);
    while (free != 0)
        if (__atomic_compare_exchange_n(&r.large_free, &free, free - 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    return false;
}

// Reads the job's directory into its records, up to `most` bytes of them. False: not read (or
// `refused`: past `most`).
bool read_job(read_ahead& r, ahead_job& job, std::size_t worker, std::size_t most, bool& refused)
{
    // The sink grows a copy of the range that ends at `most`: the same storage, a nearer end.
    storage_range bounded = job.records;
    if (most < bounded.reserved)
        bounded.reserved = most;
    entry_sink sink{&bounded, job.from, false};
    job.left = ahead_followup{0, 0};
    const bool read = dir_read_ahead(job.ahead, r.scratch[worker], record_in(job.records.base, 0), sink,
                                     job.left);
    job.records.usable = bounded.usable;
    job.end = sink.end;
    refused = sink.refused;
    if (read && sink.refused)
        dir_ahead_drop(job.ahead);
    return read && !sink.refused;
}

// What the job's read left to complete, in parts that any thread may take: the parts' count.
std::size_t parts_left(const read_ahead& r, ahead_job& job)
{
    const bool waiting = work_helpers_now(r.queue) > r.queue.base;
    job.per_part = waiting ? waiting_part_records : part_records;
    return (job.left.records + job.per_part - 1) / job.per_part;
}

std::size_t run_read(void* context, work_item& item, std::size_t worker)
{
    read_ahead& r = *static_cast<read_ahead*>(context);
    ahead_job& job = job_of(item);
    if (job.completes != nullptr)
        return parts_left(r, job);
    if (!r.scratch_ready[worker]) {
        r.scratch[worker] = dir_shared{};
        r.scratch_ready[worker] = true;
    }
    // A helper's read past a small directory's size is made again as one of the large ones, where
    // one is free (a second look at the first thousand names or so); the walk's own at full size.
    const bool own = worker == r.queue.most;
    const bool full = own || (job.too_large && take_large(r));
    job.large = full && !own;
    job.too_large = false;
    bool refused = false;
    bool read = read_job(r, job, worker, full ? job.records.reserved : small_records, refused);
    if (!read && refused && !full && job.records.reserved > small_records) {
        job.large = take_large(r);
        job.too_large = !job.large;
        if (job.large)
            read = read_job(r, job, worker, job.records.reserved, refused);
    }
    if (!read)
        return work_failed;
    return parts_left(r, job);
}

// Completes part `part` of what the job's read left. Each part holds records of its own: the
// threads completing others write none of them.
void complete_read(void*, work_item& item, std::size_t part, std::size_t)
{
    ahead_job& job = job_of(item);
    const std::size_t first = part * job.per_part;
    const std::size_t rest = job.left.records - first;
    const std::size_t count = rest < job.per_part ? rest : job.per_part;
    if (job.completes != nullptr)
        dir_complete(*job.completes, job.completes_records, job.left, first, count);
    else
        dir_complete(job.ahead.dir, job.records.base, job.left, first, count);
}

std::size_t depth_of(const walk& w, const level& at)
{
    return static_cast<std::size_t>(&at - reinterpret_cast<const level*>(w.levels.base));
}

// --- The walk's thread.

// A job done, seen for the first time: its records become a source of jobs below it, as deep as
// jobs may nest. One that failed is freed: the walk reads that directory itself.
void job_done(read_ahead& r, ahead_job& job)
{
    if (!job.item.ok && job.too_large && !job.deferred) {
        // Queued again once a large read comes free (offer), the soonest in the walk first, or read
        // by the walk as its own.
        ahead_job* later = r.deferred;
        while (later != nullptr && !sooner(job.parent, job.ordinal, later->parent, later->ordinal))
            later = later->later_deferred;
        list_insert(r.deferred, r.latest_deferred, deferred_links, job, later);
        job.deferred = true;
        return;
    }
    if (!job.item.ok) {
        free_job(r, job);
        return;
    }
    job.read = true;
    job.base = job.records.base;
    job.cursor = job.from;
    job.records_end = job.end;
    job.next_ordinal = 0;
    if (nest_of(job) < nest_most && next_offer(r, job))
        offer_insert(r, job);
}

// Takes in what the helpers finished since the last look.
void collect(read_ahead& r)
{
    for (work_item* item = work_collect(r.queue); item != nullptr;) {
        work_item* const next = item->finished_next;
        ahead_job& job = job_of(*item);
        job.collected = true;
        if (job.zombie) {
            job.zombie = false;
            release(r, job);
        } else if (job.use == job_use::job && job.in_region) {
            job_done(r, job);
        }
        item = next;
    }
}

// Makes `job` a job for the subdirectory whose record is `entry`, that record copied: ready to be
// placed and pinned. False: no room for the record.
bool make_job(ahead_job& job, const entry_record& entry)
{
    job.item = work_item{};
    job.from = job.end = 0;
    job.large = false;
    job.completes = nullptr;
    if (job.records.base == nullptr || !room_for(job.records, entry.bytes))
        return false;
    std::memcpy(job.records.base, &entry, entry.bytes);
    job.from = job.end = entry.bytes;
    job.children = 0;
    job.use = job_use::job;
    job.read = job.offering = job.in_region = job.in_regions = job.collected = job.zombie = job.large = false;
    job.too_large = job.deferred = false;
    job.sooner_deferred = job.later_deferred = nullptr;
    job.as_level = nullptr;
    job.sooner_offer = job.later_offer = nullptr;
    return true;
}

// Pins `parent` for a job of one of its subdirectories.
bool pin(ahead_job& parent, ahead_job& job)
{
    return dir_pin(handle_of(parent), job.ahead);
}

// Places `job` as the `ordinal`-th subdirectory of `parent` (its record at `record_at` there):
// the latest of parent's subtree in its level's region, counted among parent's jobs.
void attach(read_ahead& r, ahead_job& job, ahead_job& parent, std::size_t ordinal, std::size_t record_at)
{
    job.parent = &parent;
    job.ordinal = ordinal;
    job.record_at = record_at;
    job.depth = parent.depth + 1;
    job.opens = order_link{nullptr, nullptr, &job, false};
    job.closes = order_link{nullptr, nullptr, &job, true};
    order_link& before = parent.as_level != nullptr ? parent.region : parent.closes;
    link_before(job.opens, before);
    link_before(job.closes, before);
    job.in_region = true;
    ++parent.children;
    update_regions(r, const_cast<ahead_job&>(home_of(parent)));
}

// No record is free for a job of the `ordinal`-th subdirectory of `parent`: the job the walk needs
// last gives its place up, where it is needed later and no thread reads it; its parent offers it
// again in its turn. A read done is given up only for one the walk needs `urgent`ly (it would read
// it itself next), since it is read again later: otherwise only a job still queued. Null: every job
// is needed sooner, or being read.
ahead_job* yield_latest(read_ahead& r, const ahead_job& parent, std::size_t ordinal, bool urgent)
{
    ahead_job* const latest = latest_job(r);
    if (latest == nullptr || !sooner(&parent, ordinal, latest->parent, latest->ordinal))
        return nullptr;
    ahead_job& job = *latest;
    const work_state state = work_state_of(job.item);
    if (state == work_state::idle || state == work_state::running ||
        (state == work_state::finished && (!job.collected || !urgent)))
        return nullptr;
    if (state == work_state::queued && !work_cancel(r.queue, job.item))
        return nullptr;
    if (state == work_state::finished && job.item.ok)
        dir_ahead_drop(job.ahead);
    undefer(r, job);
    offer_remove(r, job);
    // The latest job is its parent's last: the parent's next offer is this one again.
    ahead_job& source = *job.parent;
    source.cursor = job.record_at;
    source.next_ordinal = job.ordinal;
    if (!source.offering)
        offer_insert(r, source);
    unpin(job);
    detach(r, job);
    job.use = job_use::free;
    recycle(r, job);
    return &job;
}

// The jobs the helpers that may run now are given at most: the window grows with them.
std::size_t window_now(const read_ahead& r)
{
    const std::size_t window = ahead_window(work_helpers_now(r.queue));
    return window < r.window ? window : r.window;
}

// A record for a job of the `ordinal`-th subdirectory of `parent`: a free one, or one yielded.
// A few records of the window are kept for the jobs the walk needs urgently, so that the reads
// ahead further on, done early, need not be given up for them.
ahead_job* job_record(read_ahead& r, const ahead_job& parent, std::size_t ordinal, bool urgent)
{
    const std::size_t window = window_now(r);
    const std::size_t held = r.window - r.free_count;
    const std::size_t kept = window / 4;
    const bool room = held < window && (urgent || window - held > kept);
    ahead_job* const job = room ? take_free(r) : nullptr;
    return job != nullptr ? job : yield_latest(r, parent, ordinal, urgent);
}

// Whether the walk needs the subdirectories of `source` next: it is the level the walk is in, or
// the job of the subdirectory the walk enters next.
bool is_urgent(const read_ahead& r, const ahead_job& source)
{
    const ahead_job* const at = r.walk_level;
    return at != nullptr && (&source == at || (!region_empty(*at) && at->region.next->job == &source));
}

// Makes `job` the job of `source`'s next subdirectory (at its cursor). False: no room or no pin for
// it now; `job` is free again.
bool place_job(read_ahead& r, ahead_job& source, ahead_job& job)
{
    const entry_record& entry = record_in(source.base, source.cursor);
    if (!make_job(job, entry) || !pin(source, job)) {
        release(r, job);
        return false;
    }
    attach(r, job, source, source.next_ordinal, source.cursor);
    source.cursor += entry.bytes;
    ++source.next_ordinal;
    return true;
}

// Offers the helpers the directories the walk will enter soonest, as far as the window has room,
// each source in turn from the soonest; one that gives no pin for now is passed over.
void offer(read_ahead& r)
{
    // No helper may run now: the walk reads for itself, as with none.
    if (work_helpers_now(r.queue) == 0)
        return;
    work_item* batch[ahead_window_most];
    std::size_t count = 0;
    // The jobs deferred first, as large reads come free: they come sooner in the walk than new ones.
    for (std::size_t free = __atomic_load_n(&r.large_free, __ATOMIC_ACQUIRE);
         free != 0 && r.deferred != nullptr; --free) {
        ahead_job& job = *r.deferred;
        undefer(r, job);
        job.collected = false;
        batch[count++] = &job.item;
    }
    for (ahead_job* source = r.offers; source != nullptr;) {
        ahead_job* const later = source->later_offer;
        if (!next_offer(r, *source)) {
            release_level_if_done(r, *source);
            source = later;
            continue;
        }
        ahead_job* const job = job_record(r, *source, source->next_ordinal, is_urgent(r, *source));
        if (job == nullptr)
            break;
        if (place_job(r, *source, *job))
            batch[count++] = &job->item;
        else
            source = source->later_offer;
    }
    work_push(r.queue, batch, count);
}

// The walk passes the `ordinal`-th subdirectory of the level `node`: nothing up to it is offered
// again, and the jobs before it (of subdirectories it did not enter) are freed. Returns its job.
ahead_job* job_for(read_ahead& r, ahead_job& node, std::size_t ordinal)
{
    while (node.next_ordinal <= ordinal && node.cursor < node.records_end) {
        const entry_record& entry = record_in(node.base, node.cursor);
        node.cursor += entry.bytes;
        node.next_ordinal += entry.is_directory ? 1 : 0;
    }
    if (node.offering)
        (void)next_offer(r, node);
    while (!region_empty(node)) {
        ahead_job& first = *node.region.next->job;
        if (first.ordinal >= ordinal)
            return first.ordinal == ordinal ? &first : nullptr;
        free_subtree(r, first);
    }
    return nullptr;
}

// The read ahead's record of the level `child` (of `depth`), read by the walk: its subdirectories are
// offered from its records in the walk's entries.
void give_level_node(read_ahead& r, ahead_job& node, level& child, std::size_t depth, const char* base)
{
    node.base = base;
    node.cursor = child.next;
    node.records_end = child.end;
    node.next_ordinal = 0;
    node.item = work_item{};
    node.parent = nullptr;
    node.depth = depth;
    node.children = 0;
    node.use = job_use::level;
    node.as_level = &child;
    node.region = order_link{&node.region, &node.region, &node, false};
    node.read = true;
    node.offering = node.in_region = node.in_regions = node.collected = node.zombie = false;
    node.sooner_offer = node.later_offer = nullptr;
    child.node = &node;
    if (next_offer(r, node))
        offer_insert(r, node);
}

// The job `job`, done, becomes the level `child`: the jobs below it become the jobs of its region
// (their places unchanged: the level's records keep their order), and it offers from its own
// records, now as a level. Its pin on the parent is given up; those on it are the level's now.
void become_level(read_ahead& r, ahead_job& job, level& child)
{
    unpin(job);
    job.region = order_link{&job.region, &job.region, &job, false};
    if (job.in_region) {
        if (job.opens.next != &job.closes) {
            order_link& first = *job.opens.next;
            order_link& last = *job.closes.prev;
            job.opens.next = &job.closes;
            job.closes.prev = &job.opens;
            first.prev = &job.region;
            last.next = &job.region;
            job.region.next = &first;
            job.region.prev = &last;
        }
        ahead_job& parent = *job.parent;
        detach(r, job);
        release_level_if_done(r, parent);
    }
    job.use = job_use::level;
    job.as_level = &child;
    child.node = &job;
    if (!job.read) {
        job.read = true;
        job.base = job.records.base;
        job.cursor = job.from;
        job.records_end = job.end;
        job.next_ordinal = 0;
    }
    if (!job.offering && next_offer(r, job))
        offer_insert(r, job);
    update_regions(r, job);
    if (!job.offering && region_empty(job)) {
        // Nothing to offer from its records (the walk has its copy): they go at once, and a large
        // read's place with them, while the walk lists the level.
        job.base = nullptr;
        job.cursor = job.records_end = 0;
        recycle(r, job);
    }
}

// A job of the walk's own for the `ordinal`-th subdirectory of `at` (its record at `offset`), which no
// helper has started: the walk reads it as a helper would, so that the helpers share the parts of
// its read. Null where the level has no record in the read ahead, or no record can be had.
ahead_job* own_job(walk& w, read_ahead& r, level& at, std::size_t ordinal, std::size_t offset)
{
    ahead_job* const node = at.node;
    if (node == nullptr)
        return nullptr;
    ahead_job* const job = job_record(r, *node, ordinal, true);
    if (job == nullptr)
        return nullptr;
    if (!make_job(*job, record_at(w, offset)) || !pin(*node, *job)) {
        release(r, *job);
        return nullptr;
    }
    // Not in the region: no other job is below it, and none is offered from it until it is a level.
    job->parent = node;
    job->ordinal = ordinal;
    job->record_at = offset;
    job->depth = node->depth + 1;
    return job;
}

// Starts the helpers, as many as the processors ask for and the layer serves (dir_helpers) and the
// walk's share of address space for them holds (shares.h), where storage and threads allow: any
// part that cannot be had means fewer helpers, down to none, and the walk is the same without
// them. The level just read (by `read`) is the first they read ahead below, once it is listed.
void start_helpers(walk& w, const work_clock& read)
{
    w.helpers_tried = true;
    const ahead_helpers served = dir_helpers(*w.shared, ahead_helpers_wanted(processors_available()));
    const ahead_shares shares = share_ahead(w.ahead_room, served.base + served.waiting);
    const std::size_t wanted = shares.helpers;
    const std::size_t base = served.base < wanted ? served.base : wanted;
    if (wanted == 0)
        return;
    const std::size_t window = ahead_window(wanted);
    constexpr std::size_t align = alignof(ahead_job) > alignof(dir_shared) ? alignof(ahead_job)
                                                                           : alignof(dir_shared);
    const auto round = [](std::size_t bytes) { return (bytes + align - 1) / align * align; };
    const std::size_t jobs_at = round(sizeof(read_ahead));
    const std::size_t scratch_at = jobs_at + round(window * sizeof(ahead_job));
    const std::size_t helpers_at = scratch_at + round((wanted + 1) * sizeof(dir_shared));
    const std::size_t ready_at = helpers_at + round(wanted * sizeof(work_helper));
    // The queue keeps some of its fields on cache lines of their own: the records start on one.
    constexpr std::size_t line = alignof(read_ahead);
    const std::size_t bytes = ready_at + wanted + 1 + line;
    if (!storage_reserve(w.ahead_storage, bytes))
        return;
    if (!room_for(w.ahead_storage, bytes)) {
        storage_release(w.ahead_storage);
        return;
    }
    char* const at_storage = w.ahead_storage.base +
                             (line - reinterpret_cast<std::uintptr_t>(w.ahead_storage.base) % line) % line;
    auto* const r = reinterpret_cast<read_ahead*>(at_storage);
    *r = read_ahead{};
    r->jobs = reinterpret_cast<ahead_job*>(at_storage + jobs_at);
    r->scratch = reinterpret_cast<dir_shared*>(at_storage + scratch_at);
    r->helpers = reinterpret_cast<work_helper*>(at_storage + helpers_at);
    r->job_records = shares.records;
    r->large_free = large_reads_most;
    // Each thread's scratch is set up by the thread on its first read: those of the helpers that
    // only run while reads wait are never touched where none does.
    r->scratch_ready = reinterpret_cast<bool*>(at_storage + ready_at);
    for (std::size_t i = 0; i <= wanted; ++i)
        r->scratch_ready[i] = false;
    for (; r->window < window; ++r->window) {
        ahead_job& job = r->jobs[r->window];
        job = ahead_job{};
        if (!storage_reserve(job.records, shares.records))
            break;
        job.next_free = r->free_jobs;
        r->free_jobs = &job;
        ++r->free_count;
    }
    const work_hooks hooks{r, run_read, complete_read};
    if (r->window < 2 || work_start(r->queue, hooks, r->helpers, base, wanted) == 0) {
        w.ahead = r;
        r->queue.most = r->queue.base = 0;
        stop_helpers(w);
        return;
    }
    w.ahead = r;
    // The level's read, timed by the walk: where it waited, the helpers for waiting work run at once.
    bool suspect = true;
    work_note(r->queue, work_clock_end(read, suspect));
}

// Whether the level `at`, just read by the walk with `left` records to complete, gives helpers
// work: a subdirectory past the one the walk enters next (a chain gives none), stats enough to
// share, or a read slow enough (it waited on the storage, or was large) that the next are worth
// overlapping. Until one does, the walk runs as with no helpers, and costs no more.
bool gives_helpers_work(walk& w, const level& at, const ahead_followup& left, const work_clock& read)
{
    bool suspect = false;
    if (left.records >= 2 * part_records || work_clock_end(read, suspect) != work_pace::quick)
        return true;
    // Looked for last: before its files are listed, a wide directory's records are mostly files.
    std::size_t subdirectories = 0;
    for (std::size_t offset = at.next; offset < at.end && subdirectories < 2;) {
        const entry_record& entry = record_at(w, offset);
        subdirectories += entry.is_directory ? 1 : 0;
        offset += entry.bytes;
    }
    return subdirectories >= 2;
}

// Completes what the walk's own read of `at` left: in parts the helpers share where they run and
// there are enough (the walk's thread takes its own parts first, and returns once all are done),
// else here.
void complete_level(walk& w, level& at, const ahead_followup& left)
{
    if (left.records == 0)
        return;
    read_ahead* const r = w.ahead;
    const bool share = r != nullptr && work_helpers_now(r->queue) != 0 && left.records > part_records;
    ahead_job* const job = share ? take_free(*r) : nullptr;
    if (job == nullptr) {
        dir_complete(at.dir, w.entries.base, left, 0, left.records);
        return;
    }
    // The record's own storage is kept, unused: the records are the walk's.
    const storage_range records = job->records;
    *job = ahead_job{};
    job->records = records;
    job->use = job_use::free;
    job->completes = &at.dir;
    job->completes_records = w.entries.base;
    job->left = left;
    work_run(r->queue, job->item);
    // Free once collected: the thread that finished it may be on it until then.
    release(*r, *job);
}

} // namespace

void level_names_read(walk& w, level& at, const ahead_followup& left, const work_clock& read)
{
    if (w.ahead == nullptr && !w.helpers_tried && !reader_gone(w) && gives_helpers_work(w, at, left, read))
        start_helpers(w, read);
    complete_level(w, at, left);
}

void root_listed(walk& w, level& root)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr || root.node != nullptr || root.next == root.end || reader_gone(w))
        return;
    collect(*r);
    ahead_job* const node = take_free(*r);
    if (node != nullptr)
        give_level_node(*r, *node, root, 0, w.entries.base);
}

// The walk's thread, about to enter the `ordinal`-th subdirectory of `at` (its record at `offset`),
// with `room` for the level and its path or not. Where no helper has started it, the walk's thread
// reads it in a job of its own (where the layer leaves records that helpers may share); a job being
// read is waited for. Once its job is done, the walk enters it: its records are copied to the walk's
// entries past the level's and listed as the walk lists its own reads, and the job becomes the new
// level's record; or, without room or where the layer says no, it is not entered (its record kept)
// and nothing below it read ahead is kept. `none`: the walk reads it itself, with no job.
ahead_entry enter_ahead(walk& w, level& at, std::size_t ordinal, std::size_t offset, level& child,
                        std::size_t end, bool room)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr)
        return ahead_entry::none;
    r->walk_level = at.node;
    collect(*r);
    ahead_job* job = at.node != nullptr ? job_for(*r, *at.node, ordinal) : nullptr;
    if (job != nullptr && work_state_of(job->item) == work_state::finished && !job->item.ok) {
        // A read ahead that failed (one too large for a helper to hold now, say): the walk reads it
        // as a helper would, so that the helpers share it still.
        free_subtree(*r, *job);
        job = nullptr;
    }
    const bool may_own = ahead_part_records != 0 && room && work_helpers_now(r->queue) != 0;
    bool own = false;
    if (job == nullptr && may_own) {
        job = own_job(w, *r, at, ordinal, offset);
        own = job != nullptr;
    } else if (job != nullptr && may_own && work_state_of(job->item) == work_state::queued) {
        own = work_claim(r->queue, job->item);
    }
    // What comes after this subdirectory, before the walk waits on it or reads it.
    offer(*r);
    if (own)
        work_run(r->queue, job->item);
    if (job == nullptr)
        return ahead_entry::none;
    if (work_state_of(job->item) != work_state::queued)
        work_await(r->queue, job->item);
    if (work_state_of(job->item) != work_state::finished || !job->item.ok) {
        // Still queued (the walk reads it itself now) or failed: nothing below it.
        free_subtree(*r, *job);
        return ahead_entry::none;
    }
    const std::size_t from = at.end;
    const std::size_t bytes = job->end - job->from;
    const bool opened = room && room_for(w.entries, from + bytes) &&
                        dir_open_ahead(child.dir, at.dir, end, job->ahead);
    if (!opened) {
        free_subtree(*r, *job);
        return ahead_entry::refused;
    }
    std::memcpy(w.entries.base + from, job->records.base + job->from, bytes);
    child.length = end;
    child.next = from;
    child.end = from + bytes;
    child.entered = 0;
    child.node = nullptr;
    become_level(*r, *job, child);
    r->walk_level = child.node;
    list_files(w, child);
    if (at.node != nullptr)
        release_level_if_done(*r, *at.node);
    return ahead_entry::entered;
}

// The walk's thread, after it read the `ordinal`-th subdirectory of `at` itself as the level
// `child`: the child gets a record in the read ahead (where one can be had) to offer its
// subdirectories from.
void level_read(walk& w, level& at, level& child, std::size_t ordinal, const work_clock& clock)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr)
        return;
    if (r->queue.most != r->queue.base)
        work_note(r->queue, work_clock_end(clock, r->queue.owner_suspect));
    if (at.node != nullptr)
        release_level_if_done(*r, *at.node);
    if (child.next == child.end || reader_gone(w))
        return;
    collect(*r);
    ahead_job* node = take_free(*r);
    if (node == nullptr && at.node != nullptr)
        node = yield_latest(*r, *at.node, ordinal, true);
    if (node == nullptr)
        return;
    give_level_node(*r, *node, child, depth_of(w, child), w.entries.base);
    r->walk_level = node;
    offer(*r);
}

work_clock own_read_starts(const walk& w)
{
    const read_ahead* const r = w.ahead;
    // Before the helpers start, the wall clock alone: a slow read starts them.
    if (r == nullptr)
        return w.helpers_tried ? work_clock{0, 0, 0, false, false} : work_clock_start(false);
    if (r->queue.most == r->queue.base)
        return work_clock{0, 0, 0, false, false};
    return work_clock_start(r->queue.owner_suspect);
}

// The walk's thread, before the level `at` closes: none of its jobs is left.
void close_level(walk& w, level& at)
{
    read_ahead* const r = w.ahead;
    if (r == nullptr || at.node == nullptr)
        return;
    ahead_job& node = *at.node;
    offer_remove(*r, node);
    if (!region_empty(node))
        free_range(*r, *node.region.next, *node.region.prev);
    if (at.node != nullptr)
        release_level_if_done(*r, node);
    TREELIST_CHECK(at.node == nullptr);
}

// After the walk, every level closed and so every job free: ends the helpers, gives their storage back.
void stop_helpers(walk& w)
{
    read_ahead* const r = w.ahead;
    if (w.ahead_storage.base == nullptr)
        return;
    if (r != nullptr) {
        work_stop(r->queue);
        collect(*r);
        TREELIST_CHECK(r->free_count == r->window);
        for (std::size_t i = 0; i < r->window; ++i)
            if (r->jobs[i].records.base != nullptr)
                storage_release(r->jobs[i].records);
    }
    storage_release(w.ahead_storage);
    w.ahead = nullptr;
}

} // namespace walk_internal
