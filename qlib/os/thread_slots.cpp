#include "qlib/os/thread_slots.h"

#include <atomic>
#include <cstdint>

#include "qlib/os/cs_wrapper.h"
#include "qlib/util/qerror.h"

static const char SLOTS_MODULE[] = "memory\\dynamic_thread_local_memory";

static thread_local int Qlib_dynamic_tls_array[MAX_QLIB_THREAD_LOCALS];
static int next_new_slot = 0;
static uint8_t free_stack[MAX_QLIB_THREAD_LOCALS];
static int free_count = 0;
static std::atomic<cs_wrapper*> slot_lock{nullptr};

int tls_slot_alloc() {
  cs_scope hold(cs_wrapper_create_once(slot_lock));
  int this_ndx;
  if (next_new_slot < MAX_QLIB_THREAD_LOCALS) {
    this_ndx = next_new_slot++;
  } else {
    if (free_count == 0) {
      QLIB_ASSERT_FAIL(SLOTS_MODULE,
                       "Out of dynamic thread local slots! (bump up MAX_QLIB_THREAD_LOCALS)");
    }
    this_ndx = free_stack[--free_count];
    QLIB_ASSERT(SLOTS_MODULE, Qlib_dynamic_tls_array[this_ndx] == 0);
  }
  QLIB_ASSERT(SLOTS_MODULE, this_ndx < MAX_QLIB_THREAD_LOCALS);
  return this_ndx;
}

void tls_slot_free(int ndx) {
  cs_scope hold(cs_wrapper_create_once(slot_lock));
  QLIB_ASSERT(SLOTS_MODULE, ndx < MAX_QLIB_THREAD_LOCALS);
  QLIB_ASSERT(SLOTS_MODULE, Qlib_dynamic_tls_array[ndx] == 0);
  free_stack[free_count++] = static_cast<uint8_t>(ndx);
}

int tls_get(int index) { return Qlib_dynamic_tls_array[index]; }

void tls_set(int index, int value) { Qlib_dynamic_tls_array[index] = value; }

void tls_slots_clear() {
  cs_scope hold(cs_wrapper_create_once(slot_lock));
  next_new_slot = 0;
  free_count = 0;
}
