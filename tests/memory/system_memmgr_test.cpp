// The C-runtime manager, default_allocator, and the memory-status MEMT lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_test_support.h"
#include "qlib/memory/memory_status.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"

namespace {

// Accounting goes by the size of the block obtained, not by the size asked for. Free space falls
// by the sum of private_get_size over the live blocks and returns to its start once both are
// freed.
TEST(system_memmgr, free_space_follows_block_sizes) {
  system_memmgr manager("counting", 0);
  size_t free_before = manager.private_get_free();
  void* a = manager.private_alloc(100, 0, nullptr, 0);
  void* b = manager.private_alloc(3000, 64, nullptr, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // An alignment of 0 still yields an address that is a multiple of 4.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 64, 0u);
  // The sizes are read while both blocks are live. Their sum may exceed 100 + 3000 = 3100 because
  // a block can be larger than its request, hence the lower bound instead of an exact number.
  size_t sizes = manager.private_get_size(a) + manager.private_get_size(b);
  EXPECT_GE(sizes, 3100u);
  EXPECT_EQ(manager.private_get_free(), free_before - sizes);
  EXPECT_EQ(manager.private_get_used(), sizes);
  manager.private_free(a, nullptr, 0);
  manager.private_free(b, nullptr, 0);
  EXPECT_EQ(manager.private_get_free(), free_before);
  // The peak stays at the moment when both blocks were live and does not fall with the frees.
  EXPECT_EQ(manager.private_get_peak(), sizes);
  EXPECT_EQ(manager.get_allocation_count(), 2u);
  EXPECT_EQ(manager.get_free_count(), 2u);
  // Freeing null is accepted and leaves both the free count and the used bytes alone.
  manager.private_free(nullptr, nullptr, 0);
  EXPECT_EQ(manager.get_free_count(), 2u);
  EXPECT_EQ(manager.private_get_used(), 0u);
}

// Covers the three cases of realloc: starting from null, growing with a stricter alignment, and
// failing.
TEST(system_memmgr, realloc_keeps_contents_and_failure_keeps_the_block) {
  system_memmgr manager("realloc", 0);
  char* block = static_cast<char*>(manager.private_realloc(nullptr, 16, 4, nullptr, 0));
  ASSERT_NE(block, nullptr);
  strcpy(block, "contents");
  // The block may move to meet the new size and the 128-byte alignment, so the old pointer is
  // replaced by the result. The text written before must arrive with it.
  block = static_cast<char*>(manager.private_realloc(block, 100000, 128, nullptr, 0));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 128, 0u);
  EXPECT_STREQ(block, "contents");
  size_t used = manager.private_get_used();
  // The result is compared but not stored in block. On failure the old block still belongs to the
  // caller, and overwriting the pointer with null would lose it.
  EXPECT_EQ(manager.private_realloc(block, SIZE_MAX / 2, 4, nullptr, 0), nullptr);
  EXPECT_EQ(manager.private_get_used(), used);
  EXPECT_STREQ(block, "contents");
  // Three calls went to private_realloc but the counter stands at 2, so it does not count every
  // call.
  EXPECT_EQ(manager.get_realloc_count(), 2u);
  manager.private_free(block, nullptr, 0);
}

// Unsupported operations report an error and otherwise do nothing.
TEST(system_memmgr, clear_and_base_are_reported_and_change_nothing) {
  error_watch errors;
  system_memmgr manager("unclearable", 0);
  void* block = manager.private_alloc(32, 4, nullptr, 0);
  size_t used = manager.private_get_used();
  // The return value is true although nothing was cleared, so a caller learns of it only from the
  // reported error.
  EXPECT_TRUE(manager.private_clear(nullptr, 0));
  EXPECT_EQ(manager.private_get_used(), used);
  EXPECT_EQ(manager.private_get_base(), nullptr);
  EXPECT_TRUE(errors.has("memory\\system_memmgr", "system_memmgr does not support private_clear()\n"));
  EXPECT_TRUE(errors.has("memory\\system_memmgr", "system_memmgr does not support private_get_base()\n"));
  // The address is that of a local variable, which this manager never allocated. A true answer
  // here is therefore no proof that a block came from it.
  EXPECT_TRUE(manager.private_contains(&used));
  manager.private_free(block, nullptr, 0);
}

// ALLOCATOR_TRACKING makes the manager print a line for each allocation, and a failed one is
// printed with address 0x0 and size 0 instead of the size requested.
TEST(system_memmgr, failed_allocation_still_prints_its_line) {
  system_memmgr manager("failing", ALLOCATOR_TRACKING);
  stdout_capture out;
  EXPECT_EQ(manager.private_alloc(SIZE_MAX / 2, 8, "big.cpp", 1), nullptr);
  // Both space values equal 0xFFFE0000, the whole budget, since nothing was allocated. The
  // comparison is exact, down to the comma with no space before WASTE.
  EXPECT_EQ(out.stop(), "ALLOC: manager: \"failing\", ADDR: 0x0, SIZE: 0, ALIGN: 8,WASTE: 0, SPACE_FREE: 4294836224, "
                        "SPACE_MAX: 4294836224, FILE: big.cpp, LINE: 1\n");
}

// Repeated calls return the same object, so its block is freed at the end to leave the shared
// manager as it was.
TEST(default_allocator, is_one_process_wide_manager) {
  system_memmgr* first = default_allocator();
  EXPECT_EQ(first, default_allocator());
  EXPECT_STREQ(first->get_name(), "qlib system memmgr");
  // This is 4 GiB less 128 KiB, or 4294836224 in decimal.
  EXPECT_EQ(first->private_get_total(), 0xFFFE0000u);
  void* block = first->private_alloc(10, 0, nullptr, 0);
  EXPECT_TRUE(first->private_can_free());
  first->private_free(block, nullptr, 0);
}

// The memory status tests share the process-wide facility; each starts from a reset.
class memory_status_fixture : public ::testing::Test {
 protected:
  // The reset empties the lists of notifiers and allocators, on which the capacity test depends to
  // get all of its slots.
  void SetUp() override { memory_status_reset(); }
  // The tracked pools are locals of the test bodies, so their pointers must not stay registered
  // for the next test.
  void TearDown() override { memory_status_reset(); }
};

// Registering an allocator works while the facility is off. The checkpoint's true argument, which
// arms tracking when the facility is on, then has no effect.
TEST_F(memory_status_fixture, disabled_checkpoints_and_reports_print_nothing) {
  mempool pool(fake_range(0x1000), 0x1000, "watched", 1, 0);
  EXPECT_TRUE(memory_status_track_allocator(&pool));
  stdout_capture out;
  memory_checkpoint("start", true);
  pool.private_alloc(100, 1, nullptr, 0);
  memory_report("end", false);
  EXPECT_EQ(out.stop(), "");
  EXPECT_FALSE(pool.is_tracking());
}

// The notifier is a plain function without a context argument, so the test feeds it through this
// variable.
int64_t notifier_bytes = 1000;
// Reports the bytes still available, not the bytes in use. The report derives consumption from the
// drop between checkpoint and report.
void notifier(qmem_status_elt* out) { out->bytes = notifier_bytes; }

// Order matters: enable, register, checkpoint, consume, report. The checkpoint records the
// starting values that the report subtracts from.
TEST_F(memory_status_fixture, report_lists_what_each_tracked_value_consumed) {
  mempool pool(fake_range(0x1000), 0x200000, "watched pool", 1, 0);
  mempool quiet(fake_range(0x9000000), 0x1000, "unchanged", 1, 0);
  memory_status_enable(true);
  ASSERT_TRUE(memory_status_track_allocator(&pool));
  ASSERT_TRUE(memory_status_track_allocator(&quiet));
  ASSERT_TRUE(memory_status_add_notifier(notifier, "textures"));
  {
    stdout_capture out;
    memory_checkpoint("level load", true);
    out.stop();
  }
  EXPECT_TRUE(pool.is_tracking());  // armed until the report
  {
    // The pool is armed at this point, so the capture keeps lines from this allocation out of the
    // test output and out of the report text below.
    stdout_capture quiet_lines;
    pool.private_alloc(1475712, 1, nullptr, 0);
    quiet_lines.stop();
  }
  // The value drops from 1000 at the checkpoint to 400 now, which the report must show as 600
  // consumed and 400 remaining.
  notifier_bytes = 400;
  stdout_capture out;
  memory_report("after", false);
  std::string text = out.stop();
  EXPECT_FALSE(pool.is_tracking());
  // The heading carries the name of the checkpoint that began the interval, not the name passed to
  // memory_report.
  EXPECT_NE(text.find("---------------------------------------------\nMEMT : level load    consumed....\n"),
            std::string::npos);
  EXPECT_NE(text.find("\t textures : 600 bytes (0.00 MB). 400 bytes remain.\n"), std::string::npos);
  // The pool holds 0x200000 = 2097152 bytes, and 2097152 - 1475712 leaves 621440. Divided by
  // 1048576, the consumed bytes give 1.41 MB.
  EXPECT_NE(text.find("\t watched pool : 1,475,712 bytes (1.41 MB). 621,440 bytes remain.\n"), std::string::npos);
  // A tracked pool that consumed nothing is left out of the report.
  EXPECT_EQ(text.find("unchanged"), std::string::npos);
  // The closing rule is 45 dashes and a newline, 46 characters in all.
  EXPECT_EQ(text.substr(text.size() - 46), "---------------------------------------------\n");
}

// Groups are counted from the right and the minus sign takes no comma. The longest case has 13
// digits and 4 commas, so 17 characters and the terminator fit the 32-byte buffer.
TEST_F(memory_status_fixture, byte_counts_group_digits_by_three) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234567, "-1,234,567"}, {1000000000000, "1,000,000,000,000"}};
  for (const auto& c : cases) {
    char out[32];
    memory_status_format_bytes(c.value, out, sizeof out);
    EXPECT_STREQ(out, c.text);
  }
}

// The same notifier and the same pool are added over and over. Duplicates are not merged, so each
// takes a slot until the list is full and the next add returns false.
TEST_F(memory_status_fixture, capacities_are_sixteen_notifiers_and_sixty_four_allocators) {
  for (int i = 0; i < MAX_QMEM_NOTIFIERS; ++i) EXPECT_TRUE(memory_status_add_notifier(notifier, "n"));
  EXPECT_FALSE(memory_status_add_notifier(notifier, "n"));
  mempool pool(fake_range(0x1000), 16, "many", 1, 0);
  for (int i = 0; i < MAX_QMEM_TRACKED_ALLOCATORS; ++i) EXPECT_TRUE(memory_status_track_allocator(&pool));
  EXPECT_FALSE(memory_status_track_allocator(&pool));
  EXPECT_FALSE(memory_status_track_allocator(nullptr));
}

TEST_F(memory_status_fixture, memt_lines_are_copied_to_the_memt_file) {
  temp_folder folder;
  std::string path = folder.file("memt.txt");
  memory_status_enable(true);
  // The file is opened before the first checkpoint so that the lines of both can reach it.
  ASSERT_TRUE(memory_status_open_file(path.c_str()));
  {
    stdout_capture out;
    memory_checkpoint("first", false);
    memory_checkpoint("second", false);
    out.stop();
  }
  // Passing null closes the file, which has to happen before it is read back.
  memory_status_open_file(nullptr);
  std::string text = read_file(path);
  // The machine's free memory moves on its own; one of the two lines is written.
  bool available = text.rfind("MEMT : (GLOBAL CPU) Memory available at second, ", 0) == 0;
  // rfind with position 0 can match only at the very start, so both checks are prefix tests.
  bool untracked = text.rfind("MEMT : (GLOBAL CPU) AN UNTRACKED CHANGE IN MEMORY USAGE (", 0) == 0;
  EXPECT_TRUE(available || untracked) << text;
}

}  // namespace
