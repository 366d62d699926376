/*
 * Wraps an OS mutex for the lifetime of an object, and lets threads share a lazily made lock
 * through an atomic slot, with no other lock guarding its creation.
 */
#include "qlib/os/cs_wrapper.h"

#include <new>

#include "qlib/os/os_sync.h"

cs_wrapper::cs_wrapper(q_allocator* allocator) : mutex_(os_mutex_create()), allocator_(allocator) {}

cs_wrapper::~cs_wrapper() { os_mutex_destroy(mutex_); }

void cs_wrapper::enter() { os_mutex_enter(mutex_); }

void cs_wrapper::leave() { os_mutex_leave(mutex_); }

cs_wrapper* cs_wrapper_create_once(std::atomic<cs_wrapper*>& slot) {
  cs_wrapper* existing = slot.load(std::memory_order_acquire);
  if (existing) return existing;
  cs_wrapper* made = new (std::nothrow) cs_wrapper();
  if (!made) return slot.load(std::memory_order_acquire);
  // On failure the exchange loads the winner's pointer into existing.
  if (!slot.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) {
    delete made;  // another thread won the race; keep its lock
    return existing;
  }
  return made;
}
