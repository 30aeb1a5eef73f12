// A queue of work for helper threads, knowing nothing of what the work is: its owner (one thread)
// queues items, and a helper claims each queued item once and runs it through the owner's hooks. A
// run may leave its item in parts to complete, which any thread may claim, each once; the item is
// finished once its last part is. The owner may run an item itself, take back one still queued, wait
// for one, and collect the items finished since it last looked.
//
// Helpers out of work watch a moment for more before they sleep, so that work queued at a steady
// pace costs no wake-up; a sleeping helper costs no processor, and is woken only as work needs it.
// Past a base of helpers that run whatever the work, more may run while the work waits rather than
// runs (its runs take much more time than processor time: they block on storage), one for each
// piece of work up to a most, since a thread that blocks costs no processor: each is started the
// first time it is needed, never watches, and sleeps as soon as the work is out or runs again.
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

// What a thread measures of the work it runs, to tell work that waits from work that runs: a run
// much longer than its processor time waited. The processor time (a system call) is only taken
// after a run that was slow on the wall clock: a quick run neither waits long nor costs a call.
struct work_clock {
    std::uint64_t wall;
    std::uint64_t cpu;
    std::uint64_t sleeps;
    bool timed;   // cpu was taken at the start
    bool counted; // and sleeps, where the system counts them
};
enum class work_pace : std::uint8_t { quick, ran, waited };

struct work_helper {
    work_queue* queue;
    std::size_t worker;
    thread_id id;
    bool suspect; // its last run was slow: the next is timed
};

// What only the holder of the queue's lock reads or writes (work_held shows it is held). The
// padding is meant: what is read without the lock keeps to lines of its own.
struct work_shared {    // NOLINT(clang-analyzer-optin.performance.Padding)
    work_item* soonest; // queued, in the order queued
    work_item* latest;
    work_item* parted; // items with a part to claim, in the order queued
    work_item* parted_latest;
    const work_item* awaited; // the owner sleeps until this one is finished or has a part to take
    std::size_t queued;       // watched without the lock too (watch_load)
    std::size_t parted_count; // watched without the lock too
    std::size_t stops;        // raised once, at the stop; watched without the lock too
    std::size_t turns;        // items queued so far
    std::size_t idle;         // base helpers asleep on `work`
    std::size_t watching;     // base helpers watching for work before they sleep
    std::size_t started;      // helpers running: the base first, then those started while work waits
    std::size_t waiting_idle; // helpers past the base asleep on `waiting`
    // While not zero, the work waits: raised by a run that waited (watched). Read at every step of
    // the walk and changed seldom: a cache line of its own, apart from the counts changed often.
    alignas(64) std::size_t waits;
    bool refused; // a thread could not be had: no more are started
    bool stop;
};

struct work_queue { // NOLINT(clang-analyzer-optin.performance.Padding): as work_shared
    work_hooks hooks;
    work_helper* helpers;
    std::size_t base; // helpers that run whatever the work (fixed once started)
    std::size_t most; // helpers at most, the base's included, while the work waits (the owner is `most`)
    bool owner_suspect;
    alignas(64) thread_lock lock; // apart from what is read without it
    thread_signal work;           // the base helpers sleep here
    thread_signal waiting;        // the helpers past the base sleep here
    thread_signal finished;       // the owner sleeps here
    work_shared shared;           // the lock's
    work_item* finished_top;      // pushed by any thread, taken whole by the owner (atomic)
};

// Proof that the caller holds the queue's lock: what needs it takes one.
struct work_held {
    work_queue* queue;
};

// Sets the queue up in `queue` and starts `base` helpers at once, with records in `helpers` (`most`
// of them): up to `most` may run while the work waits. Returns how many may run: none where no
// thread can be had (or `most` is zero), and then the queue is given back; where fewer of the base
// can be had, no more than those.
std::size_t work_start(work_queue& queue, const work_hooks& hooks, work_helper* helpers, std::size_t base,
                       std::size_t most);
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

// The helpers that may run now: the base, or the most while the work waits. Any thread, no lock.
inline std::size_t work_helpers_now(const work_queue& queue)
{
    return watch_load(queue.shared.waits) != 0 ? queue.most : queue.base;
}

// Any thread, around work of its own that is not the queue's (the owner's reads, say): `suspect`
// is the thread's own, kept from one call to the next. The owner tells the queue what it saw with
// work_note.
work_clock work_clock_start(bool suspect);
work_pace work_clock_end(const work_clock& clock, bool& suspect);
void work_note(work_queue& queue, work_pace pace);

inline work_state work_state_of(const work_item& item)
{
    return static_cast<work_state>(__atomic_load_n(&item.state, __ATOMIC_ACQUIRE));
}
