/*
 * Covers the table of dynamic thread-local slots: each thread sees its own values, while slot
 * numbers are shared and reused. Running out of slots or breaking the zero rule ends the process,
 * so those cases run in child processes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qlib/os/thread_slots.h"

TEST(thread_slots, values_belong_to_each_thread) {
  int slot = tls_slot_alloc();
  tls_set(slot, 41);
  int seen_by_other = -1;
  std::thread other([&] {
    seen_by_other = tls_get(slot);
    tls_set(slot, 7);
  });
  other.join();
  // A thread that never set the slot reads 0, not the 41 stored by the first thread.
  EXPECT_EQ(seen_by_other, 0);
  EXPECT_EQ(tls_get(slot), 41);
  // Freeing asserts that the calling thread's value is zero, so it is cleared first.
  tls_set(slot, 0);
  tls_slot_free(slot);
}

TEST(thread_slots_death, exhaustion_and_reuse) {
  // Exit code 10 marks a wrong reuse order, keeping it distinct from the expected code 3.
  EXPECT_EXIT(
      {
        tls_slots_clear();
        for (int i = 0; i < MAX_QLIB_THREAD_LOCALS; ++i) tls_slot_alloc();
        tls_slot_free(17);
        if (tls_slot_alloc() != 17) _exit(10);  // the released slot comes back first
        tls_slot_alloc();                       // the 129th with none released
      },
      ::testing::ExitedWithCode(3), "Out of dynamic thread local slots");
}

TEST(thread_slots_death, reused_slot_must_be_zero_for_the_caller) {
  EXPECT_DEATH(
      {
        tls_slots_clear();
        for (int i = 0; i < MAX_QLIB_THREAD_LOCALS; ++i) tls_slot_alloc();
        tls_slot_free(3);
        tls_set(3, 9);
        tls_slot_alloc();
      },
      "Qlib_dynamic_tls_array\\[this_ndx\\] == 0");
}

TEST(thread_slots_death, freeing_out_of_range_or_nonzero) {
  EXPECT_DEATH(tls_slot_free(MAX_QLIB_THREAD_LOCALS), "ndx < MAX_QLIB_THREAD_LOCALS");
  EXPECT_DEATH(
      {
        int slot = tls_slot_alloc();
        tls_set(slot, 1);
        tls_slot_free(slot);
      },
      "Qlib_dynamic_tls_array\\[ndx\\] == 0");
}
