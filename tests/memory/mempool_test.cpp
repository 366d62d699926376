// Fixed pools, split pools and marks.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/memory_test_support.h"
#include "qlib/memory/fixed_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/memory/system_memmgr.h"

namespace {

// Drives pools over a caller's range, over their own bytes and as a CPU and GPU pair, then the
// marks and zeroed allocations built on them. A pool's state is mainly an offset that allocations
// push up and that marks, restores and clears bring back, so the tests compare offsets after a
// sequence of calls. Pools that just count sit on invented addresses; where bytes are written or
// cleared, the memory is real. Where a refused call reports an error, an error_watch stays alive
// to hold off the prompt.
TEST(fixed_mempool, ready_at_construction_over_its_own_bytes) {
  static fixed_mempool<4096> pool("fixed", 64, 0);
  EXPECT_STREQ(pool.get_name(), "fixed");
  EXPECT_EQ(pool.private_get_total(), 4096u);
  EXPECT_EQ(pool.private_get_alignment(), 64u);
  EXPECT_TRUE(pool.private_is_ready());
  // Alignment 0 takes the pool's default, which is 64 here, so the block must land on a multiple
  // of 64.
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(100, 0, nullptr, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 64, 0u);
  EXPECT_TRUE(pool.private_contains(block + 99));
  block[99] = 1;  // the bytes are real memory
  EXPECT_TRUE(pool.private_clear(nullptr, 0));
}

TEST(split_mempool, can_alloc_split_cases) {
  split_mempool split;
  split.init(fake_range(0x10000), 0x100, "cpu", 1, 0);
  mempool gpu(fake_range(0x20000), 0x40, "gpu", 1, 0);
  EXPECT_TRUE(split.private_is_split());
  EXPECT_TRUE(split.private_can_alloc_split(0x80, 0, 1, 1));       // no GPU size: no GPU pool needed
  EXPECT_FALSE(split.private_can_alloc_split(0x80, 1, 1, 1));      // GPU size without a GPU pool
  split.private_attach_gpu_pool(&gpu);
  EXPECT_EQ(split.private_get_gpu_pool(), &gpu);
  EXPECT_TRUE(split.private_can_alloc_split(0x80, 0x40, 1, 1));
  EXPECT_FALSE(split.private_can_alloc_split(0x80, 0x41, 1, 1));   // GPU part too small
  EXPECT_FALSE(split.private_can_alloc_split(0x101, 0, 1, 1));     // CPU part too small
  // The CPU part fits exactly, so it is the GPU part, 0x1000 against 0x40, that refuses: both
  // halves have to fit.
  EXPECT_FALSE(split.private_can_alloc_split(0x100, 0x1000, 1, 1));
}

TEST(split_mempool, clear_touches_the_gpu_pool_only_after_the_cpu_part) {
  error_watch errors;
  split_mempool split;
  split.init(fake_range(0x10000), 0x100, "cpu", 1, 0);
  split.own_gpu_pool().init(fake_range(0x20000), 0x100, "own gpu", 1, 0);
  split.private_attach_gpu_pool(&split.own_gpu_pool());
  split.private_alloc(16, 1, nullptr, 0);
  split.private_get_gpu_pool()->private_alloc(32, 1, nullptr, 0);
  // The lock is put on the split pool alone. Its CPU clear then fails, and the GPU pool, which is
  // not locked, must still show its 32 bytes; clearing it first would leave the pair half cleared.
  split.lock_allocator();
  EXPECT_FALSE(split.private_clear(nullptr, 0));
  EXPECT_EQ(split.own_gpu_pool().get_offset(), 32u);
  split.unlock_allocator();
  EXPECT_TRUE(split.private_clear(nullptr, 0));
  EXPECT_EQ(split.get_offset(), 0u);
  EXPECT_EQ(split.own_gpu_pool().get_offset(), 0u);
  split.private_take_ownership();
  EXPECT_EQ(split.own_gpu_pool().get_owner_thread(), split.get_owner_thread());
}

TEST(mempool_mark, release_restores_offset_and_keeps_peak) {
  mempool pool(fake_range(0x1000), 0x1000, "marked", 1, ALLOCATOR_TRACKING);
  pool.private_alloc(24, 1, nullptr, 0);
  mempool_mark mark;
  {
    stdout_capture quiet;
    // The mark stores offset 24 along with the file and line. The release takes no such arguments,
    // so its RESTORE line names job.cpp and 40 from here.
    mempool_mark_set(&mark, &pool, "job.cpp", 40);
    pool.private_alloc(100, 1, nullptr, 0);
    quiet.stop();
  }
  EXPECT_EQ(mark.cpu_mark, 24u);
  EXPECT_EQ(pool.get_saved_mark(), 24u);
  stdout_capture out;
  mempool_mark_release(&mark);
  EXPECT_EQ(out.stop(), "RESTORE: pool: \"marked\", ADDR: 0x1018, SPACE_FREE: 4072, SPACE_MAX: 4096, FILE: job.cpp, LINE: 40\n");
  EXPECT_EQ(pool.get_offset(), 24u);
  EXPECT_EQ(pool.private_get_peak(), 124u);
  EXPECT_EQ(mark.pool, nullptr);
  mempool_mark_release(&mark);  // a cleared record is left alone
  EXPECT_EQ(pool.get_offset(), 24u);
}

TEST(mempool_mark, split_pool_restores_the_recorded_gpu_pool_too) {
  split_mempool split;
  split.init(fake_range(0x10000), 0x100, "cpu", 1, 0);
  split.own_gpu_pool().init(fake_range(0x20000), 0x100, "gpu", 1, 0);
  split.private_attach_gpu_pool(&split.own_gpu_pool());
  split.own_gpu_pool().private_alloc(8, 1, nullptr, 0);
  {
    // The scope records both offsets, CPU 0 and GPU 8, and puts them back when it is destroyed, so
    // the checks have to come after the closing brace.
    mempool_mark_scope scope(&split, nullptr, 0);
    split.private_alloc(16, 1, nullptr, 0);
    split.own_gpu_pool().private_alloc(16, 1, nullptr, 0);
  }
  EXPECT_EQ(split.get_offset(), 0u);
  EXPECT_EQ(split.own_gpu_pool().get_offset(), 8u);
}

TEST(mempool_mark, a_mark_on_a_manager_records_and_restores_nothing) {
  error_watch errors;
  system_memmgr manager("marked manager", 0);
  mempool_mark mark;
  // Asking a manager for private_mark would raise a report, so the mark has to notice that this is
  // no pool and store 0.
  mempool_mark_set(&mark, &manager, nullptr, 0);
  EXPECT_EQ(mark.pool, &manager);
  EXPECT_EQ(mark.cpu_mark, 0u);
  mempool_mark_release(&mark);
  EXPECT_EQ(errors.count(), 0);  // neither private_mark nor a restore was asked of it
}

}  // namespace

namespace {

TEST(alloc_zeroed, clears_only_what_the_pool_handed_out_before) {
  alignas(16) static uint8_t buffer[256];
  memset(buffer, 0xAA, sizeof buffer);
  mempool pool(buffer, sizeof buffer, "zeroed", 1, 0);
  // A range of unknown contents is cleared in full.
  uint8_t* first = static_cast<uint8_t*>(pool.alloc_zeroed(32, 1, nullptr, 0));
  for (int i = 0; i < 32; ++i) ASSERT_EQ(first[i], 0);
  EXPECT_EQ(buffer[32], 0xAA);
  // Declared zero from here on: fresh bytes are not written (the 0xAA stays visible).
  pool.set_range_zeroed();
  uint8_t* fresh = static_cast<uint8_t*>(pool.alloc_zeroed(32, 1, nullptr, 0));
  EXPECT_EQ(fresh[0], 0xAA);
  // Handed out, written and given back: the next zeroed block is really cleared.
  pool.private_restore_to_mark(32, nullptr, 0);
  // This block covers offsets 32 to 80, while offsets up to 64 were handed out before. Its first
  // 32 bytes are cleared and the last 16 are taken as zero, as declared, so again[40], at offset
  // 72, keeps its 0xAA.
  uint8_t* again = static_cast<uint8_t*>(pool.alloc_zeroed(48, 1, nullptr, 0));
  EXPECT_EQ(again, fresh);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(again[i], 0) << i;
  EXPECT_EQ(again[40], 0xAA);  // beyond what was ever handed out
  // An extension counts as handed out as well.
  pool.private_extend_alloc(again, 100, 0, nullptr, 0);
  pool.private_restore_to_mark(32, nullptr, 0);
  uint8_t* after_extend = static_cast<uint8_t*>(pool.alloc_zeroed(100, 1, nullptr, 0));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(after_extend[i], 0) << i;
}

TEST(alloc_zeroed, managers_clear_the_whole_block) {
  system_memmgr manager("zeroed manager", 0);
  // Filling a block with 0xCC and freeing it gives a later round the chance to get used memory
  // back, which must come out zero again.
  for (int round = 0; round < 4; ++round) {
    uint8_t* block = static_cast<uint8_t*>(allocator_alloc_zeroed(&manager, 1000, 16, nullptr, 0));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(block[i], 0);
    memset(block, 0xCC, 1000);
    manager.private_free(block, nullptr, 0);
  }
  mempool pool(fake_range(0x1000), 16, "tiny", 1, 0);
  error_watch errors;
  EXPECT_EQ(allocator_alloc_zeroed(&pool, 32, 1, nullptr, 0), nullptr);
}

}  // namespace
