// The helpers' work queue on its own, with items that only count what is done to them: each queued
// item runs once, each part of a run is completed once and the item finishes after the last, work
// queued after the helpers have gone to sleep is taken (no wake-up lost), the owner's own runs and
// take-backs, a stop with work still queued, and the helpers past the base: they run while the
// work waits (its runs sleep), and not while it runs (its runs take the processor).
#include "work_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t most_parts = 16;
constexpr std::size_t part_slots = 64;

// An item and what happened to it.
struct counted {
    work_item item{}; // first: the hooks find the record from it
    std::size_t parts = 0;
    std::chrono::microseconds run_time{0};
    std::chrono::microseconds spin_time{0}; // on the processor, after the sleep
    std::atomic<int> runs{0};
    std::atomic<int> completions[part_slots] = {};
    std::atomic<int> finished_early{0}; // a part completed after the item was seen finished
    std::atomic<bool> release{true};    // the run waits until this is set
    std::size_t gated_parts = 0;        // parts below this wait until parts_released is set
    std::atomic<bool> parts_released{true};
    std::atomic<int> gated_entered{0};
};

counted& counted_of(work_item& item)
{
    return *reinterpret_cast<counted*>(&item);
}

// The runs at once, now and at the most.
std::atomic<int> in_flight{0};
std::atomic<int> most_in_flight{0};

std::size_t run(void*, work_item& item, std::size_t)
{
    counted& c = counted_of(item);
    c.runs.fetch_add(1);
    const int now = in_flight.fetch_add(1) + 1;
    for (int most = most_in_flight.load(); now > most && !most_in_flight.compare_exchange_weak(most, now);) {
    }
    while (!c.release.load())
        std::this_thread::yield();
    if (c.run_time.count() != 0)
        std::this_thread::sleep_for(c.run_time);
    const auto spun = std::chrono::steady_clock::now() + c.spin_time;
    while (std::chrono::steady_clock::now() < spun) {
    }
    in_flight.fetch_sub(1);
    return c.parts;
}

void complete(void*, work_item& item, std::size_t part, std::size_t)
{
    counted& c = counted_of(item);
    if (work_state_of(item) == work_state::finished)
        c.finished_early.fetch_add(1);
    c.completions[part].fetch_add(1);
    if (part < c.gated_parts) {
        c.gated_entered.fetch_add(1);
        while (!c.parts_released.load())
            std::this_thread::yield();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
}

struct queue_fixture {
    work_queue queue{};
    std::vector<work_helper> helpers;
    std::size_t started = 0;

    explicit queue_fixture(std::size_t base, std::size_t most = 0) : helpers(most > base ? most : base)
    {
        started = work_start(queue, work_hooks{nullptr, run, complete}, helpers.data(), base, helpers.size());
    }
    ~queue_fixture() { work_stop(queue); }
    queue_fixture(const queue_fixture&) = delete;
    queue_fixture& operator=(const queue_fixture&) = delete;

    // Collects until `count` items are seen finished (or a long while passes); returns how many.
    std::size_t collect(std::size_t count, std::vector<int>& seen, const std::vector<counted>& items)
    {
        std::size_t total = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (total < count && std::chrono::steady_clock::now() < deadline) {
            for (work_item* item = work_collect(queue); item != nullptr; item = item->finished_next) {
                ++seen[static_cast<std::size_t>(&counted_of(*item) - items.data())];
                ++total;
            }
            std::this_thread::yield();
        }
        return total;
    }
};

void push_all(work_queue& queue, std::vector<counted>& items)
{
    std::vector<work_item*> pointers;
    for (counted& c : items)
        pointers.push_back(&c.item);
    work_push(queue, pointers.data(), pointers.size());
}

// Many items, some with parts, on several helpers: each runs once and is collected once, each
// part is completed once, none after its item finished.
TEST(WorkQueue, EachItemRunsOnceAndEachPartIsCompletedOnce)
{
    for (const std::size_t helpers : {1u, 3u, 8u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers");
        queue_fixture q(helpers);
        ASSERT_EQ(q.started, helpers);
        std::vector<counted> items(600);
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i].parts = i % 5 == 0 ? i % most_parts : 0;
        push_all(q.queue, items);
        std::vector<int> seen(items.size());
        EXPECT_EQ(q.collect(items.size(), seen, items), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) {
            SCOPED_TRACE("item " + std::to_string(i));
            EXPECT_EQ(items[i].runs.load(), 1);
            EXPECT_EQ(seen[i], 1);
            EXPECT_EQ(work_state_of(items[i].item), work_state::finished);
            EXPECT_TRUE(items[i].item.ok);
            EXPECT_EQ(items[i].finished_early.load(), 0);
            for (std::size_t part = 0; part < most_parts; ++part)
                EXPECT_EQ(items[i].completions[part].load(), part < items[i].parts ? 1 : 0)
                    << "part " << part;
        }
    }
}

// The owner runs an item itself: the helpers share its parts, and it returns only once every part
// is complete. A queued item taken back never runs; one claimed runs on the owner's thread.
TEST(WorkQueue, TheOwnerRunsTakesBackAndClaimsItems)
{
    queue_fixture q(4);
    ASSERT_EQ(q.started, 4u);
    for (int round = 0; round < 50; ++round) {
        counted own;
        own.parts = most_parts;
        work_run(q.queue, own.item);
        EXPECT_EQ(work_state_of(own.item), work_state::finished);
        EXPECT_EQ(own.runs.load(), 1);
        for (std::size_t part = 0; part < most_parts; ++part)
            EXPECT_EQ(own.completions[part].load(), 1) << "part " << part;

        // Items whose runs wait until they are released.
        std::vector<counted> items(6);
        for (counted& c : items)
            c.release = false;
        push_all(q.queue, items);
        // Four helpers hold the first four items; the last two stay queued behind them.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (items[0].runs.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_TRUE(work_cancel(q.queue, items[4].item));
        EXPECT_EQ(work_state_of(items[4].item), work_state::idle);
        EXPECT_TRUE(work_claim(q.queue, items[5].item));
        EXPECT_FALSE(work_cancel(q.queue, items[0].item));
        for (counted& c : items)
            c.release = true;
        work_run(q.queue, items[5].item);
        for (std::size_t i = 0; i < 4; ++i)
            work_await(q.queue, items[i].item);
        for (std::size_t i = 0; i < items.size(); ++i)
            EXPECT_EQ(items[i].runs.load(), i == 4 ? 0 : 1) << "item " << i;
        // The records may go once collected: the owner's and the five that ran.
        std::size_t collected = 0;
        const auto collect_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (collected < 6 && std::chrono::steady_clock::now() < collect_deadline)
            for (work_item* item = work_collect(q.queue); item != nullptr; item = item->finished_next)
                ++collected;
        ASSERT_EQ(collected, 6u);
    }
}

// Work queued one item at a time, each after the helpers have had time to go to sleep: every
// item is taken, so every push woke a helper that was needed.
TEST(WorkQueue, NoWakeUpIsLost)
{
    for (const std::size_t helpers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers");
        queue_fixture q(helpers);
        ASSERT_EQ(q.started, helpers);
        for (int round = 0; round < 300; ++round) {
            std::vector<counted> items(static_cast<std::size_t>(1 + round % 3));
            push_all(q.queue, items);
            std::vector<int> seen(items.size());
            ASSERT_EQ(q.collect(items.size(), seen, items), items.size()) << "round " << round;
            std::this_thread::sleep_for(std::chrono::milliseconds(round % 2 == 0 ? 1 : 0));
        }
    }
}

// A stop with work still queued: it returns once the items being run are done; each item ran
// once or is still queued, never run.
TEST(WorkQueue, StopsWithWorkQueued)
{
    for (const std::size_t helpers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(helpers) + " helpers");
        std::vector<counted> items(200);
        for (counted& c : items)
            c.run_time = std::chrono::milliseconds(2);
        {
            // And with helpers past the base, started as the runs are seen to wait.
            queue_fixture q(helpers, helpers * 4);
            ASSERT_EQ(q.started, helpers * 4);
            push_all(q.queue, items);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::size_t ran = 0;
        for (const counted& c : items) {
            const work_state state = work_state_of(c.item);
            EXPECT_TRUE(state == work_state::finished || state == work_state::queued);
            EXPECT_EQ(c.runs.load(), state == work_state::finished ? 1 : 0);
            ran += state == work_state::finished ? 1 : 0;
        }
        EXPECT_GT(ran, 0u);
        EXPECT_LT(ran, items.size());
    }
}

// Helpers past the base while the work waits: where no base helper runs, nothing runs until the
// owner reports work that waited; then the items, whose runs sleep, run many at once, each once;
// and the stop ends the helpers asleep past the base.
TEST(WorkQueue, HelpersPastTheBaseRunWhileTheWorkWaits)
{
    std::uint64_t sleeps = 0;
    if (!thread_sleeps(sleeps))
        GTEST_SKIP() << "this system does not count a thread's sleeps: no work is seen to wait";
    for (const std::size_t base : {0u, 1u}) {
        SCOPED_TRACE(std::to_string(base) + " base helpers");
        queue_fixture q(base, 8);
        ASSERT_EQ(q.started, 8u);
        std::vector<counted> items(64);
        for (counted& c : items)
            c.run_time = std::chrono::milliseconds(3);
        most_in_flight = 0;
        push_all(q.queue, items);
        std::vector<int> seen(items.size());
        if (base == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(items[0].runs.load(), 0);
            EXPECT_EQ(work_helpers_now(q.queue), 0u);
            work_note(q.queue, work_pace::waited);
        }
        EXPECT_EQ(q.collect(items.size(), seen, items), items.size());
        EXPECT_EQ(work_helpers_now(q.queue), 8u);
        EXPECT_GT(most_in_flight.load(), 2);
        EXPECT_LE(most_in_flight.load(), 8);
        for (std::size_t i = 0; i < items.size(); ++i) {
            EXPECT_EQ(items[i].runs.load(), 1) << "item " << i;
            EXPECT_EQ(seen[i], 1) << "item " << i;
        }
        // Out of work, they sleep; the fixture's stop must end them all.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Work whose runs take the processor (no sleep) keeps to the base: one helper, one run at once.
TEST(WorkQueue, HelpersPastTheBaseDoNotRunWhileTheWorkRuns)
{
    queue_fixture q(1, 8);
    ASSERT_EQ(q.started, 8u);
    std::vector<counted> items(64);
    for (counted& c : items)
        c.spin_time = std::chrono::microseconds(300);
    most_in_flight = 0;
    push_all(q.queue, items);
    std::vector<int> seen(items.size());
    EXPECT_EQ(q.collect(items.size(), seen, items), items.size());
    EXPECT_EQ(most_in_flight.load(), 1);
    EXPECT_EQ(work_helpers_now(q.queue), 1u);
}

// With no base helper, the helpers past the base stop taking parts once the work no longer waits:
// the owner waiting on the item must then complete the rest itself. Here it starts waiting while
// four helpers hold parts (so none is free for it to take), its own quick parts end the waiting
// on the way, and the parts become free again only after it has gone to sleep.
TEST(WorkQueue, TheOwnerCompletesWhatNoHelperTakesOnceTheWorkStopsWaiting)
{
    std::uint64_t sleeps = 0;
    if (!thread_sleeps(sleeps))
        GTEST_SKIP() << "this system does not count a thread's sleeps: no work is seen to wait";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        counted item; // outlives the helpers
        queue_fixture q(0, 4);
        ASSERT_EQ(q.started, 4u);
        item.parts = 48;
        item.gated_parts = 4;
        item.parts_released = false;
        item.run_time = std::chrono::milliseconds(3);
        work_note(q.queue, work_pace::waited);
        work_item* pointer = &item.item;
        work_push(q.queue, &pointer, 1);
        // The run waited (it slept), and its first four parts are held by the four helpers.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (item.gated_entered.load() < 4 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(item.gated_entered.load(), 4);
        std::atomic<bool> awaited{false};
        std::thread owner([&] {
            work_await(q.queue, item.item);
            awaited = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        item.parts_released = true;
        const auto await_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!awaited.load() && std::chrono::steady_clock::now() < await_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!awaited.load()) {
            // Every thread asleep for good: nothing can end the test but its end.
            ADD_FAILURE() << "the owner still waits on an item no thread completes";
            std::fflush(stdout);
            std::_Exit(1);
        }
        owner.join();
        EXPECT_EQ(work_state_of(item.item), work_state::finished);
        for (std::size_t part = 0; part < item.parts; ++part)
            EXPECT_EQ(item.completions[part].load(), 1) << "part " << part;
        // The record may go once collected: the thread that finished it may be on it until then.
        while (work_collect(q.queue) == nullptr)
            std::this_thread::yield();
    }
}

} // namespace
