// Platform synchronisation objects: recursive mutex (critical section), event, semaphore.
#pragma once

#include <cstdint>

const uint32_t OS_WAIT_INFINITE = 0xFFFFFFFFu;

struct os_mutex;
struct os_event;
struct os_semaphore;

// A recursive mutex: the owning thread may enter again.
os_mutex* os_mutex_create();
void os_mutex_destroy(os_mutex* mutex);
void os_mutex_enter(os_mutex* mutex);
void os_mutex_leave(os_mutex* mutex);

// An unnamed event; an auto-reset event wakes one waiter and clears itself.
os_event* os_event_create(bool manual_reset, bool initially_signalled);
void os_event_destroy(os_event* event);
void os_event_set(os_event* event);
void os_event_reset(os_event* event);
// True when the event was signalled within the time (OS_WAIT_INFINITE waits for ever).
bool os_event_wait(os_event* event, uint32_t milliseconds);

// An unnamed counting semaphore.
os_semaphore* os_semaphore_create(int32_t initial_count, int32_t maximum_count);
void os_semaphore_destroy(os_semaphore* semaphore);
// Adds count; false when that would pass the maximum.
bool os_semaphore_release(os_semaphore* semaphore, int32_t count);
// True when a unit was taken within the time.
bool os_semaphore_wait(os_semaphore* semaphore, uint32_t milliseconds);
