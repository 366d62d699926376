// String pools: the storage rule, lookups without case, and the restore rules; the
// string hash table's values, growth and bucket clean-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "memory/memory_test_support.h"
#include "qlib/base/string_hash.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/util/string_hash_table_internal.h"
#include "qlib/util/string_pool.h"

namespace {

// Gives each test a pool over 64 bytes of its own, small enough to work out offsets by hand. The
// bytes start as 0x55, so a zero found later was written by the pool and not left over.
class string_pool_fixture : public ::testing::Test {
 protected:
  string_pool_fixture() : pool(buffer, sizeof buffer, nullptr) { memset(buffer, 0x55, sizeof buffer); }
  uint8_t buffer[64];
  string_pool pool;
};

TEST_F(string_pool_fixture, storage_rule_keeps_strings_even_and_double_terminated) {
  EXPECT_STREQ(pool.get_name(), "string_pool");
  // A string takes its length plus two terminators, and a third when the length is odd: "abc"
  // takes 3 + 3 = 6 bytes, "de" 2 + 2 = 4, and the empty string 2. The offsets are therefore 6, 10
  // and 12, and each string starts at an even one.
  const char* odd = pool.add("abc", nullptr, 0);
  EXPECT_EQ(odd, reinterpret_cast<char*>(buffer));
  EXPECT_EQ(pool.get_offset(), 6u);
  const char* even = pool.add("de", nullptr, 0);
  EXPECT_EQ(even, reinterpret_cast<char*>(buffer + 6));
  EXPECT_EQ(pool.get_offset(), 10u);
  EXPECT_EQ(memcmp(buffer, "abc\0\0\0de\0\0", 10), 0);
  // Stepping on has to pass all three zeros behind "abc", not just the first.
  EXPECT_EQ(string_pool::next_string(odd), even);
  const char* empty = pool.add("", nullptr, 0);
  EXPECT_EQ(pool.get_offset(), 12u);
  EXPECT_STREQ(empty, "");
  EXPECT_EQ(pool.get_count(), 3);
  EXPECT_EQ(pool.private_get_peak(), 12u);
}

TEST_F(string_pool_fixture, allocation_line_shows_the_padding_as_waste) {
  pool.set_tracking(true);
  stdout_capture out;
  pool.add("abc", "s.cpp", 1);
  pool.add("de", "s.cpp", 2);
  // Waste is what lies beyond the text and one terminator: 6 - 4 = 2 for "abc" and 4 - 3 = 1 for
  // "de". The free space falls from 64 to 58 and then to 54.
  EXPECT_EQ(out.stop(), "ALLOC: pool: \"string_pool\", ADDR: " + hex_address(buffer) +
                            ", SIZE: 6, ALIGN: 1,WASTE: 2, SPACE_FREE: 58, SPACE_MAX: 64, FILE: s.cpp, LINE: 1\n"
                            "ALLOC: pool: \"string_pool\", ADDR: " + hex_address(buffer + 6) +
                            ", SIZE: 4, ALIGN: 1,WASTE: 1, SPACE_FREE: 54, SPACE_MAX: 64, FILE: s.cpp, LINE: 2\n");
}

TEST_F(string_pool_fixture, find_ignores_case_and_find_or_add_stores_once) {
  const char* stored = pool.add("Vehicle_Car", nullptr, 0);
  pool.add("other", nullptr, 0);
  EXPECT_EQ(pool.find("vehicle_car"), stored);
  EXPECT_EQ(pool.find("VEHICLE_CAR"), stored);
  // A stored name matches only as a whole, so the beginning of one is not found.
  EXPECT_EQ(pool.find("vehicle"), nullptr);
  EXPECT_EQ(pool.find_or_add("VEHICLE_car", nullptr, 0), stored);
  EXPECT_EQ(pool.get_count(), 2);
  EXPECT_NE(pool.find_or_add("third", nullptr, 0), nullptr);
  EXPECT_EQ(pool.get_count(), 3);
}

TEST_F(string_pool_fixture, full_pool_and_locked_pool_are_reported) {
  error_watch errors;
  std::string long_text(61, 'x');  // 61 + 3 bytes fill the 64 exactly
  ASSERT_NE(pool.add(long_text.c_str(), nullptr, 0), nullptr);
  // Even an empty string needs 2 bytes, and none are left.
  EXPECT_EQ(pool.add("", nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("util\\string_pool", "Length of string pool exceeded."));
  // Emptied first, so that there is room for "a" and the lock is the only reason to refuse it.
  pool.private_clear(nullptr, 0);
  pool.lock_allocator();
  EXPECT_EQ(pool.add("a", nullptr, 0), nullptr);
  EXPECT_TRUE(errors.has("util\\string_pool", "No permissions in string pool."));
  pool.unlock_allocator();
}

TEST_F(string_pool_fixture, only_zero_and_the_mark_can_be_restored) {
  error_watch errors;
  pool.add("one", nullptr, 0);
  // The mark is 6, right behind "one"; the next two strings bring the offset to 6 + 6 + 8 = 20.
  uint32_t mark = pool.private_mark();
  pool.add("two", nullptr, 0);
  pool.add("three", nullptr, 0);
  // 100 lies beyond the used part and 2 inside the first string. Both are refused and change
  // nothing, so all three strings are still counted.
  EXPECT_FALSE(pool.private_restore_to_mark(100, nullptr, 0));
  EXPECT_FALSE(pool.private_restore_to_mark(2, nullptr, 0));
  EXPECT_TRUE(errors.has("util\\string_pool", "Can't restore to arbitrary point in string pool."));
  EXPECT_EQ(pool.get_count(), 3);
  // The constant stands for the mark saved last, so the caller needs no offset of its own.
  EXPECT_TRUE(pool.private_restore_to_mark(MEMPOOL_SAVED_MARK, nullptr, 0));
  EXPECT_EQ(pool.get_count(), 1);
  EXPECT_EQ(pool.get_offset(), mark);
  EXPECT_EQ(pool.find("two"), nullptr);
  EXPECT_NE(pool.find("one"), nullptr);
  // A scoped mark restores to the value it saved.
  {
    mempool_mark_scope scope(&pool, nullptr, 0);
    pool.add("four", nullptr, 0);
  }
  EXPECT_EQ(pool.get_count(), 1);
  EXPECT_TRUE(pool.private_restore_to_mark(0, nullptr, 0));
  EXPECT_EQ(pool.get_count(), 0);
  EXPECT_EQ(pool.find("one"), nullptr);
  // Only the two refused restores reported an error; the scoped mark and the restore to zero did
  // not.
  EXPECT_EQ(errors.count(), 2);
}

TEST(string_hash_table, values_are_found_without_case_and_overwritten) {
  // The numbers are the bucket count, the size at the start and the step by which the storage
  // grows.
  string_hash_table table("names", 7, 64, 64, nullptr);
  const char* stored = table.set_value("Car_Body", 3, nullptr, 0);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(table.get_value("car_body"), 3);
  // An overwrite returns the string stored first, so no second copy is added and the count stays
  // 1.
  EXPECT_EQ(table.set_value("CAR_BODY", 9, nullptr, 0), stored);
  EXPECT_EQ(table.get_value("Car_Body"), 9);
  EXPECT_EQ(table.get_count(), 1);
  EXPECT_EQ(table.get_value("missing"), -1);
  // An empty key is refused, and so is the value -1, because get_value returns it for a missing
  // name.
  EXPECT_EQ(table.set_value("", 1, nullptr, 0), nullptr);
  EXPECT_EQ(table.set_value("terminator", -1, nullptr, 0), nullptr);
}

TEST(string_hash_table, growth_moves_strings_and_keeps_every_value) {
  string_hash_table table("grow", 3, 16, 40, nullptr);
  // The names need at least 1890 bytes, counting one terminator each, against 16 at the start, so
  // the storage grows many times. Values are read back only after the last growth, when an entry
  // still tied to an old place would be lost.
  for (int i = 0; i < 200; ++i) {
    std::string name = "entry_" + std::to_string(i);
    ASSERT_NE(table.set_value(name.c_str(), static_cast<int16_t>(i), nullptr, 0), nullptr) << i;
  }
  for (int i = 0; i < 200; ++i) {
    std::string name = "ENTRY_" + std::to_string(i);
    ASSERT_EQ(table.get_value(name.c_str()), i);
  }
  EXPECT_GE(table.private_get_total(), table.get_offset());
  // 16 at the start plus any number of steps of 40 leaves a remainder of 16.
  EXPECT_EQ(table.private_get_total() % 40, 16u);  // grown in whole steps
}

TEST(string_hash_table, restore_to_mark_drops_later_strings_from_their_buckets) {
  error_watch errors;
  string_hash_table table("marks", 1, 256, 256, nullptr);  // one bucket: every entry shares it
  table.set_value("kept", 1, nullptr, 0);
  table.private_mark();
  table.set_value("dropped", 2, nullptr, 0);
  table.set_value("also dropped", 3, nullptr, 0);
  // The entry is older than the mark, so the restore keeps it, together with its new value 4;
  // values are not rolled back to the time of the mark.
  table.set_value("kept", 4, nullptr, 0);  // an overwrite adds nothing
  EXPECT_FALSE(table.private_restore_to_mark(50, nullptr, 0));
  EXPECT_TRUE(errors.has("util\\string_pool", "Can't restore to arbitrary point in string hash table."));
  ASSERT_TRUE(table.private_restore_to_mark(MEMPOOL_SAVED_MARK, nullptr, 0));
  EXPECT_EQ(table.get_value("kept"), 4);
  EXPECT_EQ(table.get_value("dropped"), -1);
  EXPECT_EQ(table.get_value("also dropped"), -1);
  // Adding to the shared bucket again shows that it is still usable after two of its entries were
  // dropped.
  EXPECT_NE(table.set_value("new", 5, nullptr, 0), nullptr);
  EXPECT_EQ(table.get_value("new"), 5);
  ASSERT_TRUE(table.private_restore_to_mark(0, nullptr, 0));
  EXPECT_EQ(table.get_value("kept"), -1);
  EXPECT_EQ(table.get_count(), 0);
  table.set_value("again", 6, nullptr, 0);
  // Clearing must empty the buckets along with the storage, or the old name would still be found.
  table.private_clear(nullptr, 0);
  EXPECT_EQ(table.get_value("again"), -1);
}

TEST(pool_string_hash, rotates_and_folds_case) {
  // A null pointer has a value of its own, different from that of the empty string.
  EXPECT_EQ(pool_string_hash(nullptr), 0xFFFFu);
  EXPECT_EQ(pool_string_hash(""), 0u);
  EXPECT_EQ(pool_string_hash("a"), 0x61u);
  // Each step rotates the value left by 6 bits and then applies exclusive or with the lower-case
  // character: 0x61 becomes 0x1840, and with 0x62 that gives 0x1822.
  EXPECT_EQ(pool_string_hash("ab"), (0x61u << 6) ^ 0x62u);
  EXPECT_EQ(pool_string_hash("AB"), pool_string_hash("ab"));
  // Six characters rotate the first one across the top bit and back in at the bottom.
  EXPECT_EQ(pool_string_hash("ABCDEF"), 0x238A593Eu);
}

}  // namespace
