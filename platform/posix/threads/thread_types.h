// The records behind threads.h on POSIX: POSIX threads.
#pragma once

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
