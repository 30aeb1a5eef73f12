// The thread calls of the walk's read ahead: helper threads with small fixed stacks, one lock and
// the signals that wake a waiting thread, and the number of processors the process may use. Each
// system implements it (threads_posix.cpp, threads_win32.cpp) over the records of thread_types.h;
// the records live wherever the caller puts them (the walk's storage), never on the heap.
#pragma once

#include "thread_types.h"

#include <cstddef>
#include <cstdint>

// A helper's stack, fixed: helpers keep their buffers elsewhere. The sanitizers' run-times need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t thread_stack_bytes = std::size_t{1} << 20;
#else
constexpr std::size_t thread_stack_bytes = 65536;
#endif
#else
constexpr std::size_t thread_stack_bytes = 65536;
#endif

void lock_init(thread_lock& lock);
void lock_destroy(thread_lock& lock);
void lock_take(thread_lock& lock);
void lock_give(thread_lock& lock);
// Takes `lock` where it is free now. False: it is held; nothing waits.
bool lock_try(thread_lock& lock);

void signal_init(thread_signal& signal);
void signal_destroy(thread_signal& signal);
// Gives `lock` up, waits until woken (or spuriously), and takes it again.
void signal_wait(thread_signal& signal, thread_lock& lock);
// Wakes one thread waiting on `signal`, if any.
void signal_one(thread_signal& signal);

// A count that threads change with the lock held and others may watch without it, waiting a moment
// for it to change before they sleep (a sleeper costs whoever wakes it a system call).
inline std::size_t watch_load(const std::size_t& count)
{
    return __atomic_load_n(&count, __ATOMIC_ACQUIRE);
}
inline void watch_store(std::size_t& count, std::size_t value)
{
    __atomic_store_n(&count, value, __ATOMIC_RELEASE);
}
inline void watch_raise(std::size_t& count)
{
    watch_store(count, count + 1);
}
// One turn of a wait by watching: tells the processor this thread spins.
inline void spin_pause()
{
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Starts `run(argument)` on a new thread; `id` must stay where it is until thread_join. False: no
// thread could be had.
bool thread_start(thread_id& id, void (*run)(void*), void* argument);
void thread_join(thread_id& id);

// Nanoseconds on a clock that only goes forward (from any start), and of processor time the calling
// thread has taken: a call whose first grows much more than its second waited (on storage, say)
// rather than ran. Where the system gives no thread's processor time, the second is the first.
std::uint64_t clock_wall_ns();
std::uint64_t clock_thread_ns();
// The times the calling thread has slept in a call so far (given its processor up to wait for
// something, not taken off it for another thread), in `count`. False where the system does not
// count them: then time off the processor cannot be told from time waiting for one, and the work
// queue takes no work to wait.
bool thread_sleeps(std::uint64_t& count);

// The processors this process may run on (its affinity), at least one.
std::size_t processors_available();
