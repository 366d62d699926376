// The shared pool rules, the manager and pool defaults, ownership and lock checks, the
// registry ring and the tracking lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "memory/memory_test_support.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"

namespace {

// Checks the rules the allocator kinds share: how a linear pool pads, grows, rewinds and refuses,
// which calls a pool or a manager rejects, and how locks, flags, the registry and the tracking
// lines behave. Ranges are invented addresses, so results can be worked out by hand as base plus
// offset. A pool carries its offset, peak, latest allocation and saved mark from call to call, so
// the order of calls inside a test matters. An error_watch counts the reports that refusals make,
// and tracking lines are compared as whole text, wording and order included.
struct alloc_case {
  uintptr_t base;
  uint32_t pool_alignment;
  size_t alignment;
  size_t size;
  uintptr_t expected;
  // Pad plus size: 0x1001 aligned to 8 skips 7 bytes, and 7 + 4 gives 0xB.
  uint32_t offset_after;
};

TEST(pool_allocation, alignment_is_a_divisor) {
  const alloc_case cases[] = {
      {0x1003, 1, 16, 8, 0x1010, 0x15},  // pad 13
      {0x1000, 1, 12, 4, 0x1008, 0xC},   // 4096 % 12 == 4: the next multiple of 12
      {0x1000, 1, 3, 1, 0x1002, 0x3},    // 4096 % 3 == 1
      {0x1001, 8, 0, 4, 0x1008, 0xB},    // 0 takes the pool's default
      {0x1001, 8, 1, 4, 0x1001, 0x4},    // 1 asks for no pad
      {0x1000, 1, 4096, 1, 0x1000, 0x1},
  };
  error_watch errors;
  for (const alloc_case& c : cases) {
    SCOPED_TRACE(c.expected);
    // A new pool for each case starts at offset 0, so the expected offset and peak hold for a
    // single allocation.
    mempool pool(fake_range(c.base), 0x10000, "align", c.pool_alignment, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.private_alloc(c.size, c.alignment, nullptr, 0)), c.expected);
    EXPECT_EQ(pool.get_offset(), c.offset_after);
    EXPECT_EQ(pool.private_get_peak(), c.offset_after);
    EXPECT_EQ(pool.get_last_alloc(), fake_range(c.expected));
  }
  EXPECT_EQ(errors.count(), 0);
}

TEST(pool_allocation, first_allocation_line_shows_pad_as_waste) {
  mempool pool(fake_range(0x1003), 0x100, "lines", 1, ALLOCATOR_TRACKING);
  stdout_capture out;
  pool.private_alloc(8, 16, "here.cpp", 12);
  // SIZE is what the pool gave up, pad included: 13 + 8 = 21. SPACE_FREE is 256 - 21 = 235, so the
  // line is printed after the offset has moved.
  EXPECT_EQ(out.stop(),
            "ALLOC: pool: \"lines\", ADDR: 0x1010, SIZE: 21, ALIGN: 16,WASTE: 13, SPACE_FREE: 235, SPACE_MAX: 256, "
            "FILE: here.cpp, LINE: 12\n");
}

TEST(pool_allocation, zero_size_returns_marker_and_consumes_nothing) {
  mempool pool(fake_range(0x2000), 0x100, "zero", 1, ALLOCATOR_TRACKING);
  stdout_capture out;
  // The marker is not null, so a caller can tell an empty request from a failed one. It lies
  // outside the range and must not be read or written through.
  EXPECT_EQ(pool.private_alloc(0, 16, nullptr, 0), zero_size_allocation());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(zero_size_allocation()), 255u);
  EXPECT_EQ(pool.get_offset(), 0u);
  EXPECT_EQ(pool.get_last_alloc(), nullptr);
  EXPECT_EQ(out.stop(), "");
}

TEST(pool_allocation, too_large_request_is_reported_once_and_changes_nothing) {
  error_watch errors;
  mempool pool(fake_range(0x2000), 0x200000, "small", 1, 0);
  ASSERT_NE(pool.private_alloc(0x100000, 1, nullptr, 0), nullptr);
  // Half of the 0x200000 bytes are gone, so 1048576 are left and this asks for one more. The
  // offset must stay where it was, so that smaller requests still work.
  EXPECT_EQ(pool.private_alloc(0x100001, 1, nullptr, 0), nullptr);
  EXPECT_EQ(errors.count(), 1);
  EXPECT_TRUE(errors.has("memory\\q_mempool_base",
                         "Failed aligned alloc of 1048577 bytes in small pool (max pool size is 2.00MB (2097152) - "
                         "space left is 1048576)\n"));
  EXPECT_EQ(pool.get_offset(), 0x100000u);
  // A request that fits only without its pad fails as well.
  EXPECT_EQ(pool.private_alloc(0x100000, 7, nullptr, 0), nullptr);  // 0x102000 % 7 == 6
  // The query has to agree with private_alloc, pad included: these bytes fit exactly without a
  // pad, and the one pad byte that alignment 7 needs is one too many.
  EXPECT_TRUE(pool.private_can_alloc(0x100000, 1));
  EXPECT_FALSE(pool.private_can_alloc(0x100000, 7));
}

TEST(pool_allocation, single_alloc_refuses_a_second_allocation_until_cleared) {
  error_watch errors;
  mempool pool(fake_range(0x3000), 0x100, "single", 1, SINGLE_ALLOC);
  EXPECT_TRUE(pool.private_can_alloc(16, 1));
  ASSERT_NE(pool.private_alloc(16, 1, nullptr, 0), nullptr);
  EXPECT_FALSE(pool.private_can_alloc(16, 1));
  EXPECT_EQ(pool.private_alloc(16, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("memory\\q_mempool_base", "Cannot alloc twice from SINGLE_ALLOC mempool"));
  ASSERT_TRUE(pool.private_clear(nullptr, 0));
  EXPECT_NE(pool.private_alloc(16, 1, nullptr, 0), nullptr);
  EXPECT_TRUE(pool.private_restore_to_mark(0, nullptr, 0));
  EXPECT_NE(pool.private_alloc(16, 1, nullptr, 0), nullptr);
  EXPECT_EQ(errors.count(), 1);
}

TEST(pool_extend, only_the_latest_allocation_grows) {
  error_watch errors;
  mempool pool(fake_range(0x4000), 0x100, "extend", 1, ALLOCATOR_TRACKING);
  void* first = pool.private_alloc(16, 1, nullptr, 0);
  void* second = pool.private_alloc(16, 1, nullptr, 0);
  {
    stdout_capture out;
    // The first block is not the latest one, and growing it to 32 bytes would run over the second
    // at 0x4010. The refusal prints and reports nothing, so a caller can try to extend and fall
    // back to a new block.
    EXPECT_EQ(pool.private_extend_alloc(first, 32, 0, nullptr, 0), nullptr);
    EXPECT_EQ(out.stop(), "");
  }
  EXPECT_EQ(pool.get_offset(), 32u);
  {
    stdout_capture out;
    // The block starts at offset 16, so growing it to 64 bytes puts the offset at 16 + 64 = 80:
    // the new size replaces the old one and is not added to it.
    EXPECT_EQ(pool.private_extend_alloc(second, 64, 0, "x.cpp", 5), second);
    // The line is printed before the offset moves: SPACE_FREE still shows 224.
    EXPECT_EQ(out.stop(),
              "REALLOC: pool: \"extend\", OLDADDR: 0x4010, OLDSIZE: 16, NEWADDR: 0x4010, NEWSIZE: 64, ALIGN: 1, "
              "WASTE: 0, SPACE_FREE: 224, SPACE_MAX: 256, FILE: x.cpp, LINE: 5\n");
  }
  EXPECT_EQ(pool.get_offset(), 80u);
  EXPECT_EQ(pool.private_get_peak(), 32u);  // extension leaves the peak alone
  EXPECT_EQ(pool.private_extend_alloc(second, 241, 0, nullptr, 0), nullptr);  // past the end
  EXPECT_EQ(pool.private_extend_alloc(second, 240, 0, nullptr, 0), second);   // exactly to the end
  EXPECT_EQ(pool.private_get_free(), 0u);
  // An extended block stays where it is, so no pad can help and its address must already fit the
  // alignment: 0x4010 % 32 is 16 and 0x4010 % 12 is 8.
  EXPECT_EQ(pool.private_extend_alloc(second, 8, 32, nullptr, 0), nullptr);  // 0x4010 is no multiple of 32
  EXPECT_EQ(pool.private_extend_alloc(second, 8, 12, nullptr, 0), nullptr);  // nor of 12
  EXPECT_EQ(errors.count(), 0);
}

TEST(pool_extend, an_allocation_dropped_by_a_restore_cannot_grow) {
  mempool pool(fake_range(0x4000), 0x100, "dropped", 1, 0);
  uint32_t mark = pool.private_mark();
  void* block = pool.private_alloc(16, 1, nullptr, 0);
  ASSERT_TRUE(pool.private_restore_to_mark(mark, nullptr, 0));
  // The restore took the 16 bytes back, so growing the block would claim space that the next
  // allocation hands out again.
  EXPECT_EQ(pool.private_extend_alloc(block, 32, 0, nullptr, 0), nullptr);
}

TEST(pool_extend, non_power_of_two_alignment_extends_an_aligned_block) {
  mempool pool(fake_range(0x1000), 0x100, "twelve", 12, 0);
  void* block = pool.private_alloc(4, 0, nullptr, 0);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 12, 0u);
  // Alignment 0 takes the pool's 12. The block is at 0x1008, a multiple of 12, yet 0x1008 & 11 is
  // 8, so a mask test made for powers of two would refuse it.
  EXPECT_EQ(pool.private_extend_alloc(block, 24, 0, nullptr, 0), block);
}

TEST(pool_marks, restore_release_and_peak) {
  error_watch errors;
  mempool pool(fake_range(0x5000), 0x1000, "marks", 1, 0);
  pool.private_alloc(10, 1, nullptr, 0);
  // private_mark returns the offset and also stores it; the stored value is what
  // MEMPOOL_SAVED_MARK stands for in the restores below.
  EXPECT_EQ(pool.private_mark(), 10u);
  pool.private_alloc(100, 1, nullptr, 0);
  EXPECT_TRUE(pool.private_restore_to_mark(MEMPOOL_SAVED_MARK, nullptr, 0));
  EXPECT_EQ(pool.get_offset(), 10u);
  EXPECT_EQ(pool.private_get_peak(), 110u);  // restores never lower the peak
  pool.private_alloc(50, 1, nullptr, 0);
  EXPECT_TRUE(pool.private_release_bytes(20, nullptr, 0));
  EXPECT_EQ(pool.get_offset(), 40u);
  EXPECT_EQ(pool.get_saved_mark(), 10u);  // release keeps the saved mark
  // A restore does not use up the saved mark: the same 10 works a second time.
  EXPECT_TRUE(pool.private_restore_to_mark(MEMPOOL_SAVED_MARK, nullptr, 0));
  EXPECT_EQ(pool.get_offset(), 10u);
  EXPECT_EQ(errors.count(), 0);
  // Out-of-range requests are refused instead of leaving the offset beyond the range.
  EXPECT_FALSE(pool.private_release_bytes(11, nullptr, 0));
  // The range ends at offset 0x1000, so 0x1001 is just past it. The release above fails at the
  // other end: 11 bytes cannot be given back with 10 in use.
  EXPECT_FALSE(pool.private_restore_to_mark(0x1001, nullptr, 0));
  EXPECT_EQ(pool.get_offset(), 10u);
  EXPECT_EQ(errors.count(), 2);
}

TEST(pool_marks, pad_to_page_and_alloc_all) {
  mempool pool(fake_range(0x6001), 0x3000, "all", 1, 0);
  // Padding goes by address, not by offset: getting from 0x6001 to the page at 0x7000 takes 0xFFF
  // bytes.
  EXPECT_TRUE(pool.private_pad_to_page(0x1000, nullptr, 0));
  EXPECT_EQ(pool.get_offset(), 0xFFFu);
  EXPECT_TRUE(pool.private_pad_to_page(0x1000, nullptr, 0));  // already on a page
  EXPECT_EQ(pool.get_offset(), 0xFFFu);
  pool.private_alloc(1, 1, nullptr, 0);
  // The single byte above sits at 0x7000, so the next multiple of 0x800 is 0x7800, and the block
  // runs from there to the end of the range.
  void* rest = pool.private_alloc_all(0x800, nullptr, 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(rest), 0x7800u);
  EXPECT_EQ(pool.private_get_free(), 0u);
}

TEST(allocator_names, long_names_are_cut_to_31_characters) {
  std::string long_name(40, 'n');
  mempool pool(fake_range(0x1000), 16, long_name.c_str(), 1, 0);
  EXPECT_EQ(std::string(pool.get_name()), std::string(31, 'n'));
  mempool unnamed;
  EXPECT_STREQ(unnamed.get_name(), "Untitled Pool");
  EXPECT_EQ(unnamed.private_get_total(), 0u);
  // Alignment acts as a divisor, so even a pool without a range starts with 1 and not 0.
  EXPECT_EQ(unnamed.private_get_alignment(), 1u);
}

TEST(allocator_tracking, every_pool_line_byte_exact_and_silent_when_off) {
  mempool pool(fake_range(0x1000), 0x100, "track", 1, 0);
  {
    stdout_capture out;
    pool.private_alloc(16, 16, nullptr, 0);
    pool.private_clear(nullptr, 0);
    EXPECT_EQ(out.stop(), "");
  }
  pool.set_tracking(true);
  EXPECT_EQ(pool.get_flags(), ALLOCATOR_TRACKING);
  stdout_capture out;
  void* block = pool.private_alloc(16, 16, "a.cpp", 7);
  pool.private_extend_alloc(block, 32, 0, "a.cpp", 8);
  pool.private_restore_to_mark(0, "b.cpp", 9);
  pool.private_clear(nullptr, 0);
  // The REALLOC line is printed before the offset moves, so it still shows 240 free, while ALLOC
  // and RESTORE show the new state. A clear first rewinds to offset 0, hence the RESTORE line
  // ahead of CLEAR, and a null file prints as nothing.
  EXPECT_EQ(out.stop(),
            "ALLOC: pool: \"track\", ADDR: 0x1000, SIZE: 16, ALIGN: 16,WASTE: 0, SPACE_FREE: 240, SPACE_MAX: 256, "
            "FILE: a.cpp, LINE: 7\n"
            "REALLOC: pool: \"track\", OLDADDR: 0x1000, OLDSIZE: 16, NEWADDR: 0x1000, NEWSIZE: 32, ALIGN: 1, "
            "WASTE: 0, SPACE_FREE: 240, SPACE_MAX: 256, FILE: a.cpp, LINE: 8\n"
            "RESTORE: pool: \"track\", ADDR: 0x1000, SPACE_FREE: 256, SPACE_MAX: 256, FILE: b.cpp, LINE: 9\n"
            "RESTORE: pool: \"track\", ADDR: 0x1000, SPACE_FREE: 256, SPACE_MAX: 256, FILE: , LINE: 0\n"
            "CLEAR: pool: \"track\", SPACE_FREE: 256, SPACE_MAX: 256, FILE: , LINE: 0\n");
}

TEST(allocator_tracking, manager_free_line_byte_exact) {
  system_memmgr manager("sys lines", ALLOCATOR_TRACKING);
  void* block = manager.private_alloc(64, 16, nullptr, 0);
  ASSERT_NE(block, nullptr);
  // Read before the free, as the block cannot be asked about afterwards. The manager may count
  // more than the 64 bytes requested, so the expected line is built from its own numbers.
  size_t size = manager.private_get_size(block);
  size_t free_after = manager.private_get_free() + size;
  stdout_capture out;
  manager.private_free(block, "f.cpp", 3);
  EXPECT_EQ(out.stop(), "FREE: manager: \"sys lines\", ADDR: " + hex_address(block) + ", SIZE: " +
                            std::to_string(size) + ", SPACE_FREE: " + std::to_string(free_after) +
                            ", SPACE_MAX: 4294836224, FILE: f.cpp, LINE: 3\n");
}

TEST(allocator_flags, aux_and_tracking_bits_are_independent) {
  mempool pool(fake_range(0x1000), 16, "flags", 1, ALLOCATOR_STREAM2_MANAGED);
  pool.set_aux_flag(true);
  pool.set_tracking(true);
  // The setters have to change their own bit and leave the others, including the flag given at
  // construction.
  EXPECT_EQ(pool.get_flags(), ALLOCATOR_STREAM2_MANAGED | ALLOCATOR_AUX | ALLOCATOR_TRACKING);
  pool.set_aux_flag(false);
  pool.set_tracking(false);
  EXPECT_EQ(pool.get_flags(), ALLOCATOR_STREAM2_MANAGED);
}

TEST(allocator_lock, locked_pool_refuses_changes_but_answers_queries) {
  error_watch errors;
  mempool pool(fake_range(0x1000), 0x100, "locked", 1, 0);
  pool.private_alloc(8, 1, nullptr, 0);
  pool.lock_allocator();
  EXPECT_TRUE(pool.is_locked());
  // The lock is held by the thread that also owns the pool, and that thread's own calls are
  // refused all the same.
  EXPECT_EQ(pool.get_lock_thread(), pool.get_owner_thread());
  EXPECT_EQ(pool.private_alloc(8, 1, nullptr, 0), nullptr);
  EXPECT_EQ(pool.private_extend_alloc(pool.get_last_alloc(), 16, 0, nullptr, 0), nullptr);
  EXPECT_FALSE(pool.private_restore_to_mark(0, nullptr, 0));
  EXPECT_FALSE(pool.private_clear(nullptr, 0));
  EXPECT_FALSE(pool.private_can_alloc(8, 1));
  EXPECT_EQ(pool.private_get_free(), 0xF8u);
  EXPECT_EQ(pool.get_offset(), 8u);
  // The alloc, extend, restore and clear report once each; private_can_alloc says no without a
  // report.
  EXPECT_EQ(errors.count(), 4);
  EXPECT_TRUE(errors.has("memory\\q_allocator", "Cannot perform operation on a locked allocator locked"));
  pool.unlock_allocator();
  EXPECT_FALSE(pool.is_locked());
  EXPECT_EQ(pool.get_lock_thread(), 0u);
  EXPECT_NE(pool.private_alloc(8, 1, nullptr, 0), nullptr);
  pool.private_take_ownership();
  EXPECT_NE(pool.get_owner_thread(), 0u);
}

// A call of an unsupported operation and the report it must make.
struct unsupported_case {
  // Compared as a prefix by has(), so an entry may stop short of the full report.
  const char* message;
  // A plain function pointer, so the lambdas in the tables cannot capture. They get the allocator
  // as an argument and check the returned value themselves where there is one.
  void (*call)(q_allocator* allocator);
};

TEST(allocator_defaults, manager_reports_pool_operations) {
  const unsupported_case cases[] = {
      {"private_get_alignment() not supported for memory manager\n",
       [](q_allocator* a) { EXPECT_EQ(a->private_get_alignment(), 0u); }},
      {"private_alloc_all() not supported for memory manager\n",
       [](q_allocator* a) { EXPECT_EQ(a->private_alloc_all(4, nullptr, 0), nullptr); }},
      {"private_pad_to_page() not supported for memory manager\n",
       [](q_allocator* a) { EXPECT_FALSE(a->private_pad_to_page(4096, nullptr, 0)); }},
      {"private_release_bytes() not supported for memory manager\n",
       [](q_allocator* a) { EXPECT_FALSE(a->private_release_bytes(1, nullptr, 0)); }},
      {"private_mark() not supported for memory manager\n", [](q_allocator* a) { EXPECT_EQ(a->private_mark(), 0u); }},
      {"private_restore_to_mark() not supported for memory manager\n",
       [](q_allocator* a) { EXPECT_FALSE(a->private_restore_to_mark(0, nullptr, 0)); }},
      {"private_attach_gpu_pool is not supported by this memmgr",
       [](q_allocator* a) { a->private_attach_gpu_pool(nullptr); }},
      {"private_get_gpu_pool is not supported by this memmgr",
       [](q_allocator* a) { EXPECT_EQ(a->private_get_gpu_pool(), nullptr); }},
      {"private_can_alloc_split is not supported by this memmgr",
       [](q_allocator* a) { EXPECT_FALSE(a->private_can_alloc_split(1, 1, 4, 4)); }},
  };
  system_memmgr manager("defaults", 0);
  for (const unsupported_case& c : cases) {
    SCOPED_TRACE(c.message);
    // Built inside the loop, so that the count of 1 belongs to this call alone.
    error_watch errors;
    c.call(&manager);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.has("memory\\q_memmgr_base", c.message));
  }
  EXPECT_FALSE(manager.private_is_pool());
  EXPECT_TRUE(manager.private_can_free());
  EXPECT_FALSE(manager.private_is_split());
  EXPECT_EQ(manager.private_get_waste(), 0u);
}

// Code that may be handed either kind frees through one helper: a manager takes the block
// back, a pool keeps it (and reports nothing), and a missing allocator or block is no call.
TEST(allocator_defaults, free_if_can_frees_only_where_the_allocator_takes_blocks_back) {
  error_watch errors;
  system_memmgr manager("free if can", 0);
  void* block = manager.private_alloc(64, 16, QLIB_SRC);
  ASSERT_NE(block, nullptr);
  size_t used = manager.private_get_used();
  q_allocator_free_if_can(&manager, block, QLIB_SRC);
  EXPECT_LT(manager.private_get_used(), used);

  mempool pool(fake_range(0x1000), 0x1000, "kept", 1, 0);
  void* kept = pool.private_alloc(16, 1, QLIB_SRC);
  // The offset stays at 16 and no report is made, whereas calling private_free on a pool directly
  // would make one.
  q_allocator_free_if_can(&pool, kept, QLIB_SRC);
  EXPECT_EQ(pool.get_offset(), 16u);

  q_allocator_free_if_can(nullptr, kept, QLIB_SRC);
  q_allocator_free_if_can(&manager, nullptr, QLIB_SRC);
  EXPECT_EQ(errors.count(), 0) << errors.reports();
}

TEST(allocator_defaults, pool_reports_manager_operations) {
  const unsupported_case cases[] = {
      {"private_get_size() is not supported by this mempool\n",
       [](q_allocator* a) { EXPECT_EQ(a->private_get_size(nullptr), 0u); }},
      {"private_realloc() not supported for mempool plain\n",
       [](q_allocator* a) { EXPECT_EQ(a->private_realloc(nullptr, 8, 4, nullptr, 0), nullptr); }},
      {"private_free() not supported for mempool plain\n", [](q_allocator* a) { a->private_free(nullptr, nullptr, 0); }},
      {"private_disable_thread_locking() is not supported by this mempool\n",
       [](q_allocator* a) { a->private_disable_thread_locking(); }},
      {"private_attach_gpu_pool is not supported by this mempool",
       [](q_allocator* a) { a->private_attach_gpu_pool(nullptr); }},
      {"private_get_gpu_pool is not supported by this mempool",
       [](q_allocator* a) { EXPECT_EQ(a->private_get_gpu_pool(), nullptr); }},
      {"private_can_alloc_split is not supported by this mempool",
       [](q_allocator* a) { EXPECT_FALSE(a->private_can_alloc_split(1, 0, 4, 4)); }},
  };
  // The pool's name is part of two of the expected messages above, so they have to change
  // together.
  mempool pool(fake_range(0x1000), 0x100, "plain", 1, 0);
  for (const unsupported_case& c : cases) {
    SCOPED_TRACE(c.message);
    error_watch errors;
    c.call(&pool);
    EXPECT_EQ(errors.count(), 1);
    EXPECT_TRUE(errors.has("memory\\q_mempool_base", c.message));
  }
  EXPECT_TRUE(pool.private_is_pool());
  EXPECT_FALSE(pool.private_can_free());
  EXPECT_FALSE(pool.private_can_realloc());
  EXPECT_TRUE(pool.private_contains(fake_range(0x10FF)));
  EXPECT_FALSE(pool.private_contains(fake_range(0x1100)));
  EXPECT_FALSE(pool.private_contains(fake_range(0xFFF)));
}

TEST(allocator_registry, ring_follows_construction_and_destruction) {
  // Other allocators in the program may be registered already, so the counts are compared with
  // this starting value.
  int before = allocator_registry_count();
  std::vector<std::string> names;
  {
    mempool first(fake_range(0x1000), 16, "registry first", 1, 0);
    mempool second(fake_range(0x2000), 16, "registry second", 1, 0);
    EXPECT_EQ(allocator_registry_count(), before + 2);
    EXPECT_EQ(allocator_registry_find("registry second"), &second);
    // The callback cannot capture, so the vector travels through the user pointer. Returning true
    // goes on to the next allocator, the nine-character prefix test skips unrelated ones, and the
    // names are copied as text because both pools are gone when they are compared.
    allocator_registry_visit(
        [](q_allocator* allocator, void* user) {
          auto* seen = static_cast<std::vector<std::string>*>(user);
          if (strncmp(allocator->get_name(), "registry ", 9) == 0) seen->push_back(allocator->get_name());
          return true;
        },
        &names);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"registry first", "registry second"}));
  EXPECT_EQ(allocator_registry_count(), before);
  EXPECT_EQ(allocator_registry_find("registry second"), nullptr);
}

TEST(pool_init, init_from_allocator_takes_its_range_from_the_parent) {
  mempool parent(fake_range(0x10000), 0x1000, "parent", 1, 0);
  mempool child;
  child.init_from_allocator(&parent, 0x100, "child", 16, 0);
  EXPECT_EQ(child.get_range_base(), reinterpret_cast<uint8_t*>(0x10000));
  EXPECT_EQ(child.private_get_total(), 0x100u);
  EXPECT_EQ(parent.get_offset(), 0x100u);
  // A parent without room leaves the child empty rather than pointing it at nothing.
  error_watch errors;
  mempool orphan;
  // The parent has 0x1000 - 0x100 = 0xF00 bytes left, so its own allocation fails. The child must
  // then have a total of 0, which makes its later requests fail too.
  orphan.init_from_allocator(&parent, 0x1000, "orphan", 16, 0);
  EXPECT_EQ(orphan.private_get_total(), 0u);
  EXPECT_EQ(orphan.private_alloc(1, 1, nullptr, 0), nullptr);
}

}  // namespace
