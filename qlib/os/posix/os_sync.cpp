/*
 * Builds mutexes, events and semaphores on the C++ standard library. An event or semaphore keeps
 * its state under its own mutex; os_event_set and os_semaphore_release change the state and
 * notify, and the waits go through wait_until_ready, which tests the state again after each
 * wake-up. Creation gives null when memory runs out, and entering, setting, releasing or waiting
 * uses the pointer unchecked.
 */
#include "qlib/os/os_sync.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

// Recursive: the owning thread may enter again, and must leave as many times as it entered.
struct os_mutex {
  std::recursive_mutex mutex;
};

struct os_event {
  std::mutex mutex;
  std::condition_variable changed;
  bool manual_reset;
  bool signalled;
};

struct os_semaphore {
  std::mutex mutex;
  std::condition_variable changed;
  int32_t count;
  int32_t maximum;
};

os_mutex* os_mutex_create() { return new (std::nothrow) os_mutex; }
void os_mutex_destroy(os_mutex* mutex) { delete mutex; }
void os_mutex_enter(os_mutex* mutex) { mutex->mutex.lock(); }
void os_mutex_leave(os_mutex* mutex) { mutex->mutex.unlock(); }

os_event* os_event_create(bool manual_reset, bool initially_signalled) {
  os_event* event = new (std::nothrow) os_event;
  if (event) {
    event->manual_reset = manual_reset;
    event->signalled = initially_signalled;
  }
  return event;
}

void os_event_destroy(os_event* event) { delete event; }

void os_event_set(os_event* event) {
  std::lock_guard<std::mutex> hold(event->mutex);
  event->signalled = true;
  // A manual-reset event stays signalled for every waiter until os_event_reset; otherwise one
  // waiter uses the signal up, so waking one is enough.
  if (event->manual_reset) {
    event->changed.notify_all();
  } else {
    event->changed.notify_one();
  }
}

void os_event_reset(os_event* event) {
  std::lock_guard<std::mutex> hold(event->mutex);
  event->signalled = false;
}

// Waits on cv until ready() holds or the time runs out; true when ready.
template <typename Ready>
static bool wait_until_ready(std::unique_lock<std::mutex>& hold, std::condition_variable& cv,
                             uint32_t milliseconds, Ready ready) {
  if (milliseconds == OS_WAIT_INFINITE) {
    cv.wait(hold, ready);
    return true;
  }
  // The state is tested before sleeping, so 0 milliseconds polls without waiting.
  return cv.wait_for(hold, std::chrono::milliseconds(milliseconds), ready);
}

bool os_event_wait(os_event* event, uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(event->mutex);
  if (!wait_until_ready(hold, event->changed, milliseconds, [event] { return event->signalled; }))
    return false;
  // Cleared while the mutex is still held, so two waiters cannot both take one signal. Sets made
  // before a wait do not add up: two let one waiter through.
  if (!event->manual_reset) event->signalled = false;
  return true;
}

os_semaphore* os_semaphore_create(int32_t initial_count, int32_t maximum_count) {
  if (maximum_count <= 0 || initial_count < 0 || initial_count > maximum_count) return nullptr;
  os_semaphore* sem = new (std::nothrow) os_semaphore;
  if (sem) {
    sem->count = initial_count;
    sem->maximum = maximum_count;
  }
  return sem;
}

void os_semaphore_destroy(os_semaphore* semaphore) { delete semaphore; }

bool os_semaphore_release(os_semaphore* semaphore, int32_t count) {
  std::lock_guard<std::mutex> hold(semaphore->mutex);
  // Compared with the room left, as adding first could overflow. With 3 of 5 units present,
  // releasing 3 fails and adds none, while releasing 2 fills it.
  if (count <= 0 || count > semaphore->maximum - semaphore->count) return false;
  semaphore->count += count;
  // One unit can be taken by one waiter only: waking them all would send every other one
  // back to sleep, at the cost of a wake-up and a switch each.
  if (count == 1) {
    semaphore->changed.notify_one();
  } else {
    semaphore->changed.notify_all();
  }
  return true;
}

bool os_semaphore_wait(os_semaphore* semaphore, uint32_t milliseconds) {
  std::unique_lock<std::mutex> hold(semaphore->mutex);
  if (!wait_until_ready(hold, semaphore->changed, milliseconds,
                        [semaphore] { return semaphore->count > 0; }))
    return false;
  --semaphore->count;
  return true;
}
