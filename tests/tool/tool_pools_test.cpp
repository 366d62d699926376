// The tool's static pools: their names, sizes and alignments, and the game's fixed blocks
// taken from the permanent pool.
#include <gtest/gtest.h>

#include <cstdint>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/page_pool.h"
#include "tool/tool_pools.h"

namespace {

TEST(tool_pools, names_sizes_and_alignments) {
  // The accessors below are used only after this call, which sets the pools up.
  tool_pools_create();
  EXPECT_STREQ(tool_pool()->get_name(), "Untitled:");
  // 26214400 is 25 * 1048576, or 25 MiB; the page pool below has 4 MiB, the permanent pool 5 MiB
  // and the mip scratch pool 1 MiB.
  EXPECT_EQ(tool_pool()->private_get_total(), 26214400u);
  EXPECT_EQ(tool_pool()->private_get_alignment(), 1u);
  EXPECT_EQ(tool_pool()->get_flags(), 0u);
  EXPECT_STREQ(tool_dynamic_pool()->get_name(), "unnamed");
  EXPECT_STREQ(tool_page_pool()->get_name(), "qlib page pool");
  EXPECT_EQ(tool_page_pool()->get_total_bytes(), 4194304u);
  EXPECT_STREQ(permanent_pool()->get_name(), "permanent pool");
  EXPECT_EQ(permanent_pool()->private_get_total(), 0x500000u);
  EXPECT_EQ(permanent_pool()->private_get_alignment(), 64u);
  EXPECT_STREQ(mip_scratch_pool()->get_name(), "mip scratch");
  EXPECT_EQ(mip_scratch_pool()->private_get_total(), 0x100000u);
  EXPECT_EQ(mip_scratch_pool()->private_get_alignment(), 64u);
  // The game's fixed blocks from the permanent pool.
  uint32_t mark = permanent_pool()->private_mark();
  void* weapons = permanent_pool()->private_alloc(0x4000, 16, nullptr, 0);
  // 128 is stricter than the pool's own alignment of 64, so the alignment passed with the request
  // has to be honoured, not just the pool's.
  void* time_of_day = permanent_pool()->private_alloc(5120, 128, nullptr, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(weapons) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(time_of_day) % 128, 0u);
  // Going back to the mark releases both blocks together, which leaves the shared pool as full as
  // it was before them.
  permanent_pool()->private_restore_to_mark(mark, nullptr, 0);
}

}  // namespace
