/*
 * Hands out indices into an int array that each thread has for itself. The record of used and
 * freed indices is shared and changes under one lock, while tls_get and tls_set touch just the
 * calling thread's array and take no lock.
 */
#include "qlib/os/thread_slots.h"

#include <atomic>
#include <cstdint>

#include "qlib/base/qerror.h"
#include "qlib/os/cs_wrapper.h"

namespace {

// The slots report as the dynamic thread-local memory they serve.
const char* const MODULE = "memory\\dynamic_thread_local_memory";

// The slots handed out so far and the freed ones to hand out again.
struct thread_slots_state {
  int next_new_slot = 0;
  // A byte holds any index while MAX_QLIB_THREAD_LOCALS is at most 256.
  uint8_t free_stack[MAX_QLIB_THREAD_LOCALS] = {};
  int free_count = 0;
  std::atomic<cs_wrapper*> slot_lock{nullptr};
};
thread_slots_state state;

}  // namespace

static thread_local int Qlib_dynamic_tls_array[MAX_QLIB_THREAD_LOCALS];

int tls_slot_alloc() {
  cs_scope hold(cs_wrapper_create_once(state.slot_lock));
  int this_ndx;
  // Freed slots wait until all 128 new ones are gone; then, after freeing 5 and 9, the next call
  // returns 9.
  if (state.next_new_slot < MAX_QLIB_THREAD_LOCALS) {
    this_ndx = state.next_new_slot++;
  } else {
    if (state.free_count == 0) {
      QLIB_ASSERT_FAIL(MODULE,
                       "Out of dynamic thread local slots! (bump up MAX_QLIB_THREAD_LOCALS)");
    }
    this_ndx = state.free_stack[--state.free_count];
    QLIB_ASSERT(MODULE, Qlib_dynamic_tls_array[this_ndx] == 0);
  }
  QLIB_ASSERT(MODULE, this_ndx < MAX_QLIB_THREAD_LOCALS);
  return this_ndx;
}

void tls_slot_free(int ndx) {
  cs_scope hold(cs_wrapper_create_once(state.slot_lock));
  QLIB_ASSERT(MODULE, ndx < MAX_QLIB_THREAD_LOCALS);
  QLIB_ASSERT(MODULE, Qlib_dynamic_tls_array[ndx] == 0);
  state.free_stack[state.free_count++] = static_cast<uint8_t>(ndx);
}

int tls_get(int index) { return Qlib_dynamic_tls_array[index]; }

void tls_set(int index, int value) { Qlib_dynamic_tls_array[index] = value; }

void tls_slots_clear() {
  cs_scope hold(cs_wrapper_create_once(state.slot_lock));
  // Only the bookkeeping restarts; values in the threads' arrays stay.
  state.next_new_slot = 0;
  state.free_count = 0;
}
