// The work queue: one lock over the queued items and the parts to claim, a signal for sleeping
// helpers and one for the owner waiting on an item, and a stack of finished items that helpers push
// and the owner takes whole without the lock.
#include "work_queue.h"

#include "checks.h"
#include "threads.h"

namespace {

// Turns of a watch before a thread sleeps: about as long as a small directory takes to read, so that
// a helper waiting for the next item rarely sleeps, and rarely needs waking.
constexpr std::size_t watch_turns = 1024;
// Helpers awake for the items queued: one for this many, so that a helper woken runs several before
// it waits again, and a wake-up, which costs the thread that gives it, is paid once for them.
constexpr std::size_t queued_per_awake = 4;
// The most threads completing the parts of one item at once: past a few, the parts of one item
// contend as much as they add, and the helpers left over do better on the next item.
constexpr std::size_t part_sharers_most = 4;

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
    item.sooner = s.latest;
    item.later = nullptr;
    (s.latest != nullptr ? s.latest->later : s.soonest) = &item;
    s.latest = &item;
    set_state(held, item, work_state::queued);
}

// Takes `item` out of the queue, `state` from now on.
void unlink_queued(work_held& held, work_item& item, work_state state)
{
    work_shared& s = shared(held);
    TREELIST_CHECK(state_of(item) == work_state::queued);
    (item.sooner != nullptr ? item.sooner->later : s.soonest) = item.later;
    (item.later != nullptr ? item.later->sooner : s.latest) = item.sooner;
    item.sooner = item.later = nullptr;
    set_state(held, item, state);
}

// Whether a part of `item` may be claimed now: one is left, and there is room for one more sharer.
bool claimable(const work_item& item)
{
    return item.claimed < item.parts && item.claimed - item.completed < part_sharers_most;
}

// After any change to `item`'s parts: keeps it among the items with a part to claim exactly while it
// has one, and the count of those, which helpers watch.
void update_parted(work_held& held, work_item& item)
{
    work_shared& s = shared(held);
    const bool is = claimable(item);
    if (is == item.in_parted)
        return;
    if (is) {
        // In the order queued, so that the parts of what the owner needs first are taken first.
        work_item* sooner = s.parted_latest;
        while (sooner != nullptr && sooner->turn > item.turn)
            sooner = sooner->parted_sooner;
        work_item* const later = sooner != nullptr ? sooner->parted_later : s.parted;
        item.parted_sooner = sooner;
        item.parted_later = later;
        (sooner != nullptr ? sooner->parted_later : s.parted) = &item;
        (later != nullptr ? later->parted_sooner : s.parted_latest) = &item;
    } else {
        (item.parted_sooner != nullptr ? item.parted_sooner->parted_later : s.parted) = item.parted_later;
        (item.parted_later != nullptr ? item.parted_later->parted_sooner
                                      : s.parted_latest) = item.parted_sooner;
    }
    item.in_parted = is;
    watch_store(s.parted_count, is ? s.parted_count + 1 : s.parted_count - 1);
}

// The helpers to wake for `added` new pieces of work: none past those asleep, none while one
// watches (it takes the work with no wake-up), and no more than keep one awake for every few queued.
std::size_t wakes_for(work_held& held, std::size_t added)
{
    const work_shared& s = shared(held);
    const std::size_t helpers = held.queue->helper_count;
    TREELIST_CHECK(s.idle + s.watching <= helpers);
    if (s.watching != 0)
        return 0;
    const std::size_t wanted = (s.queued + s.parted_count + queued_per_awake - 1) / queued_per_awake;
    const std::size_t awake = helpers - s.idle;
    std::size_t wakes = wanted > awake ? wanted - awake : 0;
    wakes = wakes < added ? wakes : added;
    return wakes < s.idle ? wakes : s.idle;
}

// Without the lock, so that a woken helper does not sleep again on it.
void wake(work_queue& queue, std::size_t count)
{
    for (std::size_t woken = 0; woken < count; ++woken)
        signal_one(queue.work);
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

// Without the lock, part `part` of `item` claimed by this thread: completes it, and the item where it
// is the last part. Returns with the lock.
void complete_claimed(work_held& held, work_item& item, std::size_t part, std::size_t worker)
{
    work_queue& queue = *held.queue;
    queue.hooks.complete(queue.hooks.context, item, part, worker);
    held = hold(queue);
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
    std::size_t parts = queue.hooks.run(queue.hooks.context, item, worker);
    if (parts == 1) {
        // Nothing to share: completed here, before the lock is taken again.
        queue.hooks.complete(queue.hooks.context, item, 0, worker);
        parts = 0;
    }
    held = hold(queue);
    if (parts == work_failed || parts == 0) {
        finish(held, item, parts == 0);
        return;
    }
    item.parts = parts;
    item.claimed = 1;
    update_parted(held, item);
    const std::size_t sharers = parts < part_sharers_most ? parts : part_sharers_most;
    const std::size_t wakes = wakes_for(held, sharers - 1);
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
// then the queued items in their order; out of work, it watches, then sleeps.
void run_helper(void* argument)
{
    work_helper& self = *static_cast<work_helper*>(argument);
    work_held held = hold(*self.queue);
    work_shared& s = shared(held);
    while (!s.stop) {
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

} // namespace

std::size_t work_start(work_queue& queue, const work_hooks& hooks, work_helper* helpers, std::size_t wanted)
{
    queue = work_queue{};
    queue.hooks = hooks;
    queue.helpers = helpers;
    lock_init(queue.lock);
    signal_init(queue.work);
    signal_init(queue.finished);
    // Each helper starts on a queue that counts it already: it takes the lock before it looks.
    for (; queue.helper_count < wanted; ++queue.helper_count) {
        work_helper& helper = helpers[queue.helper_count];
        helper.queue = &queue;
        helper.worker = queue.helper_count;
        if (!thread_start(helper.id, run_helper, &helper))
            break;
    }
    if (queue.helper_count == 0) {
        signal_destroy(queue.finished);
        signal_destroy(queue.work);
        lock_destroy(queue.lock);
    }
    return queue.helper_count;
}

void work_stop(work_queue& queue)
{
    if (queue.helper_count == 0)
        return;
    work_held held = hold(queue);
    shared(held).stop = true;
    watch_raise(shared(held).stops);
    give(held);
    for (std::size_t i = 0; i < queue.helper_count; ++i)
        signal_one(queue.work);
    for (std::size_t i = 0; i < queue.helper_count; ++i)
        thread_join(queue.helpers[i].id);
    signal_destroy(queue.finished);
    signal_destroy(queue.work);
    lock_destroy(queue.lock);
    queue.helper_count = 0;
}

void work_push(work_queue& queue, work_item* const* items, std::size_t count)
{
    if (count == 0)
        return;
    work_held held = hold(queue);
    for (std::size_t i = 0; i < count; ++i)
        append_queued(held, *items[i]);
    const std::size_t wakes = wakes_for(held, count);
    give(held);
    wake(queue, wakes);
}

bool work_cancel(work_queue& queue, work_item& item)
{
    work_held held = hold(queue);
    const bool queued = state_of(item) == work_state::queued;
    if (queued)
        unlink_queued(held, item, work_state::idle);
    give(held);
    return queued;
}

bool work_claim(work_queue& queue, work_item& item)
{
    work_held held = hold(queue);
    const bool queued = state_of(item) == work_state::queued;
    if (queued)
        unlink_queued(held, item, work_state::running);
    give(held);
    return queued;
}

void work_run(work_queue& queue, work_item& item)
{
    work_held held = hold(queue);
    if (state_of(item) != work_state::running)
        set_state(held, item, work_state::running);
    // The owner runs what it needs now: its parts come before any other's.
    item.turn = 0;
    run_claimed(held, item, queue.helper_count);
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
    while (state_of(item) == work_state::running && claimable(item))
        take_part(held, item, queue.helper_count);
    if (state_of(item) == work_state::finished) {
        give(held);
        return;
    }
    // The helpers asleep are woken for what is queued: what this thread waits for may wait on them.
    const std::size_t wanted = s.queued > s.watching ? s.queued - s.watching : 0;
    const std::size_t wakes = wanted < s.idle ? wanted : s.idle;
    give(held);
    wake(queue, wakes);
    for (std::size_t turn = 0; turn < watch_turns; ++turn) {
        if (work_state_of(item) == work_state::finished)
            return;
        spin_pause();
    }
    held = hold(queue);
    s.awaited = &item;
    while (state_of(item) != work_state::finished)
        signal_wait(queue.finished, queue.lock);
    s.awaited = nullptr;
    give(held);
}

work_item* work_collect(work_queue& queue)
{
    if (__atomic_load_n(&queue.finished_top, __ATOMIC_RELAXED) == nullptr)
        return nullptr;
    return __atomic_exchange_n(&queue.finished_top, nullptr, __ATOMIC_ACQUIRE);
}
