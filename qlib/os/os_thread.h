// Threads: ids, starting one and waiting for its exit code, sleeping, the processors to run on.
#pragma once

#include <cstdint>

struct os_thread;
typedef int (*os_thread_fn)(void* arg);

// The calling thread's id: never 0, and no other live thread of the process has it.
uint32_t os_thread_id();

// Starts a thread running fn(arg); null when it cannot be started.
os_thread* os_thread_start(os_thread_fn fn, void* arg);

// Waits for the thread to end, frees it and returns fn's result.
int os_thread_join(os_thread* thread);

void os_sleep_ms(uint32_t milliseconds);

// The processors the process may run on (its affinity where the system keeps one); at least 1.
uint32_t os_processor_count();
