// Page runs: first fit, coalescing in every order, extension, shrink and enumeration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "memory/memory_test_support.h"
#include "qlib/memory/page_mempool.h"

namespace {

// Exercises a pool that hands out runs of whole pages. A run starts with a 12-byte header inside
// its pages, so a request needs its size plus 12, rounded up to pages. The fixture gives a test 16
// free pages, and runs() turns the layout into text to compare after allocations, frees,
// extensions and shrinks. Later tests build their own pools for alignment, odd page sizes, locking
// and clearing. The buffers are real memory, because the pool keeps its headers in the range
// itself.
const size_t PAGE = 1024;

// A pool of 16 pages of 1024 bytes over its own buffer.
class page_mempool_fixture : public ::testing::Test {
 protected:
  page_mempool_fixture() : pool(buffer, sizeof buffer, PAGE, "prop block pool", 1, 0) {}

  // The pool as a list of stretches: "F3" for three free pages, "U2" for two used.
  std::string runs() {
    std::string text;
    // enumerate_runs keeps its place between calls and starts over once it has returned false, so
    // the loop must read to the end for the next runs() to see the whole pool. Neighbouring
    // allocations come out as one stretch: blocks of 1, 2 and 1 pages give U4.
    uint32_t pages;
    bool used;
    while (pool.enumerate_runs(&pages, &used)) text += (used ? "U" : "F") + std::to_string(pages) + " ";
    return text;
  }

  alignas(16) uint8_t buffer[16 * PAGE];
  page_mempool pool;
};

TEST_F(page_mempool_fixture, requests_take_whole_pages_with_the_header_counted) {
  EXPECT_EQ(pool.private_get_total(), 16 * PAGE);
  EXPECT_EQ(pool.private_get_free(), 16 * PAGE);
  EXPECT_EQ(pool.private_get_largest_free(), 16 * PAGE - 12);
  uint8_t* small = static_cast<uint8_t*>(pool.private_alloc(100, 0, nullptr, 0));
  ASSERT_EQ(small, buffer + 12);
  // private_alloc counts the header as waste: one page less the 100 bytes asked for, 1024 - 100 =
  // 924.
  EXPECT_EQ(pool.private_get_waste(), 924u);
  EXPECT_EQ(pool.private_get_size(small), PAGE - 12);
  EXPECT_EQ(pool.private_get_size(small + 500), PAGE - 12);  // any address inside the run
  // 1013 + 12 = 1025, one byte more than a page, so two pages are taken; the 1012 bytes requested
  // below fill one page exactly.
  uint8_t* two = static_cast<uint8_t*>(pool.private_alloc(1013, 0, nullptr, 0));
  EXPECT_EQ(two, buffer + PAGE + 12);
  EXPECT_EQ(pool.get_used_pages(), 3u);
  EXPECT_EQ(pool.private_get_waste(), 924u + 2 * PAGE - 1013);
  uint8_t* exact = static_cast<uint8_t*>(pool.private_alloc(1012, 0, nullptr, 0));
  EXPECT_EQ(exact, buffer + 3 * PAGE + 12);
  EXPECT_EQ(pool.get_used_pages(), 4u);
  EXPECT_EQ(pool.get_allocation_count(), 3u);
  EXPECT_EQ(runs(), "U4 F12 ");
  EXPECT_EQ(pool.private_get_peak(), 4 * PAGE);
  EXPECT_EQ(pool.private_alloc(12 * PAGE, 0, nullptr, 0), nullptr);  // the header does not fit
  EXPECT_NE(pool.private_alloc(12 * PAGE - 12, 0, nullptr, 0), nullptr);
  EXPECT_EQ(pool.private_get_free(), 0u);
  EXPECT_EQ(pool.private_get_largest_free(), 0u);
}

TEST_F(page_mempool_fixture, three_adjacent_runs_coalesce_in_every_free_order) {
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    pool.private_clear(nullptr, 0);
    void* keep_before = pool.private_alloc(100, 0, nullptr, 0);
    // The sizes need 1, 2 and 1 pages (1500 + 12 = 1512 bytes), and the braces guarantee
    // allocation from left to right. The blocks before and after act as fences, so a merge that
    // ran too far would show in runs().
    void* runs_made[3] = {pool.private_alloc(100, 0, nullptr, 0), pool.private_alloc(1500, 0, nullptr, 0),
                          pool.private_alloc(100, 0, nullptr, 0)};
    void* keep_after = pool.private_alloc(100, 0, nullptr, 0);
    ASSERT_EQ(runs(), "U6 F10 ");
    for (int which : order) pool.private_free(runs_made[which], nullptr, 0);
    EXPECT_EQ(runs(), "U1 F4 U1 F10 ");
    EXPECT_EQ(pool.private_get_largest_free(), 10 * PAGE - 12);
    pool.private_free(keep_after, nullptr, 0);  // joins the free runs on both sides
    EXPECT_EQ(runs(), "U1 F15 ");
    pool.private_free(keep_before, nullptr, 0);
    EXPECT_EQ(runs(), "F16 ");
    EXPECT_EQ(pool.get_allocation_count(), 0u);
    EXPECT_EQ(pool.private_get_waste(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(page_mempool_fixture, first_fit_reuses_the_earliest_hole) {
  void* a = pool.private_alloc(100, 0, nullptr, 0);
  void* b = pool.private_alloc(2000, 0, nullptr, 0);
  // Keeps the three freed pages, one from a and two from b, apart from the free tail; without it
  // there would be one free run and no hole to reuse.
  pool.private_alloc(100, 0, nullptr, 0);
  pool.private_free(a, nullptr, 0);
  pool.private_free(b, nullptr, 0);
  EXPECT_EQ(runs(), "F3 U1 F12 ");
  EXPECT_EQ(pool.private_alloc(100, 0, nullptr, 0), buffer + 12);
  EXPECT_EQ(runs(), "U1 F2 U1 F12 ");
}

TEST_F(page_mempool_fixture, foreign_and_repeated_frees_are_ignored) {
  void* block = pool.private_alloc(100, 0, nullptr, 0);
  void* other = pool.private_alloc(100, 0, nullptr, 0);
  uint8_t outside[16];
  pool.private_free(outside, nullptr, 0);
  pool.private_free(static_cast<uint8_t*>(block) + 4, nullptr, 0);  // inside a run, not its address
  pool.private_free(buffer + 8 * PAGE + 12, nullptr, 0);             // in the free run
  EXPECT_EQ(runs(), "U2 F14 ");
  pool.private_free(block, nullptr, 0);
  // The page is already free. A second free that still counted would bring get_allocation_count to
  // 0 while the other block is in use.
  pool.private_free(block, nullptr, 0);
  EXPECT_EQ(runs(), "F1 U1 F14 ");
  EXPECT_EQ(pool.get_allocation_count(), 1u);
  pool.private_free(other, nullptr, 0);
  EXPECT_EQ(runs(), "F16 ");
}

TEST_F(page_mempool_fixture, extension_grows_into_the_following_free_run_only) {
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(100, 0, nullptr, 0));
  EXPECT_EQ(pool.private_extend_alloc(block, 900, 0, nullptr, 0), block);  // still one page
  EXPECT_EQ(runs(), "U1 F15 ");
  pool.set_tracking(true);
  stdout_capture out;
  // 3000 + 12 = 3012 bytes need three pages. The line gives sizes in whole pages, 1024 and 3072,
  // and a waste of 3072 - 3012 = 60, with the header left out. SPACE_FREE is 13 pages, so it is
  // printed after the run has grown.
  EXPECT_EQ(pool.private_extend_alloc(block, 3000, 0, "grow.cpp", 4), block);
  EXPECT_EQ(out.stop(), "REALLOC: manager: \"prop block pool\", OLDADDR: " + hex_address(block) +
                            ", OLDSIZE: 1024, NEWADDR: " + hex_address(block) +
                            ", NEWSIZE: 3072, ALIGN: 1, WASTE: 60, SPACE_FREE: 13312, SPACE_MAX: 16384, FILE: grow.cpp, LINE: 4\n");
  pool.set_tracking(false);
  EXPECT_EQ(runs(), "U3 F13 ");
  EXPECT_EQ(pool.private_get_waste(), 60u);
  void* next = pool.private_alloc(100, 0, nullptr, 0);
  EXPECT_EQ(pool.private_extend_alloc(block, 4000, 0, nullptr, 0), nullptr);  // a used run follows
  EXPECT_EQ(runs(), "U4 F12 ");
  // The block can reach 13 pages, its own and the 12 free ones. A request for 13 full pages needs
  // a fourteenth for the header; 12 bytes less is an exact fit.
  EXPECT_EQ(pool.private_extend_alloc(next, 13 * PAGE, 0, nullptr, 0), nullptr);  // not enough free pages
  EXPECT_NE(pool.private_extend_alloc(next, 13 * PAGE - 12, 0, nullptr, 0), nullptr);
  EXPECT_EQ(runs(), "U16 ");
}

TEST_F(page_mempool_fixture, shrink_gives_tail_pages_back_and_merges_them) {
  uint8_t* block = static_cast<uint8_t*>(pool.private_alloc(5000, 0, nullptr, 0));
  EXPECT_EQ(runs(), "U5 F11 ");
  EXPECT_EQ(pool.private_shrink_alloc(block, 6000, nullptr, 0), block);  // no smaller: nothing happens
  EXPECT_EQ(pool.private_shrink_alloc(block, 1500, nullptr, 0), block);
  EXPECT_EQ(runs(), "U2 F14 ");
  EXPECT_EQ(pool.get_used_pages(), 2u);
  EXPECT_EQ(pool.private_get_waste(), 2 * PAGE - 1512);
  pool.private_free(block, nullptr, 0);
  EXPECT_EQ(runs(), "F16 ");
  EXPECT_EQ(pool.private_get_waste(), 0u);
}

TEST_F(page_mempool_fixture, realloc_is_refused_with_its_message) {
  error_watch errors;
  void* block = pool.private_alloc(10, 0, nullptr, 0);
  EXPECT_EQ(pool.private_realloc(block, 20, 0, nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("memory\\page_mempool", "private_extend_alloc: Illegal for page_mempool"));
  EXPECT_FALSE(pool.private_can_realloc());
  EXPECT_TRUE(pool.private_can_free());
}

TEST(page_mempool, alignment_moves_the_base_and_aligns_every_run) {
  // The extra 64 bytes pay for moving the base. The buffer is on a multiple of 64 and base + 12
  // has to be one too, so the base goes up 52 bytes, and the remaining 2112 - 52 = 2060 still hold
  // eight pages.
  alignas(64) static uint8_t buffer[8 * 256 + 64];
  page_mempool pool(buffer, sizeof buffer, 256, "aligned pages", 64, 0);
  EXPECT_EQ((reinterpret_cast<uintptr_t>(pool.private_get_base()) + 12) % 64, 0u);
  // 0 falls back to the pool's 64, 512 is larger than a page, and 100 is no power of two, so
  // alignment has to work as a divisor.
  for (size_t alignment : {0u, 16u, 64u, 512u, 100u}) {
    SCOPED_TRACE(alignment);
    void* block = pool.private_alloc(40, alignment, nullptr, 0);
    ASSERT_NE(block, nullptr);
    size_t expected = alignment ? alignment : 64;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % expected, 0u);
    memset(block, 1, 40);
    pool.private_free(block, nullptr, 0);
  }
  EXPECT_EQ(pool.get_used_pages(), 0u);
}

TEST(page_mempool, odd_page_sizes_still_align) {
  alignas(16) static uint8_t buffer[10 * 1000];
  page_mempool pool(buffer, sizeof buffer, 1000, "odd pages", 1, 0);
  void* first = pool.private_alloc(10, 0, nullptr, 0);
  void* aligned = pool.private_alloc(10, 16, nullptr, 0);
  ASSERT_NE(aligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 16, 0u);
  // In the second page a block would start at offset 1000 + 12 = 1012, and 1012 % 16 is 4, so it
  // moves up 12 bytes to 1024. That leaves 976 usable bytes, and 976 + 12 + 12 make up the page.
  EXPECT_EQ(pool.private_get_size(aligned) + 12 + (static_cast<uint8_t*>(aligned) - buffer - 1000 - 12), 1000u);
  pool.private_free(first, nullptr, 0);
  pool.private_free(aligned, nullptr, 0);
  EXPECT_EQ(pool.get_used_pages(), 0u);
}

TEST(page_mempool, clear_is_tracked_and_a_locked_pool_refuses) {
  error_watch errors;
  static uint8_t buffer[4 * 512];
  page_mempool pool(buffer, sizeof buffer, 512, "locked pages", 1, 0);
  void* block = pool.private_alloc(10, 0, nullptr, 0);
  pool.lock_allocator();
  EXPECT_EQ(pool.private_alloc(10, 0, nullptr, 0), nullptr);
  EXPECT_FALSE(pool.private_can_alloc(10, 0));
  pool.private_free(block, nullptr, 0);
  EXPECT_EQ(pool.get_allocation_count(), 1u);
  pool.unlock_allocator();
  pool.set_tracking(true);
  stdout_capture out;
  pool.private_clear("c.cpp", 1);
  EXPECT_EQ(out.stop(), "CLEAR: manager: \"locked pages\", SPACE_FREE: 2048, SPACE_MAX: 2048, FILE: c.cpp, LINE: 1\n");
  EXPECT_EQ(pool.get_allocation_count(), 0u);
}

}  // namespace

// Clearing must leave the whole range zero whether or not it started out zero, while a
// range known to be fresh zero pages is not written at init.
TEST(page_mempool_zeroing, clear_zeroes_everything_that_was_used) {
  const size_t PAGE_BYTES = 256, BYTES = PAGE_BYTES * 16;
  for (bool assume_zeroed : {false, true}) {
    std::vector<uint8_t> range(BYTES, assume_zeroed ? 0 : 0xEE);
    page_mempool pool("zeroing");
    // Has to come before init, which is where the range is either cleared or left as it is.
    if (assume_zeroed) pool.assume_zeroed_range();
    pool.init(range.data(), BYTES, PAGE_BYTES, "zeroing", 1, 0);
    // Past the first run header nothing was written by init.
    EXPECT_EQ(std::count(range.begin() + 12, range.end(), 0), static_cast<long>(BYTES - 12));
    void* a = pool.private_alloc(700, 4, nullptr, 0);
    void* b = pool.private_alloc(300, 4, nullptr, 0);
    ASSERT_TRUE(a && b);
    memset(a, 0x5A, 700);
    memset(b, 0xA5, 300);
    ASSERT_EQ(pool.private_extend_alloc(b, 600, 4, nullptr, 0), b);
    memset(b, 0xA5, 600);
    // The clear has to zero freed pages too, not just the runs still in use: 700 bytes of 0x5A
    // were written here.
    pool.private_free(a, nullptr, 0);
    ASSERT_TRUE(pool.private_clear(nullptr, 0));
    // The first 12 bytes are skipped because the header of the single free run lives there.
    // Headers of the old runs further in must be zero again, like the data.
    EXPECT_EQ(std::count(range.begin() + 12, range.end(), 0), static_cast<long>(BYTES - 12));
  }
}
