// The C runtime's aligned heap as the system memory manager uses it: every block at its
// alignment, able to hold what was asked, its contents kept through every resize.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "qlib/os/os_heap.h"

namespace {

bool aligned(const void* block, size_t alignment) { return reinterpret_cast<uintptr_t>(block) % alignment == 0; }

// The bytes a block of size holds when filled by fill(seed).
void fill(void* block, size_t size, unsigned seed) {
  unsigned char* bytes = static_cast<unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 31 + seed);
}

bool holds(const void* block, size_t size, unsigned seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != static_cast<unsigned char>(i * 31 + seed)) return false;
  }
  return true;
}

TEST(os_aligned_heap, blocks_keep_alignment_size_and_contents_through_resizes) {
  const size_t ALIGNMENTS[] = {1, 4, 8, 16, 64, 4096, 65536};
  // Growing, shrinking a little (in place where the block allows) and shrinking a lot.
  const size_t SIZES[] = {0, 1, 100, 5000, 4000, 1000, 3, 200000};
  for (size_t alignment : ALIGNMENTS) {
    void* block = os_aligned_alloc(SIZES[0], alignment);
    ASSERT_NE(block, nullptr) << alignment;
    size_t kept = 0;
    for (size_t size : SIZES) {
      void* moved = os_aligned_realloc(block, size, alignment);
      ASSERT_NE(moved, nullptr) << alignment << " " << size;
      block = moved;
      EXPECT_TRUE(aligned(block, alignment < sizeof(void*) ? sizeof(void*) : alignment)) << alignment << " " << size;
      EXPECT_GE(os_aligned_size(block), size) << alignment << " " << size;
      EXPECT_TRUE(holds(block, kept < size ? kept : size, unsigned(alignment))) << alignment << " " << size;
      fill(block, size, unsigned(alignment));
      kept = size;
    }
    os_aligned_free(block);
  }
  EXPECT_EQ(os_aligned_size(nullptr), 0u);
  os_aligned_free(nullptr);
}

TEST(os_aligned_heap, a_null_block_resizes_into_a_new_one_and_a_huge_one_is_refused) {
  void* block = os_aligned_realloc(nullptr, 24, 32);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(aligned(block, 32));
  EXPECT_GE(os_aligned_size(block), 24u);
  fill(block, 24, 7);
  EXPECT_EQ(os_aligned_realloc(block, OS_HEAP_MAX_BLOCK + 1, 32), nullptr);
  EXPECT_TRUE(holds(block, 24, 7)) << "a refused resize keeps the old block";
  os_aligned_free(block);
  EXPECT_EQ(os_aligned_alloc(OS_HEAP_MAX_BLOCK + 1, 16), nullptr);
}

}  // namespace
