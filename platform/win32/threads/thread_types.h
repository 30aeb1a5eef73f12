// The records behind threads.h on Windows: KERNEL32's slim reader/writer locks and condition
// variables, and a thread's handle.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

struct thread_lock {
    SRWLOCK lock;
};
struct thread_signal {
    CONDITION_VARIABLE condition;
};
struct thread_id {
    HANDLE handle;
    void (*run)(void*);
    void* argument;
};
