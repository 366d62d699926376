#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "qlib/os/os_thread.h"
#include "qlib/os/rwlock.h"

namespace {

// Runs the body on a thread of its own and ends the test program with a failure when it has
// not finished in time: a lock that waits where it must not would otherwise hang the run
// instead of failing it.
void finishes_in_time(const char* what, const std::function<void()>& body) {
  const std::chrono::seconds LIMIT(60);
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread runner([&] {
    body();
    done.set_value();
  });
  if (finished.wait_for(LIMIT) != std::future_status::ready) {
    fprintf(stderr, "%s: still waiting after %d s\n", what, static_cast<int>(LIMIT.count()));
    fflush(stderr);
    std::_Exit(1);
  }
  runner.join();
}

}  // namespace

TEST(rwlock_mt, recursive_write_by_one_thread_does_not_wait) {
  finishes_in_time("a recursive write lock", [] {
    rwlock_mt lock;
    lock.write_lock();
    lock.write_lock();
    lock.write_unlock();
    lock.write_unlock();
    // Released: another thread can take it now.
    std::thread other([&] {
      lock.write_lock();
      lock.write_unlock();
    });
    other.join();
  });
}

TEST(rwlock_mt, writer_waits_for_every_reader) {
  rwlock_mt lock;
  std::atomic<int> readers_left{2};
  std::atomic<bool> writer_in{false};
  std::atomic<int> holding{0};
  std::atomic<bool> release{false};
  auto reader = [&] {
    lock.read_lock();
    ++holding;
    while (!release) os_sleep_ms(1);
    // Dropped before the unlock, so a writer let in by the last unlock reads 0.
    --readers_left;
    lock.read_unlock();
  };
  std::thread r1(reader), r2(reader);
  while (holding < 2) os_sleep_ms(1);
  // Both readers hold the lock by now; started earlier, the writer could enter first and read 2.
  std::thread writer([&] {
    lock.write_lock();
    EXPECT_EQ(readers_left.load(), 0);
    writer_in = true;
    lock.write_unlock();
  });
  os_sleep_ms(50);
  EXPECT_FALSE(writer_in.load());
  release = true;
  r1.join();
  r2.join();
  writer.join();
  EXPECT_TRUE(writer_in.load());
}

TEST(rwlock_mt_death, read_lock_cannot_be_upgraded) {
  EXPECT_DEATH(
      {
        rwlock_mt lock;
        lock.read_lock();
        lock.write_lock();
      },
      "Assertion Failed! \\(count.rw.read_lock_count == 0\\)\nFile: os.cs_wrapper - Line:");
}

TEST(rwlock_st_death, second_thread_fails_even_after_unlock) {
  // Having locked once ties the object to that thread, and the unlock does not lift the tie.
  EXPECT_DEATH(
      {
        rwlock_st lock;
        lock.write_lock();
        lock.write_unlock();
        std::thread other([&] { lock.read_lock(); });
        other.join();
      },
      "Concurrency bug, another thread using this object pool.");
}

TEST(rwlock_cs, both_kinds_enter_one_section) {
  finishes_in_time("a write lock inside a read lock of one section", [] {
    rwlock_cs lock;
    lock.read_lock();
    lock.write_lock();  // recursive critical section
    lock.write_unlock();
    lock.read_unlock();
  });
}
