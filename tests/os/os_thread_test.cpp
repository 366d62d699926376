#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "qlib/os/os_thread.h"

// Locks and pools know their owner by its id: threads alive together never share one, and a
// thread's id stays what it was.
TEST(os_thread, ids_are_never_0_stay_and_differ_between_live_threads) {
  const int THREADS = 8;
  std::vector<uint32_t> ids(THREADS);
  std::vector<std::thread> threads;
  for (int i = 0; i < THREADS; ++i) {
    threads.emplace_back([&ids, i] {
      uint32_t first = os_thread_id();
      // Held alive until every thread has one, so that none can take over an id ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ids[i] = first == os_thread_id() ? first : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<uint32_t> sorted = ids;
  sorted.push_back(os_thread_id());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_NE(sorted.front(), 0u);
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// The writer's default threads come from this count: never 0, and never more processors than
// the machine has (a process pinned to fewer counts only those).
TEST(os_thread, the_processor_count_is_at_least_1_and_at_most_the_machines) {
  uint32_t count = os_processor_count();
  EXPECT_GE(count, 1u);
  uint32_t machine = std::thread::hardware_concurrency();
  if (machine > 0) {
    EXPECT_LE(count, machine);
  }
}
