/*
 * Checks events and semaphores mostly through wait(0), which polls: it reports the state at once
 * and, on success, consumes an auto-reset signal or one semaphore count.
 */
#include <gtest/gtest.h>

#include <thread>

#include "qlib/os/semaphore.h"
#include "qlib/os/sync_event.h"

TEST(sync_event, auto_reset_wakes_once) {
  sync_event event(/*manual_reset=*/false, /*initially_signalled=*/false);
  EXPECT_FALSE(event.wait(0));
  event.set();
  EXPECT_TRUE(event.wait(0));
  EXPECT_FALSE(event.wait(0));
}

TEST(sync_event, manual_reset_stays_signalled) {
  sync_event event(/*manual_reset=*/true, /*initially_signalled=*/true);
  EXPECT_TRUE(event.wait(0));
  EXPECT_TRUE(event.wait(0));
  event.reset();
  EXPECT_FALSE(event.wait(10));
}

TEST(sync_event, wakes_a_waiting_thread) {
  sync_event event(/*manual_reset=*/false, /*initially_signalled=*/false);
  // The set may come before or after the wait begins; the signal stays until a wait takes it.
  std::thread setter([&] { event.set(); });
  EXPECT_TRUE(event.wait(OS_WAIT_INFINITE));
  setter.join();
}

TEST(semaphore, counts_up_to_its_maximum) {
  semaphore sem(1, 2);
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
  EXPECT_TRUE(sem.release(2));
  // Count 2 plus 1 would pass the maximum; the refused release adds nothing, as the waits below
  // show.
  EXPECT_FALSE(sem.release(1));
  EXPECT_TRUE(sem.wait(0));
  EXPECT_TRUE(sem.wait(0));
  EXPECT_FALSE(sem.wait(0));
}
