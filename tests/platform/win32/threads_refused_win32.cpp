// threads.h for a test build of treelist in which no thread can be started: the process has
// processors enough for helpers, so the walk asks for them, and every start is refused. Nothing
// but the walk's own thread ever runs, so the locks and signals have nothing to keep apart or wake.
#include "threads.h"

void lock_init(thread_lock&) {}
void lock_destroy(thread_lock&) {}
void lock_take(thread_lock&) {}
void lock_give(thread_lock&) {}
bool lock_try(thread_lock&)
{
    return true;
}

void signal_init(thread_signal&) {}
void signal_destroy(thread_signal&) {}
void signal_wait(thread_signal&, thread_lock&) {}
void signal_one(thread_signal&) {}

bool thread_start(thread_id&, void (*)(void*), void*)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
}

void thread_join(thread_id&) {}

std::size_t processors_available()
{
    return 8;
}

// No clock is needed where no helper runs: every read is quick, and none is seen to wait.
std::uint64_t clock_wall_ns()
{
    return 0;
}

std::uint64_t clock_thread_ns()
{
    return 0;
}

bool thread_sleeps(std::uint64_t&)
{
    return false;
}
