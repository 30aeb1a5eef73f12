// The work queue: one lock over the queued items and the parts to claim, a signal for sleeping
// helpers and one for the owner waiting on an item, and a stack of finished items that helpers push
// and the owner takes whole without the lock.
#include "work_queue.h"

#include "checks.h"
#include "linked_list.h"
#include "threads.h"

namespace {

// The queue, soonest first; the items with a part to claim, in the order they were queued.
constexpr list_links<work_item> queued_links{&work_item::sooner, &work_item::later};
constexpr list_links<work_item> parted_links{&work_item::parted_sooner, &work_item::parted_later};

// Turns of a watch before a thread sleeps: about as long as a small directory takes to read, so that
// a helper waiting for the next item rarely sleeps, and rarely needs waking.
constexpr std::size_t watch_turns = 1024;
// Helpers awake for the items queued: one for this many, so that a helper woken runs several before
// it waits again, and a wake-up, which costs the thread that gives it, is paid once for them.
constexpr std::size_t queued_per_awake = 4;
// The most threads completing the parts of one item at once: past a few, the parts of one item
// contend as much as they add, and the helpers left over do better on the next item.
constexpr std::size_t part_sharers_most = 4;
// While the work waits, each thread waits in its own call: the parts of one item take as many
// sharers as they have, and each queued item or part may have a helper of its own.
// A run this long on the wall clock is slow: the thread's next run is timed.
constexpr std::uint64_t slow_run_ns = 100000;
// A timed run waited where at least half of its time, and this much, went by off the processor.
constexpr std::uint64_t waited_ns_least = 50000;
// A run that waited keeps the work waiting for this many runs that did not (a few slow runs among
// quick ones, preempted or not, wake no one for long).
constexpr std::size_t waits_kept = 16;

work_held hold(work_queue& queue)
{
    lock_take(queue.lock);
    return work_held{&queue};
}

void give(work_held& held)
{
    lock_give(held.queue->lock);
}

work_shared& shared(work_held& held)
{
    return held.queue->shared;
}

// The state as the thread that changes it, or one holding the lock, sees it.
work_state state_of(const work_item& item)
{
    return static_cast<work_state>(item.state);
}

// Every change of an item's state goes through here: the count of queued items, which helpers watch,
// follows from it, and the owner reads the state without the lock.
void set_state(work_held& held, work_item& item, work_state state)
{
    work_shared& s = shared(held);
    const bool was_queued = state_of(item) == work_state::queued;
    const bool is_queued = state == work_state::queued;
    if (was_queued != is_queued)
        watch_store(s.queued, is_queued ? s.queued + 1 : s.queued - 1);
    __atomic_store_n(&item.state, static_cast<std::uint8_t>(state), __ATOMIC_RELEASE);
}

void append_queued(work_held& held, work_item& item)
{
    work_shared& s = shared(held);
    TREELIST_CHECK(state_of(item) == work_state::idle || state_of(item) == work_state::finished);
    item.turn = ++s.turns;
    list_insert(s.soonest, s.latest, queued_links, item, nullptr);
    set_state(held, item, work_state::queued);
}

// Takes `item` out of the queue, `state` from now on.
void unlink_queued(work_held& held, work_item& item, work_state state)
{
    work_shared& s = shared(held);
    TREELIST_CHECK(state_of(item) == work_state::queued);
    list_remove(s.soonest, s.latest, queued_links, item);
    set_state(held, item, state);
}

bool waits(const work_shared& s)
{
    return s.waits != 0;
}

// Whether a part of `item` may be claimed now: one is left, and there is room for one more sharer.
bool claimable(const work_shared& s, const work_item& item)
{
    return item.claimed < item.parts && (waits(s) || item.claimed - item.completed < part_sharers_most);
}

// After any change to `item`'s parts: keeps it among the items with a part to claim exactly while it
// has one, and the count of those, which helpers watch.
void update_parted(work_held& held, work_item& item)
{
    work_shared& s = shared(held);
    const bool is = claimable(s, item);
    if (is == item.in_parted)
        return;
    if (is) {
        // In the order queued, so that the parts of what the owner needs first are taken first.
        work_item* sooner = s.parted_latest;
        while (sooner != nullptr && sooner->turn > item.turn)
            sooner = sooner->parted_sooner;
        list_insert(s.parted, s.parted_latest, parted_links, item,
                    sooner != nullptr ? sooner->parted_later : s.parted);
    } else {
        list_remove(s.parted, s.parted_latest, parted_links, item);
    }
    item.in_parted = is;
    watch_store(s.parted_count, is ? s.parted_count + 1 : s.parted_count - 1);
    // The owner asleep on this item takes the part itself: the helpers that would are perhaps
    // asleep too (past the base, once the work no longer waits).
    if (is && s.awaited == &item)
        signal_one(held.queue->finished);
}

std::size_t least(std::size_t a, std::size_t b)
{
    return a < b ? a : b;
}

// The sleeping helpers to wake: of the base, and of those past it.
struct work_wakes {
    std::size_t base;
    std::size_t waiting;
};

void run_helper(void* argument);

// With the lock, while the work waits: starts `count` more helpers past those running, as far as
// threads can be had (where one cannot, no more are tried). Each starts on a queue that counts it
// already: it takes the lock before it looks.
void start_waiting(work_held& held, std::size_t count)
{
    work_queue& queue = *held.queue;
    work_shared& s = shared(held);
    // None once stopping: the stop joins only those started before it.
    for (; count != 0 && s.started < queue.most && !s.refused && !s.stop; --count) {
        work_helper& helper = queue.helpers[s.started];
        helper.queue = &queue;
        helper.worker = s.started;
        helper.suspect = true;
        if (!thread_start(helper.id, run_helper, &helper)) {
            s.refused = true;
            break;
        }
        ++s.started;
    }
}

// The helpers to wake (or start) for `added` new pieces of work. Where the work runs: of the base,
// none past those asleep, none while one watches (it takes the work with no wake-up), and no more
// than keep one awake for every few queued. Where it waits: one awake for each piece, up to the
// most; the base first, then those asleep past it, then new ones.
work_wakes wakes_for(work_held& held, std::size_t added)
{
    const work_shared& s = shared(held);
    const work_queue& queue = *held.queue;
    TREELIST_CHECK(s.idle + s.watching <= queue.base);
    work_wakes wakes{0, 0};
    if (!waits(s)) {
        if (s.watching != 0)
            return wakes;
        const std::size_t wanted = (s.queued + s.parted_count + queued_per_awake - 1) / queued_per_awake;
        const std::size_t awake = least(queue.base, s.started) - s.idle;
        const std::size_t more = wanted > awake ? wanted - awake : 0;
        wakes.base = least(least(more, added), s.idle);
        return wakes;
    }
    // Each part of an item may have a thread too: `added` says how many are new.
    const std::size_t wanted = s.queued + (s.parted_count != 0 ? queue.most : 0);
    const std::size_t awake = s.started - s.idle - s.waiting_idle - s.watching;
    std::size_t more = least(wanted > awake ? wanted - awake : 0, added);
    wakes.base = least(more, s.idle);
    more -= wakes.base;
    wakes.waiting = least(more, s.waiting_idle);
    more -= wakes.waiting;
    start_waiting(held, more);
    return wakes;
}

// Without the lock, so that a woken helper does not sleep again on it.
void wake(work_queue& queue, const work_wakes& wakes)
{
    for (std::size_t woken = 0; woken < wakes.base; ++woken)
        signal_one(queue.work);
    for (std::size_t woken = 0; woken < wakes.waiting; ++woken)
        signal_one(queue.waiting);
}

// With the lock: what a thread saw of its run. Work that waited wakes the helpers for what is queued.
void note(work_held& held, work_pace pace)
{
    work_shared& s = shared(held);
    if (held.queue->most == held.queue->base)
        return;
    if (pace == work_pace::waited && s.waits != waits_kept)
        watch_store(s.waits, waits_kept);
    else if (s.waits != 0)
        watch_store(s.waits, s.waits - 1);
}

// With the lock: `item` is finished. It joins the finished items for the owner to collect, and the
// owner is woken where it waits on this very item.
void finish(work_held& held, work_item& item, bool ok)
{
    work_queue& queue = *held.queue;
    TREELIST_CHECK(state_of(item) == work_state::running && !item.in_parted);
    item.ok = ok;
    set_state(held, item, work_state::finished);
    item.finished_next = __atomic_load_n(&queue.finished_top, __ATOMIC_RELAXED);
    while (!__atomic_compare_exchange_n(&queue.finished_top, &item.finished_next, &item, true,
                                        __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
    }
    if (shared(held).awaited == &item)
        signal_one(queue.finished);
}

// The suspect flag of `worker`'s thread.
// cppcheck-suppress constParameter
bool& suspect_of(work_queue& queue, std::size_t worker)
{
    return worker < queue.most ? queue.helpers[worker].suspect : queue.owner_suspect;
}

// Without the lock, part `part` of `item` claimed by this thread: completes it, and the item where it
// is the last part. Returns with the lock.
void complete_claimed(work_held& held, work_item& item, std::size_t part, std::size_t worker)
{
    work_queue& queue = *held.queue;
    const bool timing = queue.most != queue.base;
    bool& suspect = suspect_of(queue, worker);
    const work_clock clock = timing ? work_clock_start(suspect) : work_clock{};
    queue.hooks.complete(queue.hooks.context, item, part, worker);
    const work_pace pace = timing ? work_clock_end(clock, suspect) : work_pace::quick;
    held = hold(queue);
    note(held, pace);
    ++item.completed;
    TREELIST_CHECK(item.completed <= item.claimed && item.claimed <= item.parts);
    update_parted(held, item);
    if (item.completed == item.parts)
        finish(held, item, true);
}

// With the lock, a part of `item` to claim: claims the next, gives the lock up and completes it.
// Returns with the lock.
void take_part(work_held& held, work_item& item, std::size_t worker)
{
    const std::size_t part = item.claimed++;
    update_parted(held, item);
    give(held);
    complete_claimed(held, item, part, worker);
}

// With the lock, `item` running by this thread's claim: gives the lock up and runs it. Parts it
// leaves past the first are offered to every thread, the first completed here. Returns with the lock.
void run_claimed(work_held& held, work_item& item, std::size_t worker)
{
    work_queue& queue = *held.queue;
    item.parts = item.claimed = item.completed = 0;
    give(held);
    // Timed only where more helpers may run while the work waits.
    const bool timing = queue.most != queue.base;
    bool& suspect = suspect_of(queue, worker);
    const work_clock clock = timing ? work_clock_start(suspect) : work_clock{};
    std::size_t parts = queue.hooks.run(queue.hooks.context, item, worker);
    if (parts == 1) {
        // Nothing to share: completed here, before the lock is taken again.
        queue.hooks.complete(queue.hooks.context, item, 0, worker);
        parts = 0;
    }
    const work_pace pace = timing ? work_clock_end(clock, suspect) : work_pace::quick;
    held = hold(queue);
    const bool waited = waits(shared(held));
    note(held, pace);
    if (parts == work_failed || parts == 0) {
        finish(held, item, parts == 0);
        if (!waited && waits(shared(held))) {
            // The work waits from now on: the helpers for what is queued already.
            const work_wakes wakes = wakes_for(held, shared(held).queued);
            give(held);
            wake(queue, wakes);
            held = hold(queue);
        }
        return;
    }
    item.parts = parts;
    item.claimed = 1;
    update_parted(held, item);
    const std::size_t sharers = waits(shared(held)) ? parts + shared(held).queued
                                                    : least(parts, part_sharers_most);
    const work_wakes wakes = wakes_for(held, sharers - 1);
    give(held);
    wake(queue, wakes);
    complete_claimed(held, item, 0, worker);
}

// With the lock and no work: watches a while without it for work queued, a part to claim or the
// stop, and takes the lock again: while watching, only where it is free, so that the watchers do
// not all queue on it for the one item that one of them will take. False: nothing new was seen.
bool watch_work(work_held& held)
{
    work_queue& queue = *held.queue;
    const work_shared& s = queue.shared;
    const std::size_t stops = s.stops;
    give(held);
    for (std::size_t turn = 0; turn < watch_turns; ++turn) {
        spin_pause();
        const bool seen = watch_load(s.queued) != 0 || watch_load(s.parted_count) != 0 ||
                          watch_load(s.stops) != stops;
        if (seen && lock_try(queue.lock)) {
            held = work_held{&queue};
            return true;
        }
    }
    held = hold(queue);
    return s.queued != 0 || s.parted_count != 0 || s.stop;
}

// A helper: parts to complete first (the item is started, and whoever waits on it waits on them),
// then the queued items in their order; out of work, it watches, then sleeps. One past the base
// runs only while the work waits, and sleeps at once when out of it.
void run_helper(void* argument)
{
    work_helper& self = *static_cast<work_helper*>(argument);
    work_held held = hold(*self.queue);
    const bool extra = self.worker >= self.queue->base;
    work_shared& s = shared(held);
    while (!s.stop) {
        if (extra && (!waits(s) || (s.parted == nullptr && s.soonest == nullptr))) {
            ++s.waiting_idle;
            signal_wait(self.queue->waiting, self.queue->lock);
            --s.waiting_idle;
            continue;
        }
        if (s.parted != nullptr) {
            take_part(held, *s.parted, self.worker);
            continue;
        }
        if (s.soonest != nullptr) {
            work_item& item = *s.soonest;
            unlink_queued(held, item, work_state::running);
            run_claimed(held, item, self.worker);
            continue;
        }
        ++s.watching;
        const bool seen = watch_work(held);
        --s.watching;
        if (seen)
            continue;
        ++s.idle;
        signal_wait(self.queue->work, self.queue->lock);
        --s.idle;
    }
    give(held);
}

// The owner takes `item` out of the queue where it is still there, `state` from then on.
bool take_queued(work_queue& queue, work_item& item, work_state state)
{
    work_held held = hold(queue);
    const bool queued = state_of(item) == work_state::queued;
    if (queued)
        unlink_queued(held, item, state);
    give(held);
    return queued;
}

} // namespace

std::size_t work_start(work_queue& queue, const work_hooks& hooks, work_helper* helpers, std::size_t base,
                       std::size_t most)
{
    queue = work_queue{};
    queue.hooks = hooks;
    queue.helpers = helpers;
    queue.base = least(base, most);
    queue.most = most;
    queue.owner_suspect = true;
    lock_init(queue.lock);
    signal_init(queue.work);
    signal_init(queue.waiting);
    signal_init(queue.finished);
    work_held held = hold(queue);
    work_shared& s = shared(held);
    // Each helper starts on a queue that counts it already: it takes the lock before it looks.
    for (; s.started < queue.base; ++s.started) {
        work_helper& helper = helpers[s.started];
        helper.queue = &queue;
        helper.worker = s.started;
        helper.suspect = true;
        if (!thread_start(helper.id, run_helper, &helper)) {
            // Threads are short: no more than those.
            queue.base = queue.most = s.started;
            break;
        }
    }
    give(held);
    if (queue.most == 0) {
        signal_destroy(queue.finished);
        signal_destroy(queue.waiting);
        signal_destroy(queue.work);
        lock_destroy(queue.lock);
    }
    return queue.most;
}

void work_stop(work_queue& queue)
{
    if (queue.most == 0)
        return;
    work_held held = hold(queue);
    shared(held).stop = true;
    watch_raise(shared(held).stops);
    const std::size_t started = shared(held).started;
    give(held);
    for (std::size_t i = 0; i < started; ++i) {
        signal_one(queue.work);
        signal_one(queue.waiting);
    }
    for (std::size_t i = 0; i < started; ++i)
        thread_join(queue.helpers[i].id);
    signal_destroy(queue.finished);
    signal_destroy(queue.waiting);
    signal_destroy(queue.work);
    lock_destroy(queue.lock);
    queue.most = queue.base = 0;
}

void work_push(work_queue& queue, work_item* const* items, std::size_t count)
{
    if (count == 0)
        return;
    work_held held = hold(queue);
    for (std::size_t i = 0; i < count; ++i)
        append_queued(held, *items[i]);
    const work_wakes wakes = wakes_for(held, count);
    give(held);
    wake(queue, wakes);
}

bool work_cancel(work_queue& queue, work_item& item)
{
    return take_queued(queue, item, work_state::idle);
}

bool work_claim(work_queue& queue, work_item& item)
{
    return take_queued(queue, item, work_state::running);
}

void work_run(work_queue& queue, work_item& item)
{
    work_held held = hold(queue);
    if (state_of(item) != work_state::running)
        set_state(held, item, work_state::running);
    // The owner runs what it needs now: its parts come before any other's.
    item.turn = 0;
    run_claimed(held, item, queue.most);
    give(held);
    work_await(queue, item);
}

void work_await(work_queue& queue, work_item& item)
{
    if (work_state_of(item) == work_state::finished)
        return;
    work_held held = hold(queue);
    work_shared& s = shared(held);
    TREELIST_CHECK(state_of(item) == work_state::running || state_of(item) == work_state::finished);
    while (state_of(item) == work_state::running && claimable(s, item))
        take_part(held, item, queue.most);
    if (state_of(item) == work_state::finished) {
        give(held);
        return;
    }
    // The helpers asleep are woken for what is queued: what this thread waits for may wait on them.
    work_wakes wakes{0, 0};
    if (waits(s)) {
        wakes = wakes_for(held, queue.most);
    } else {
        const std::size_t wanted = s.queued > s.watching ? s.queued - s.watching : 0;
        wakes.base = least(wanted, s.idle);
    }
    give(held);
    wake(queue, wakes);
    for (std::size_t turn = 0; turn < watch_turns; ++turn) {
        if (work_state_of(item) == work_state::finished)
            return;
        spin_pause();
    }
    held = hold(queue);
    while (state_of(item) != work_state::finished) {
        if (claimable(s, item)) {
            take_part(held, item, queue.most);
            continue;
        }
        s.awaited = &item;
        signal_wait(queue.finished, queue.lock);
        s.awaited = nullptr;
    }
    give(held);
}

work_item* work_collect(work_queue& queue)
{
    if (__atomic_load_n(&queue.finished_top, __ATOMIC_RELAXED) == nullptr)
        return nullptr;
    return __atomic_exchange_n(&queue.finished_top, nullptr, __ATOMIC_ACQUIRE);
}

work_clock work_clock_start(bool suspect)
{
    work_clock clock{clock_wall_ns(), 0, 0, suspect, false};
    if (suspect) {
        clock.cpu = clock_thread_ns();
        clock.counted = thread_sleeps(clock.sleeps);
    }
    return clock;
}

work_pace work_clock_end(const work_clock& clock, bool& suspect)
{
    const std::uint64_t wall = clock_wall_ns() - clock.wall;
    const bool slow = wall >= slow_run_ns;
    const bool timed = clock.timed;
    // Written only as it changes: the flags of several threads may share a cache line.
    // cppcheck-suppress duplicateConditionalAssign
    if (suspect != slow)
        suspect = slow;
    if (!slow)
        return work_pace::quick;
    if (!timed)
        return work_pace::ran;
    const std::uint64_t cpu = clock_thread_ns() - clock.cpu;
    const std::uint64_t off = wall > cpu ? wall - cpu : 0;
    // A thread only made to wait for a processor slept in no call; where the system does not count
    // the sleeps, the two cannot be told apart, and no run is taken to have waited.
    std::uint64_t sleeps = 0;
    const bool slept = clock.counted && thread_sleeps(sleeps) && sleeps != clock.sleeps;
    return slept && off * 2 >= wall && off >= waited_ns_least ? work_pace::waited : work_pace::ran;
}

void work_note(work_queue& queue, work_pace pace)
{
    // Nothing to change: no lock taken (the owner reports every read of its own).
    if (queue.most == queue.base || (pace != work_pace::waited && watch_load(queue.shared.waits) == 0))
        return;
    work_held held = hold(queue);
    const bool waited = waits(shared(held));
    note(held, pace);
    work_wakes wakes{0, 0};
    if (!waited && waits(shared(held)))
        wakes = wakes_for(held, queue.most);
    give(held);
    wake(queue, wakes);
}
