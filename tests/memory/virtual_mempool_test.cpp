// Reserved pools that commit as they grow, and the page budget behind them.
#include <gtest/gtest.h>

#include <cstring>

#include "memory/memory_test_support.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/virtual_mempool.h"

namespace {

// Reservation is rounded up to 4096-byte pages, so 10000 bytes reserve three pages or 12288, while
// the usable total stays at 10000. Memory is committed only as far as the offset has reached.
TEST(virtual_mempool, reserves_whole_pages_and_commits_as_the_offset_grows) {
  error_watch errors;
  virtual_mempool pool;
  EXPECT_STREQ(pool.get_name(), "Untitled Virtual");
  ASSERT_TRUE(pool.init_virtual(nullptr, "ten thousand", 10000, 0, 1, false));
  EXPECT_EQ(pool.get_reserved_bytes(), 12288u);
  EXPECT_EQ(pool.private_get_total(), 10000u);
  EXPECT_EQ(pool.get_flags(), ALLOCATOR_VIRTUAL);
  // Init reserves address space only; the first page is committed by the first allocation.
  EXPECT_EQ(pool.get_committed(), 0u);
  uint8_t* first = static_cast<uint8_t*>(pool.private_alloc(1, 1, nullptr, 0));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool.get_committed(), 4096u);
  *first = 7;
  uint8_t* second = static_cast<uint8_t*>(pool.private_alloc(5000, 1, nullptr, 0));
  // The offset is now 1 + 5000 = 5001, which reaches into the second page.
  EXPECT_EQ(pool.get_committed(), 8192u);
  memset(second, 1, 5000);
  // 5001 + 5000 = 10001 misses the limit by one byte. The request would fit the 12288 reserved, so
  // the limit is the size asked for, not the rounded one.
  EXPECT_EQ(pool.private_alloc(5000, 1, nullptr, 0), nullptr);  // beyond the 10000 bytes asked for
  EXPECT_EQ(errors.count(), 1);
  // The block starts at offset 1, so growing it to 9998 bytes ends at 9999, inside the limit and
  // in the third page. The failed request before it must not have moved the offset.
  ASSERT_NE(pool.private_extend_alloc(second, 9999 - 1, 1, nullptr, 0), nullptr);
  EXPECT_EQ(pool.get_committed(), 12288u);
  // Touches the last byte of the extended block, which is usable only if the third page really is
  // committed.
  second[9997] = 1;
}

// The messages give the requested size, the pool's name and the space left. That space is 8192 -
// 100 = 8092 both times, so the failed allocation took nothing.
TEST(virtual_mempool, failure_messages_name_the_reserved_size) {
  error_watch errors;
  virtual_mempool pool;
  ASSERT_TRUE(pool.init_virtual(nullptr, "bounded", 8192, 0, 1, false));
  void* block = pool.private_alloc(100, 1, nullptr, 0);
  EXPECT_EQ(pool.private_alloc(9000, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("memory\\virtual_mempool",
                         "Failed aligned alloc of 9000 bytes in bounded pool (max pool size is 8192 space left is 8092)\n"));
  // The block starts at offset 0, so even with the whole pool to itself 8193 bytes are one too
  // many. The message still counts the old 100 bytes as used.
  EXPECT_EQ(pool.private_extend_alloc(block, 8193, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("memory\\virtual_mempool",
                         "Failed realloc of 8193 bytes in bounded pool (old size is 100, max pool size is 8192, "
                         "space left is 8092)\n"));
  EXPECT_EQ(errors.count(), 2);
}

// Traces pages from the budget into the pool and back. The budget of 0x10000 bytes is 16 pages,
// and each committed page lowers the free count by one.
TEST(virtual_mempool, restore_decommits_and_returns_pages_to_the_page_pool) {
  // Declared before the pool that links to it, so it is destroyed after that pool.
  page_pool pages("restore pages", 0x10000, true);
  virtual_mempool pool;
  ASSERT_TRUE(pool.init_virtual(&pages, "linked", 0x8000, 0, 16, false));
  EXPECT_EQ(pages.get_linked_count(), 1u);
  pool.private_alloc(100, 0, nullptr, 0);
  uint32_t mark = pool.private_mark();
  pool.private_alloc(0x3000, 0, nullptr, 0);
  // 100 + 0x3000 is 12388 bytes, just over three pages, so four are committed and 12 of the 16
  // stay free.
  EXPECT_EQ(pool.get_committed(), 0x4000u);
  EXPECT_EQ(pages.get_free_pages(), 12u);
  ASSERT_TRUE(pool.private_restore_to_mark(mark, nullptr, 0));
  // The mark lies inside the first page, so that page has to stay; only the three above it are
  // given back.
  EXPECT_EQ(pool.get_committed(), 0x1000u);
  EXPECT_EQ(pages.get_free_pages(), 15u);
  ASSERT_TRUE(pool.private_restore_to_mark(0, nullptr, 0));
  EXPECT_EQ(pool.get_committed(), 0u);
  EXPECT_EQ(pages.get_free_pages(), 16u);
  // The peak keeps the largest use, four pages, after every page has been returned.
  EXPECT_EQ(pages.get_peak_bytes(), 0x4000u);
  // Shutdown also breaks the link to the page pool and leaves the pool with a total of 0.
  pool.private_shutdown(nullptr, 0);
  EXPECT_EQ(pages.get_linked_count(), 0u);
  EXPECT_EQ(pool.private_get_total(), 0u);
}

// The last argument of init_virtual turns on clearing at restore, so bytes above the mark read as
// 0 before anything allocates them again.
TEST(virtual_mempool, zero_fill_clears_what_a_restore_gives_back) {
  virtual_mempool pool;
  ASSERT_TRUE(pool.init_virtual(nullptr, "zeroed", 0x4000, 0, 1, true));
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(64, 1, nullptr, 0));
  memset(block, 0xFF, 64);
  // A mark of 8 keeps the first page committed, so the loop below can still read the block. Bytes
  // 8 to 63 are cleared, while byte 0 lies below the mark and keeps its 0xFF.
  pool.private_restore_to_mark(8, nullptr, 0);
  for (int i = 8; i < 64; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_EQ(block[0], 0xFF);
  uint8_t* again = static_cast<uint8_t*>(pool.private_alloc(0x3000, 1, nullptr, 0));
  // A step of 512 samples each 4096-byte page eight times, covering the rest of the reused page
  // and the newly committed ones.
  for (int i = 0; i < 0x3000; i += 512) ASSERT_EQ(again[i], 0);
}

// Three pages are asked of a two-page budget. The refusal comes at init instead of at a later
// commit, no link is left behind, and the pool answers allocations with null.
TEST(virtual_mempool, a_reservation_beyond_the_page_budget_is_refused) {
  error_watch errors;
  page_pool pages("tiny budget", 0x2000, false);
  virtual_mempool pool;
  EXPECT_FALSE(pool.init_virtual(&pages, "too big", 0x3000, 0, 1, false));
  EXPECT_TRUE(errors.has("memory\\virtual_mempool",
                         "oops, not enough VIRTUAL space for this virtual mempool, how the hell did you manage this?"));
  EXPECT_EQ(pages.get_linked_count(), 0u);
  EXPECT_EQ(pool.private_alloc(1, 1, nullptr, 0), nullptr);
}

TEST(page_pool, short_of_pages_it_warns_and_grows) {
  page_pool pages("growing", 0x3000, true);
  EXPECT_EQ(pages.get_total_pages(), 3u);
  stdout_capture out;
  // Five pages are wanted and three exist, so the budget grows by the missing two and the call
  // still succeeds. The warning is the only sign of the shortage.
  EXPECT_TRUE(pages.take_pages(5));
  EXPECT_EQ(out.stop(), "out of memory in page pool, printing usage. Try to continue, good luck..\n");
  EXPECT_EQ(pages.get_free_pages(), 0u);
  EXPECT_EQ(pages.get_total_pages(), 5u);
  EXPECT_EQ(pages.get_total_bytes(), 0x5000u);
  EXPECT_EQ(pages.get_peak_bytes(), 0x5000u);
  EXPECT_TRUE(pages.give_pages(5));
  EXPECT_FALSE(pages.give_pages(1));  // more than the budget
  EXPECT_EQ(pages.get_free_pages(), 5u);
}

// 5000 bytes need two pages, which makes 8192. Unlinking with no linked pool returns false and
// reports an error.
TEST(page_pool, budget_rounds_up_to_pages_and_counts_links) {
  error_watch errors;
  page_pool pages("rounded", 5000, false);
  EXPECT_EQ(pages.get_total_bytes(), 8192u);
  EXPECT_EQ(pages.get_free_bytes(), 8192u);
  EXPECT_STREQ(pages.get_name(), "rounded");
  EXPECT_FALSE(pages.unlink_mempool());
  EXPECT_TRUE(errors.has("memory\\page_pool",
                         "trying to unlink mempool when page pool doesn't think there are any linked mempools."));
}

// The page pool keeps the records of the pools it hands out, so callers hold a pointer and return
// it with release_dynamic_mempool instead of deleting it.
TEST(page_pool, dynamic_mempools_are_handed_out_and_taken_back) {
  page_pool pages("records", 0x40000, true);
  virtual_mempool* scratch = pages.create_dynamic_mempool("cf trail read", 0x20000);
  ASSERT_NE(scratch, nullptr);
  EXPECT_TRUE(scratch->is_dynamic());
  EXPECT_STREQ(scratch->get_name(), "cf trail read");
  EXPECT_EQ(scratch->private_get_alignment(), 16u);
  EXPECT_EQ(scratch->private_get_total(), 0x20000u);
  // Size 0 means the whole budget and a null name falls back to the default. With 0x20000 already
  // reserved by the first pool, this also shows that reservations are not added up against the
  // budget; only committed pages draw on it.
  virtual_mempool* whole = pages.create_dynamic_mempool(nullptr, 0);
  EXPECT_EQ(whole->private_get_total(), 0x40000u);
  EXPECT_STREQ(whole->get_name(), "Untitled Virtual");
  EXPECT_EQ(pages.get_handed_out_count(), 2);
  EXPECT_EQ(pages.get_linked_count(), 2u);
  ASSERT_NE(scratch->private_alloc(0x2000, 0, nullptr, 0), nullptr);
  // The budget is 0x40 = 64 pages, and the 0x2000 bytes just allocated take two of them.
  EXPECT_EQ(pages.get_free_pages(), 0x40u - 2);
  EXPECT_TRUE(pages.release_dynamic_mempool(scratch, nullptr, 0));
  EXPECT_EQ(pages.get_free_pages(), 0x40u);
  EXPECT_EQ(pages.get_handed_out_count(), 1);
  EXPECT_EQ(pages.get_linked_count(), 1u);
  // The pointer stays readable after the first release, and the handed-out count must not drop
  // twice.
  EXPECT_TRUE(pages.release_dynamic_mempool(scratch, nullptr, 0));  // a second release changes nothing
  EXPECT_EQ(pages.get_handed_out_count(), 1);
}

// The pool is deliberately left open with a page committed. Shutdown must return that page and
// remove the link, and the record can still be queried afterwards.
TEST(page_pool, shutdown_shuts_every_handed_out_pool_down) {
  page_pool pages("shutdown", 0x10000, true);
  virtual_mempool* pool = pages.create_dynamic_mempool("left open", 0x8000);
  pool->private_alloc(0x1000, 0, nullptr, 0);
  pages.shutdown();
  EXPECT_EQ(pool->private_get_total(), 0u);
  EXPECT_EQ(pages.get_free_pages(), 16u);
  EXPECT_EQ(pages.get_linked_count(), 0u);
}

// There are 64 records, so the first 64 calls succeed and the last one stops the process. Their
// reservations fit a one-page budget because nothing is committed.
TEST(page_pool_death, the_65th_dynamic_mempool_fails_its_assertion) {
  // The block runs in a child process, which must end with exit code 3 and print matching text to
  // stderr. Redirecting the assertion text therefore comes first, and the parentheses in the
  // pattern are escaped to match literally.
  EXPECT_EXIT(
      {
        assertion_text_to_stderr();
        page_pool pages("sixty-five", 0x1000, false);
        for (int i = 0; i < 65; ++i) pages.create_dynamic_mempool("one more", 0x1000);
      },
      ::testing::ExitedWithCode(3), "Out of virtual mempool records! \\(arbitrary number, bump up MAX_DYNAMIC_VIRTUAL_MEMPOOLS\\)");
}

// A pool constructed by the caller was never handed out by create_dynamic_mempool, so it is not
// marked dynamic and releasing it trips the assertion.
TEST(page_pool_death, releasing_a_pool_that_is_no_record_fails_its_assertion) {
  EXPECT_EXIT(
      {
        assertion_text_to_stderr();
        page_pool pages("not mine", 0x1000, false);
        virtual_mempool stranger;
        pages.release_dynamic_mempool(&stranger, nullptr, 0);
      },
      ::testing::ExitedWithCode(3), "mempool->dynamic");
}

}  // namespace

namespace {

// Clearing at restore is off for this pool, so the zeros must come from alloc_zeroed itself.
TEST(virtual_mempool, zeroed_allocations_after_a_restore_are_cleared) {
  virtual_mempool pool;
  ASSERT_TRUE(pool.init_virtual(nullptr, "zeroed tables", 0x10000, 0, 16, false));
  uint8_t* table = static_cast<uint8_t*>(pool.alloc_zeroed(0x3000, 0, nullptr, 0));
  for (int i = 0; i < 0x3000; i += 256) ASSERT_EQ(table[i], 0);
  memset(table, 0x77, 0x3000);
  pool.private_restore_to_mark(0x100, nullptr, 0);  // keeps the first page committed and dirty
  // The new block starts at 0x100, where the rest of the first page still holds 0x77, and runs on
  // into pages committed anew. Both kinds must read as zero, so the loop checks every byte.
  uint8_t* again = static_cast<uint8_t*>(pool.alloc_zeroed(0x3000, 0, nullptr, 0));
  for (int i = 0; i < 0x3000; ++i) ASSERT_EQ(again[i], 0) << i;
}

}  // namespace
