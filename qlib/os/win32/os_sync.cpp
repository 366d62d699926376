/*
 * Wraps critical sections, events and semaphores in small heap records that the caller owns from
 * create to destroy. The create functions return null when the record or the system object cannot
 * be made, and the destroy functions accept null. Enter, leave, set, reset, release and the waits
 * use the pointer unchecked, so a failed create must be caught before them.
 */
#include "qlib/os/os_sync.h"

#include <windows.h>

#include <new>

struct os_mutex {
  CRITICAL_SECTION section;
};

struct os_event {
  HANDLE handle;
};

struct os_semaphore {
  HANDLE handle;
};

os_mutex* os_mutex_create() {
  os_mutex* mutex = new (std::nothrow) os_mutex;
  // The section is set up in place and must not be copied or moved, so the record stays at one
  // address until it is destroyed.
  if (mutex) InitializeCriticalSection(&mutex->section);
  return mutex;
}

void os_mutex_destroy(os_mutex* mutex) {
  if (!mutex) return;
  DeleteCriticalSection(&mutex->section);
  delete mutex;
}

// The holding thread may enter again without blocking, but must leave once for each enter.
void os_mutex_enter(os_mutex* mutex) { EnterCriticalSection(&mutex->section); }
void os_mutex_leave(os_mutex* mutex) { LeaveCriticalSection(&mutex->section); }

static DWORD wait_time(uint32_t milliseconds) {
  return milliseconds == OS_WAIT_INFINITE ? INFINITE : milliseconds;
}

os_event* os_event_create(bool manual_reset, bool initially_signalled) {
  HANDLE handle = CreateEventA(nullptr, manual_reset, initially_signalled, nullptr);
  if (!handle) return nullptr;
  os_event* event = new (std::nothrow) os_event;
  if (!event) {
    CloseHandle(handle);
    return nullptr;
  }
  event->handle = handle;
  return event;
}

void os_event_destroy(os_event* event) {
  if (!event) return;
  CloseHandle(event->handle);
  delete event;
}

void os_event_set(os_event* event) { SetEvent(event->handle); }
void os_event_reset(os_event* event) { ResetEvent(event->handle); }

bool os_event_wait(os_event* event, uint32_t milliseconds) {
  // A timeout and a failed wait both give false. On an event without manual reset, a successful
  // wait also clears the signal, so one set lets one waiter through.
  return WaitForSingleObject(event->handle, wait_time(milliseconds)) == WAIT_OBJECT_0;
}

os_semaphore* os_semaphore_create(int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) return nullptr;
  HANDLE handle = CreateSemaphoreA(nullptr, initial_count, maximum_count, nullptr);
  if (!handle) return nullptr;
  os_semaphore* semaphore = new (std::nothrow) os_semaphore;
  if (!semaphore) {
    CloseHandle(handle);
    return nullptr;
  }
  semaphore->handle = handle;
  return semaphore;
}

void os_semaphore_destroy(os_semaphore* semaphore) {
  if (!semaphore) return;
  CloseHandle(semaphore->handle);
  delete semaphore;
}

bool os_semaphore_release(os_semaphore* semaphore, int32_t count) {
  if (count <= 0) return false;
  // A release that would pass the maximum fails and adds nothing: with a maximum of 4 and a count
  // of 3, releasing 2 leaves 3.
  return ReleaseSemaphore(semaphore->handle, count, nullptr) != 0;
}

bool os_semaphore_wait(os_semaphore* semaphore, uint32_t milliseconds) {
  return WaitForSingleObject(semaphore->handle, wait_time(milliseconds)) == WAIT_OBJECT_0;
}
