// The heap-backed manager: header word, double-free detection, reallocation, peaks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_test_support.h"
#include "qlib/memory/dynamic_mempool.h"

namespace {

// Equals 4294836224, the figure that also appears as SPACE_FREE and SPACE_MAX in the tracking text
// expected below.
const size_t ADDRESS_SPACE = 0xFFFE0000u;

// Zero has to be accepted as an alignment too. With a request of 10 bytes, the 4-byte header makes
// 14, which rounds up to 16 for each of the four alignments.
TEST(dynamic_mempool, alignment_below_four_behaves_as_four) {
  dynamic_mempool pool("small align");
  for (size_t alignment : {0u, 1u, 2u, 4u}) {
    SCOPED_TRACE(alignment);
    void* block = pool.private_alloc(10, alignment, nullptr, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4, 0u);
    // size + 4 rounded up to 8
    EXPECT_EQ(pool.private_get_size(block), 16u);
    pool.private_free(block, nullptr, 0);
  }
  // Used space counts whole blocks, header included, so it returns to zero only if each free takes
  // off exactly what its allocation added.
  EXPECT_EQ(pool.private_get_used(), 0u);
}

TEST(dynamic_mempool, blocks_are_aligned_for_any_alignment) {
  dynamic_mempool pool("aligned");
  // The list includes values that aren't powers of two, so the result is checked with a remainder;
  // a bit mask would give wrong answers for 5, 6, 7, 12 and 24.
  for (size_t alignment : {8u, 16u, 64u, 4096u, 5u, 6u, 7u, 12u, 24u}) {
    SCOPED_TRACE(alignment);
    for (size_t size : {1u, 2u, 7u, 100u}) {
      uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(size, alignment, nullptr, 0));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
      memset(block, 0xAB, size);  // the whole request is usable (the sanitizer checks the bounds)
      EXPECT_TRUE(pool.private_contains(block));
      pool.private_free(block, nullptr, 0);
    }
  }
}

TEST(dynamic_mempool, freeing_twice_is_reported_and_changes_nothing) {
  error_watch errors;
  dynamic_mempool pool("twice");
  // A second live block keeps the used count above zero, so a repeated free that subtracted again
  // would show.
  void* keep = pool.private_alloc(32, 16, nullptr, 0);
  void* block = pool.private_alloc(32, 16, nullptr, 0);
  pool.private_free(block, nullptr, 0);
  size_t used = pool.private_get_used();
  pool.private_free(block, nullptr, 0);
  EXPECT_EQ(pool.private_get_used(), used);
  EXPECT_EQ(errors.count(), 1);
  // The message prints the address without the two-character prefix that hex_address puts in
  // front, so substr(2) cuts it off.
  EXPECT_TRUE(errors.has("memory\\dynamic_mempool", "twice: Corrupted header for allocation at " +
                                                        hex_address(block).substr(2) + ", already freed?"));
  // Once freed, the block is unknown to its pool: not contained, and of size 0.
  EXPECT_FALSE(pool.private_contains(block));
  EXPECT_EQ(pool.private_get_size(block), 0u);
  // Empties the record so that the next check can be met only by the error from the realloc.
  errors.clear();
  EXPECT_EQ(pool.private_realloc(block, 64, 16, nullptr, 0), nullptr);
  // The wording differs from that of the free, and its spelling is part of the text being
  // compared, so both sides have to change together.
  EXPECT_TRUE(errors.has("memory\\dynamic_mempool", "twice: Corrupted header for allocation at " +
                                                        hex_address(block).substr(2) + ", previoulsy freed?"));
  pool.private_free(keep, nullptr, 0);
  EXPECT_EQ(pool.private_get_used(), 0u);
}

// Ownership is decided per pool. The block is live and intact, yet a pool that didn't hand it out
// must report one error and leave it alone.
TEST(dynamic_mempool, a_pointer_of_another_pool_is_refused) {
  error_watch errors;
  dynamic_mempool mine("mine");
  dynamic_mempool other("other");
  void* block = other.private_alloc(16, 4, nullptr, 0);
  EXPECT_FALSE(mine.private_contains(block));
  mine.private_free(block, nullptr, 0);
  EXPECT_EQ(errors.count(), 1);
  // The owner still knows the block at its full size, 16 + 4 rounded up to 24, so the refused free
  // did no damage.
  EXPECT_EQ(other.private_get_size(block), 24u);
  other.private_free(block, nullptr, 0);
}

// A request that still fits gives back the same pointer, and the block doesn't get smaller. 100 +
// 4 is 104 bytes before and after, so the printed waste grows to 104 - 40 = 64.
TEST(dynamic_mempool, shrinking_realloc_keeps_the_block_and_prints_it_twice) {
  dynamic_mempool pool("shrink");
  void* block = pool.private_alloc(100, 4, nullptr, 0);
  size_t size = pool.private_get_size(block);
  // Switched on after the allocation, so the realloc is the one event in the captured text.
  pool.set_tracking(true);
  stdout_capture out;
  EXPECT_EQ(pool.private_realloc(block, 40, 4, "r.cpp", 2), block);
  // The printed address is that of the raw block, which at alignment 4 begins one header word
  // before the pointer the caller holds.
  std::string start = hex_address(static_cast<uint8_t*>(block) - 4);
  EXPECT_EQ(out.stop(), "REALLOC: manager: \"shrink\", OLDADDR: " + start + ", OLDSIZE: " + std::to_string(size) +
                            ", NEWADDR: " + start + ", NEWSIZE: " + std::to_string(size) + ", ALIGN: 4, WASTE: " +
                            std::to_string(size - 40) + ", SPACE_FREE: 4294836224, SPACE_MAX: 4294836224, FILE: r.cpp, LINE: 2\n");
  pool.set_tracking(false);
  pool.private_free(block, nullptr, 0);
}

// The padding in front of the data depends on where the heap places the block, so after a move the
// contents may sit at another distance from the raw start and have to be shifted to the aligned
// address.
TEST(dynamic_mempool, moving_realloc_keeps_contents_whatever_the_new_pad) {
  dynamic_mempool pool("move");
  for (size_t alignment : {16u, 64u, 6u}) {
    SCOPED_TRACE(alignment);
    uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(40, alignment, nullptr, 0));
    // Values start at 1, so memory that was merely zeroed can't pass for preserved contents.
    for (int i = 0; i < 40; ++i) block[i] = static_cast<uint8_t>(i + 1);
    for (size_t grow : {200u, 5000u, 70000u}) {
      block = static_cast<uint8_t*>(pool.private_realloc(block, grow, alignment, nullptr, 0));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignment, 0u);
      for (int i = 0; i < 40; ++i) ASSERT_EQ(block[i], i + 1);
      // Fills the rest of the grown request, which shows that it can be written up to its last
      // byte.
      memset(block + 40, 0, grow - 40);
    }
    pool.private_free(block, nullptr, 0);
  }
  EXPECT_EQ(pool.private_get_used(), 0u);
}

// The block begins with padding for 256, far more than alignment 4 needs. Growing by a single byte
// makes the realloc find the data behind the old padding and place it behind the new.
TEST(dynamic_mempool, realloc_at_a_smaller_alignment_keeps_contents) {
  dynamic_mempool pool("smaller");
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(8, 256, nullptr, 0));
  memcpy(block, "12345678", 8);
  block = static_cast<uint8_t*>(pool.private_realloc(block, 9, 4, nullptr, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(memcmp(block, "12345678", 8), 0);
  pool.private_free(block, nullptr, 0);
}

TEST(dynamic_mempool, failed_realloc_returns_null_and_keeps_the_block) {
  dynamic_mempool pool("fail");
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(16, 4, nullptr, 0));
  // Five bytes take in the terminator, which the string comparison after the failed realloc needs.
  memcpy(block, "kept", 5);
  size_t used = pool.private_get_used();
  // A size this close to the top of the range can't be met, but it leaves 64 bytes of headroom, so
  // adding the header and rounding doesn't wrap round to a small request.
  EXPECT_EQ(pool.private_realloc(block, SIZE_MAX - 64, 4, nullptr, 0), nullptr);
  EXPECT_EQ(pool.private_get_used(), used);
  EXPECT_STREQ(reinterpret_cast<char*>(block), "kept");
  EXPECT_EQ(pool.private_alloc(SIZE_MAX / 2, 4, nullptr, 0), nullptr);
  pool.private_free(block, nullptr, 0);
}

TEST(dynamic_mempool, used_peak_free_and_clear) {
  dynamic_mempool pool("counts");
  EXPECT_EQ(pool.private_get_free(), ADDRESS_SPACE);
  EXPECT_EQ(pool.private_get_total(), ADDRESS_SPACE);
  void* a = pool.private_alloc(100, 4, nullptr, 0);
  void* b = pool.private_alloc(200, 4, nullptr, 0);
  // Comes to 312: 100 + 4 is 104, and 200 + 4 rounds up to 208.
  size_t both = pool.private_get_size(a) + pool.private_get_size(b);
  EXPECT_EQ(pool.private_get_used(), both);
  EXPECT_EQ(pool.private_get_peak(), both);
  EXPECT_EQ(pool.private_get_free(), ADDRESS_SPACE);  // a constant, not shrinking with use
  pool.private_free(a, nullptr, 0);
  EXPECT_EQ(pool.private_get_peak(), both);
  // Drops all blocks at once, so b needs no free of its own and must not be used from here on. The
  // peak survives the clear.
  EXPECT_TRUE(pool.private_clear(nullptr, 0));
  EXPECT_EQ(pool.private_get_used(), 0u);
  EXPECT_EQ(pool.private_get_peak(), both);
  EXPECT_NE(pool.private_alloc(8, 4, nullptr, 0), nullptr);  // a new heap after the clear
  pool.private_shutdown(nullptr, 0);
  EXPECT_EQ(pool.private_alloc(8, 4, nullptr, 0), nullptr);  // no heap after a shutdown
  // Answers from the address-space constant and not from the heap, which is why it still says yes
  // after the shutdown while an actual allocation fails.
  EXPECT_TRUE(pool.private_can_alloc(100, 16));
  EXPECT_FALSE(pool.private_can_alloc(ADDRESS_SPACE, 16));
}

TEST(dynamic_mempool, kind_queries_and_defaults) {
  dynamic_mempool pool;
  EXPECT_STREQ(pool.get_name(), "unnamed");
  EXPECT_FALSE(pool.private_is_pool());
  EXPECT_TRUE(pool.private_can_free());
  EXPECT_TRUE(pool.private_can_realloc());
  EXPECT_FALSE(pool.private_is_split());
  // There is no single range behind this pool, so it has no base address to give.
  EXPECT_EQ(pool.private_get_base(), nullptr);
  EXPECT_FALSE(pool.private_contains(nullptr));
  void* block = pool.private_alloc(20, 4, nullptr, 0);
  // The result has to replace the old pointer, as for a realloc; the original block may no longer
  // be valid.
  void* moved = pool.private_extend_alloc(block, 4000, 4, nullptr, 0);  // may move
  ASSERT_NE(moved, nullptr);
  pool.private_free(moved, nullptr, 0);
  pool.private_disable_thread_locking();
  EXPECT_TRUE(pool.is_thread_locking_disabled());
}

bool retry_hook_called = false;
// Returning false tells the pool that no memory was won back, so it gives up and returns null.
bool refuse_and_note(dynamic_mempool*, size_t) {
  retry_hook_called = true;
  return false;
}

TEST(dynamic_mempool, out_of_memory_hook_is_asked_before_giving_up) {
  dynamic_mempool pool("hooked");
  dynamic_mempool_set_oom_hook(refuse_and_note);
  EXPECT_EQ(pool.private_alloc(SIZE_MAX / 4, 4, nullptr, 0), nullptr);
  // The hook is set for all dynamic pools, not just this one, so it is removed before the last
  // check and can't reach later tests.
  dynamic_mempool_set_oom_hook(nullptr);
  EXPECT_TRUE(retry_hook_called);
}

}  // namespace
