// A queue of work for helper threads, knowing nothing of what the work is: its owner (one thread)
// queues items, and a helper claims each queued item once and runs it through the owner's hooks. A
// run may leave its item in parts to complete, which any thread may claim, each once; the item is
// finished once its last part is. The owner may run an item itself, take back one still queued, wait
// for one, and collect the items finished since it last looked.
//
// Helpers out of work watch a moment for more before they sleep, so that work queued at a steady
// pace costs no wake-up; a sleeping helper costs no processor, and is woken only as work needs it.
// Every record lives where the owner puts it (the walk's storage): no heap.
#pragma once

#include "threads.h"

#include <cstddef>
#include <cstdint>

// idle: the owner's, to queue or run; queued: waiting for a thread; running: one thread runs it, or
// threads complete its parts; finished: done with, until the owner queues or runs it again.
enum class work_state : std::uint8_t { idle, queued, running, finished };

// One piece of work. The owner's record of it may hold this anywhere (as its first member, say).
// Its fields are the queue's: the state is read by the owner with work_state_of.
struct work_item {
    work_item* sooner; // in the queue (lock)
    work_item* later;
    work_item* parted_sooner; // among the items with a part to claim (lock)
    work_item* parted_later;
    work_item* finished_next; // among the items finished and not yet collected
    std::size_t parts;        // to complete after the run, of which `claimed` are taken (lock)
    std::size_t claimed;
    std::size_t completed;
    std::size_t turn;   // its place in the order queued (the owner's own runs first)
    std::uint8_t state; // a work_state
    bool in_parted;
    bool ok; // finished: the run succeeded
};

// What the owner does with an item. `worker` numbers the thread (0 to helpers - 1 for the helpers,
// helpers for the owner), so that each may keep its own buffers. run: the item's work, on the
// thread that claimed it; returns the parts it leaves to complete (0: none), or work_failed.
// complete: part `part` of them, on any thread, never twice.
constexpr std::size_t work_failed = ~std::size_t{0};
struct work_hooks {
    void* context;
    std::size_t (*run)(void* context, work_item& item, std::size_t worker);
    void (*complete)(void* context, work_item& item, std::size_t part, std::size_t worker);
};

struct work_queue;

struct work_helper {
    work_queue* queue;
    std::size_t worker;
    thread_id id;
};

// What only the holder of the queue's lock reads or writes (work_held shows it is held).
struct work_shared {
    work_item* soonest; // queued, in the order queued
    work_item* latest;
    work_item* parted; // items with a part to claim, in the order queued
    work_item* parted_latest;
    const work_item* awaited; // the owner sleeps until this one is finished
    std::size_t queued;       // watched without the lock too (watch_load)
    std::size_t parted_count; // watched without the lock too
    std::size_t stops;        // raised once, at the stop; watched without the lock too
    std::size_t turns;        // items queued so far
    std::size_t idle;         // helpers asleep on `work`
    std::size_t watching;     // helpers watching for work before they sleep
    bool stop;
};

struct work_queue {
    work_hooks hooks;
    work_helper* helpers;
    std::size_t helper_count; // fixed once started
    thread_lock lock;
    thread_signal work;      // helpers sleep here
    thread_signal finished;  // the owner sleeps here
    work_shared shared;      // the lock's
    work_item* finished_top; // pushed by any thread, taken whole by the owner (atomic)
};

// Proof that the caller holds the queue's lock: what needs it takes one.
struct work_held {
    work_queue* queue;
};

// Sets the queue up in `queue` and starts up to `wanted` helpers, with records in `helpers` (as
// many). Returns how many run: none where no thread can be had, and then the queue is given back.
std::size_t work_start(work_queue& queue, const work_hooks& hooks, work_helper* helpers, std::size_t wanted);
// Ends the helpers once each has finished what it runs; what is still queued stays queued, never
// run. Gives the queue's lock and signals back.
void work_stop(work_queue& queue);

// The owner: queues `count` items (each idle) after those queued, and wakes helpers for them.
void work_push(work_queue& queue, work_item* const* items, std::size_t count);
// The owner: takes a queued item back, idle again. False: a thread has claimed it.
bool work_cancel(work_queue& queue, work_item& item);
// The owner: claims a queued item for its own thread (then work_run). False: a helper has it.
bool work_claim(work_queue& queue, work_item& item);
// The owner: runs an item it claimed, or an idle one, on its own thread; its parts are offered to
// the helpers, and those left are completed here. Returns once it is finished.
void work_run(work_queue& queue, work_item& item);
// The owner: returns once a running item is finished, completing parts of it meanwhile.
void work_await(work_queue& queue, work_item& item);
// The owner: the items finished since the last call, chained by finished_next; null: none. An
// item's record may be queued again, or given back, only once it is collected: the thread that
// finished it may be on it until then.
work_item* work_collect(work_queue& queue);

inline work_state work_state_of(const work_item& item)
{
    return static_cast<work_state>(__atomic_load_n(&item.state, __ATOMIC_ACQUIRE));
}
