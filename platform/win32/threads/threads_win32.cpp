// threads.h over KERNEL32: CreateThread with a small stack, slim reader/writer locks, condition
// variables, and the processors of the process's affinity mask.
#include "threads.h"

namespace {

// Runs on the new thread and reads the caller's own thread_id, so that record must stay in place
// at least until run and argument are read here.
DWORD WINAPI start(LPVOID id)
{
    auto* const self = static_cast<thread_id*>(id);
    self->run(self->argument);
    return 0;
}

} // namespace

void lock_init(thread_lock& lock)
{
    InitializeSRWLock(&lock.lock);
}

// A slim lock owns nothing that needs freeing.
void lock_destroy(thread_lock&) {}

void lock_take(thread_lock& lock)
{
    AcquireSRWLockExclusive(&lock.lock);
}

void lock_give(thread_lock& lock)
{
    ReleaseSRWLockExclusive(&lock.lock);
}

// Never waits; true means the caller now holds the lock and owes a lock_give.
bool lock_try(thread_lock& lock)
{
    return TryAcquireSRWLockExclusive(&lock.lock) != 0;
}

void signal_init(thread_signal& signal)
{
    InitializeConditionVariable(&signal.condition);
}

void signal_destroy(thread_signal&) {}

// The caller holds the lock exclusively: it is released during the sleep and held again on return.
// Wakes can be spurious, so the caller rechecks its condition in a loop.
void signal_wait(thread_signal& signal, thread_lock& lock)
{
    (void)SleepConditionVariableSRW(&signal.condition, &lock.lock, INFINITE, 0);
}

void signal_one(thread_signal& signal)
{
    WakeConditionVariable(&signal.condition);
}

bool thread_start(thread_id& id, void (*run)(void*), void* argument)
{
    // Stored before CreateThread, since the new thread may read them before that call returns.
    id.run = run;
    id.argument = argument;
    // The size is what is reserved for the stack, not what is committed at once.
    id.handle = CreateThread(nullptr, thread_stack_bytes, start, &id, STACK_SIZE_PARAM_IS_A_RESERVATION,
                             nullptr);
    return id.handle != nullptr;
}

// Closes the handle after the wait, so a started thread is joined only once.
void thread_join(thread_id& id)
{
    (void)WaitForSingleObject(id.handle, INFINITE);
    (void)CloseHandle(id.handle);
}

std::size_t processors_available()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    // Windows reports zero masks for a process with threads in several processor groups; that
    // counts as one.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) == 0 || process == 0)
        return 1;
    std::size_t count = 0;
    // Each pass clears the lowest set bit: 1011, 1010, 1000, 0 counts three.
    for (; process != 0; process &= process - 1)
        ++count;
    return count;
}

std::uint64_t clock_wall_ns()
{
    LARGE_INTEGER count{};
    LARGE_INTEGER frequency{};
    if (QueryPerformanceCounter(&count) == 0 || QueryPerformanceFrequency(&frequency) == 0 ||
        frequency.QuadPart <= 0)
        return 0;
    const auto ticks = static_cast<std::uint64_t>(count.QuadPart);
    const auto per_second = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds are split off so the multiplication does not overflow: 25,000,000 ticks at
    // 10,000,000 per second give 2,000,000,000 + 500,000,000.
    return ticks / per_second * 1000000000U + ticks % per_second * 1000000000U / per_second;
}

std::uint64_t clock_thread_ns()
{
    FILETIME created{};
    FILETIME ended{};
    FILETIME kernel{};
    FILETIME user{};
    if (GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user) == 0)
        return clock_wall_ns();
    const auto ticks = [](const FILETIME& time) {
        return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    // In units of 100 ns.
    return (ticks(kernel) + ticks(user)) * 100U;
}

bool thread_sleeps(std::uint64_t&)
{
    return false;
}
