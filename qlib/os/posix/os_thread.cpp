/*
 * Runs threads on pthreads and gives thread ids, sleeping and the processor count. An os_thread
 * carries the function and argument in and the result out, from os_thread_start until
 * os_thread_join frees it.
 */
#include "qlib/os/os_thread.h"

#include <pthread.h>
#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "qlib/os/posix/os_system_services.h"

struct os_thread {
  pthread_t handle;
  os_thread_fn fn;
  void* arg;
  int result;
};

uint32_t os_thread_id() {
  // Cached because the fallback os_thread_number gives a new number on each call.
  static thread_local uint32_t id = os_thread_number();
  return id;
}

static void* thread_entry(void* raw) {
  os_thread* thread = static_cast<os_thread*>(raw);
  thread->result = thread->fn(thread->arg);
  return nullptr;
}

os_thread* os_thread_start(os_thread_fn fn, void* arg) {
  os_thread* thread = new (std::nothrow) os_thread;
  if (!thread) return nullptr;
  thread->fn = fn;
  thread->arg = arg;
  thread->result = 0;
  if (pthread_create(&thread->handle, nullptr, thread_entry, thread) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

// Join once per thread: the result is read after the thread has ended, then the handle is freed.
int os_thread_join(os_thread* thread) {
  pthread_join(thread->handle, nullptr);
  int result = thread->result;
  delete thread;
  return result;
}

void os_sleep_ms(uint32_t milliseconds) {
  struct timespec wait = {static_cast<time_t>(milliseconds / 1000),
                          static_cast<long>(milliseconds % 1000) * 1000000L};
  // An interrupted nanosleep writes the time left into wait, so the next turn sleeps only the
  // remainder.
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

uint32_t os_processor_count() {
  uint32_t count = os_usable_processors();
  return count > 0 ? count : 1;
}
