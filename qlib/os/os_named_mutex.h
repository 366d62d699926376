// A mutex shared by every process of the machine that opens the same name.
#pragma once

#include <cstdint>

struct os_named_mutex;

// Opens (creating when needed) the mutex called name; null when it cannot be made.
// Each handle owns the mutex on its own: two handles of one process exclude each other.
os_named_mutex* os_named_mutex_open(const char* name);

// Takes the mutex, waiting at most milliseconds (OS_WAIT_INFINITE from os_sync.h waits for
// ever); true when the handle owns it.
bool os_named_mutex_wait(os_named_mutex* mutex, uint32_t milliseconds);

// Gives up ownership taken by os_named_mutex_wait.
void os_named_mutex_release(os_named_mutex* mutex);

// Closes the handle, releasing the mutex if this handle owns it; null is ignored.
void os_named_mutex_close(os_named_mutex* mutex);
