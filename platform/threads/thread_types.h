// The records behind threads.h, per system: POSIX threads, or the Win32 calls of KERNEL32 alone
// (slim reader/writer locks and condition variables).
#pragma once

#ifdef _WIN32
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
#else
#include <pthread.h>

struct thread_lock {
    pthread_mutex_t mutex;
};
struct thread_signal {
    pthread_cond_t condition;
};
struct thread_id {
    pthread_t thread;
    void (*run)(void*);
    void* argument;
};
#endif
