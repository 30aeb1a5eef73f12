// threads.h over POSIX threads: small fixed stacks, and the processors this process may run on.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "threads.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

namespace {

// Matches the signature pthread_create wants and passes on to the `run` that thread_start stored.
// It reads the caller's record, not a copy, so the record must stay in place until the thread has
// read it.
void* start(void* id)
{
    auto* const self = static_cast<thread_id*>(id);
    self->run(self->argument);
    return nullptr;
}

} // namespace

// Where the C library has one, a lock that spins a while before it sleeps: it is held briefly, and
// a sleeping waiter costs its holder a wake-up on every give.
void lock_init(thread_lock& lock)
{
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_t kind;
    if (pthread_mutexattr_init(&kind) == 0) {
        // Both steps must succeed. If either fails, the mutex is still uninitialised and the plain
        // initialisation below takes over.
        const bool adaptive = pthread_mutexattr_settype(&kind, PTHREAD_MUTEX_ADAPTIVE_NP) == 0 &&
                              pthread_mutex_init(&lock.mutex, &kind) == 0;
        (void)pthread_mutexattr_destroy(&kind);
        if (adaptive)
            return;
    }
#endif
    (void)pthread_mutex_init(&lock.mutex, nullptr);
}

void lock_destroy(thread_lock& lock)
{
    (void)pthread_mutex_destroy(&lock.mutex);
}

void lock_take(thread_lock& lock)
{
    (void)pthread_mutex_lock(&lock.mutex);
}

void lock_give(thread_lock& lock)
{
    (void)pthread_mutex_unlock(&lock.mutex);
}

bool lock_try(thread_lock& lock)
{
    return pthread_mutex_trylock(&lock.mutex) == 0;
}

void signal_init(thread_signal& signal)
{
    (void)pthread_cond_init(&signal.condition, nullptr);
}

void signal_destroy(thread_signal& signal)
{
    (void)pthread_cond_destroy(&signal.condition);
}

// The caller holds `lock`: it is given up during the sleep and held again on return. A wait can
// end without a signal, so the caller tests its condition again in a loop.
void signal_wait(thread_signal& signal, thread_lock& lock)
{
    (void)pthread_cond_wait(&signal.condition, &lock.mutex);
}

void signal_one(thread_signal& signal)
{
    (void)pthread_cond_signal(&signal.condition);
}

bool thread_start(thread_id& id, void (*run)(void*), void* argument)
{
    // Set before pthread_create, because the new thread may read them before that call returns.
    id.run = run;
    id.argument = argument;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0)
        return false;
    std::size_t stack = thread_stack_bytes;
    // pthread_attr_setstacksize refuses a size below the system's minimum, and then no thread
    // would start.
    if (stack < static_cast<std::size_t>(PTHREAD_STACK_MIN))
        stack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    const bool started = pthread_attr_setstacksize(&attributes, stack) == 0 &&
                         pthread_create(&id.thread, &attributes, start, &id) == 0;
    (void)pthread_attr_destroy(&attributes);
    // When false, `id.thread` names no thread and must not be joined.
    return started;
}

void thread_join(thread_id& id)
{
    (void)pthread_join(id.thread, nullptr);
}

std::size_t processors_available()
{
#ifdef CPU_COUNT
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails where the kernel's processor mask is larger than `set`; the count of online
    // processors, which ignores affinity, then serves.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        return count > 0 ? static_cast<std::size_t>(count) : 1;
    }
#endif
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<std::size_t>(online) : 1;
}

namespace {

std::uint64_t clock_ns(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return 0;
    // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
    // 2000000005.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000U + static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace

std::uint64_t clock_wall_ns()
{
    // Monotonic, so setting the system's date does not disturb differences between two readings.
    return clock_ns(CLOCK_MONOTONIC);
}

std::uint64_t clock_thread_ns()
{
#ifdef CLOCK_THREAD_CPUTIME_ID
    return clock_ns(CLOCK_THREAD_CPUTIME_ID);
#else
    return clock_wall_ns();
#endif
}

bool thread_sleeps(std::uint64_t& count)
{
#ifdef RUSAGE_THREAD
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0)
        return false;
    // Voluntary context switches of the calling thread so far, a running total: callers compare
    // two readings.
    count = static_cast<std::uint64_t>(usage.ru_nvcsw);
    return true;
#else
    (void)count;
    return false;
#endif
}
