// The start-up settings record and the system start and shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "memory/memory_test_support.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/page_pool.h"
#include "qlib/util/qlib_system.h"
#include "support/library_pools.h"

namespace {

TEST(qlib_system_settings, constructor_fills_the_library_defaults) {
  qlib_system_settings s;
  EXPECT_EQ(s.main_pool_size, 10485760u);
  EXPECT_STREQ(s.main_pool_name, "QLIB mempool");
  EXPECT_EQ(s.main_pool_alignment, 4u);
  EXPECT_EQ(s.main_pool_flags, 0u);
  // The length compared is that of the expected array, six 32-bit words or 24 bytes, so a changed
  // default in any of the six fails this one check.
  const uint32_t carried[] = {7340032, 2000, 16, 100, 1, 1};
  EXPECT_EQ(memcmp(s.carried_sizes, carried, sizeof carried), 0);
  EXPECT_EQ(s.string_table_growth_max, 512000u);
  const uint32_t counts[] = {6, 6, 768, 512};
  EXPECT_EQ(memcmp(s.carried_counts, counts, sizeof counts), 0);
  EXPECT_EQ(s.qdir_block_size, 31457280u);
  EXPECT_EQ(s.qdir_directory_pool_size, 1048576u);
  EXPECT_EQ(s.qdir_filename_pool_size, 8388608u);
  EXPECT_EQ(s.qdir_extension_pool_size, 1048576u);
  EXPECT_EQ(s.carried_count, 512u);
  EXPECT_EQ(s.max_open_files, 64u);
  // The OR of the three sizes is zero only when each of them is zero.
  EXPECT_EQ(s.system_memmgr_sizes[0] | s.system_memmgr_sizes[1] | s.system_memmgr_sizes[2], 0u);
  EXPECT_EQ(s.user_pointer, nullptr);
  EXPECT_EQ(s.option_byte_a, 8);
  EXPECT_EQ(s.option_byte_b, 4);
}

TEST(qlib_system, init_runs_once_and_shutdown_frees_the_main_pool) {
  qlib_system_settings settings;
  settings.main_pool_size = TEST_MAIN_POOL_SIZE;
  int user_value = 5;
  settings.user_pointer = &user_value;
  // Adds the deprecated bit to the default 4. Init has to report it and clear it, so the stored
  // byte reads 4 again below.
  settings.option_byte_b |= QLIB_OPTION_B_XML_USE_EXPAT;
  // The capture must start before init, which prints while it runs. The text is compared whole, so
  // any further output to stdout would fail too.
  stdout_capture out;
  ASSERT_TRUE(qlib_system_init(nullptr, /*start_file_layer=*/false, &settings));
  EXPECT_EQ(out.stop(),
            "qlib_system_init: xml_use_expat flag deprecated - forcing to false (please remove from code)\n");
  EXPECT_TRUE(qlib_system_is_initialised());
  EXPECT_EQ(qlib_system_get_settings()->option_byte_b, 4);
  EXPECT_EQ(qlib_system_get_settings()->main_pool_size, TEST_MAIN_POOL_SIZE);
  // This pointer is used again after shutdown, so the pool object has to outlive the memory it
  // managed and then report a total of 0.
  q_mempool_base* main = qlib_main_pool();
  EXPECT_STREQ(main->get_name(), "QLIB mempool");
  EXPECT_EQ(main->private_get_total(), TEST_MAIN_POOL_SIZE);
  EXPECT_EQ(main->private_get_alignment(), 4u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(main->private_get_base()) % 4, 0u);
  // Until a temp pool is set, the main pool serves as one.
  EXPECT_EQ(qlib_temp_mempool(), main);
  EXPECT_STREQ(qlib_app_name(), "");
  // The offset is exact, so one more allocation from the main pool during start-up would fail
  // here.
  EXPECT_EQ(main->get_offset(), 1u);  // the empty application name lives in the main pool
  EXPECT_EQ(qlib_user_pointer(), &user_value);
  EXPECT_NE(qlib_global_lock(), nullptr);

  qlib_system_settings other;
  // The result is true although the name and settings are ignored, so a caller cannot tell from it
  // whether its own settings took effect.
  EXPECT_TRUE(qlib_system_init("second", /*start_file_layer=*/false, &other));  // already running: nothing changes
  EXPECT_EQ(qlib_system_get_settings()->main_pool_size, TEST_MAIN_POOL_SIZE);
  EXPECT_STREQ(qlib_app_name(), "");

  qlib_set_temp_mempool(test_pool());
  qlib_set_page_pool(test_page_pool());
  EXPECT_EQ(qlib_temp_mempool(), test_pool());
  EXPECT_EQ(qlib_page_pool(), test_page_pool());
  qlib_system_shutdown();
  EXPECT_FALSE(qlib_system_is_initialised());
  EXPECT_EQ(main->private_get_total(), 0u);
  EXPECT_EQ(qlib_system_get_settings()->main_pool_size, 10485760u);  // the defaults again
  // Both pools are process-wide settings, so they are set to null lest later tests find this
  // test's pools.
  qlib_set_temp_mempool(nullptr);
  qlib_set_page_pool(nullptr);
}

// Also covers a start with null settings, which init accepts.
TEST(qlib_system, random_table_is_mt19937_seeded_with_zero) {
  ASSERT_TRUE(qlib_system_init("random", /*start_file_layer=*/false, nullptr));
  const uint32_t* table = qlib_random_table();
  EXPECT_STREQ(qlib_app_name(), "random");
  // The first outputs of MT19937 after init_genrand(0).
  EXPECT_EQ(table[0], 2357136044u);
  EXPECT_EQ(table[1], 2546248239u);
  EXPECT_EQ(table[2], 3071714933u);
  // Skipping QLIB_RANDOM_TABLE_SIZE - 1 outputs makes the next call return the one that belongs in
  // the last entry. Together with the first three values this shows that the table's end is still
  // in step with the generator.
  std::mt19937 reference(0);
  reference.discard(QLIB_RANDOM_TABLE_SIZE - 1);
  EXPECT_EQ(table[QLIB_RANDOM_TABLE_SIZE - 1], reference());
  qlib_system_shutdown();
}

}  // namespace
