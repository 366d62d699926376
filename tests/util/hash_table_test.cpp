// The fixed hash tables, their image, and the growable 64-bit-key table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "memory/memory_test_support.h"
#include "qlib/base/string_hash.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/util/dynamic_hash_table.h"
#include "qlib/util/hash_table.h"

namespace {

TEST(hashes, reference_values) {
  // This and the next line expect one value for both spellings, which is what lets the string
  // tables find a key in any letter case.
  EXPECT_EQ(string_hash("Vehicle", 9000), 7880);
  EXPECT_EQ(string_hash("VEHICLE", 9000), 7880);
  EXPECT_EQ(string_hash("abc", 1024), 288);
  EXPECT_EQ(string_hash("", 9000), 0);
  EXPECT_EQ(hash_uint(1, 200), 95);
  EXPECT_EQ(hash_uint(0, 7), 0);
  // The 64-bit bucket folds the two words first.
  EXPECT_EQ(uint64_hash(0x0000000100000002ull, 40000), uint64_hash(0x0000000200000001ull, 40000));
  EXPECT_LT(uint64_hash(~0ull, 20000), 20000);
}

// Appends each chunk in the order written, so offsets into image are offsets into the table's
// whole image. Returning true tells the writer that the chunk was accepted.
struct memory_sink : hash_image_sink {
  bool write(const void* data, size_t size) override {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    image.insert(image.end(), bytes, bytes + size);
    return true;
  }
  std::vector<uint8_t> image;
};

// A uint16_t index can number all 9000 entries and still leave a value free for NONE.
typedef str_data_hash_table_cached<void*, 9000, uint16_t> container_table;

TEST(str_data_hash_table_cached, duplicates_case_and_the_9001st_insert) {
  auto table = std::make_unique<container_table>();
  std::vector<std::string> names;
  // All names are added before any address is taken. Growing the vector later would move its
  // strings and leave the table with dangling pointers.
  for (int i = 0; i < 9000; ++i) names.push_back("container_" + std::to_string(i));
  for (int i = 0; i < 9000; ++i) {
    void* value = &names[i];
    ASSERT_TRUE(table->insert_value(names[i].c_str(), &value)) << i;
  }
  EXPECT_TRUE(table->is_full());
  void* value = nullptr;
  EXPECT_FALSE(table->insert_value("container_9000", &value));
  // A duplicate and a full table both answer false, so the count is checked next. The value passed
  // here is null, and the lookup below still finds &names[17], which shows that the refused insert
  // did not overwrite the entry.
  EXPECT_FALSE(table->insert_value("CONTAINER_17", &value));  // present already, in other letters
  EXPECT_EQ(table->count(), 9000);
  ASSERT_NE(table->find_value("Container_17"), nullptr);
  EXPECT_EQ(*table->find_value("Container_17"), &names[17]);
  EXPECT_EQ(table->find("missing"), container_table::NONE);
}

TEST(str_data_hash_table_cached, a_freed_entry_is_the_next_one_used) {
  auto table = std::make_unique<container_table>();
  void* value = nullptr;
  table->insert_key("a");
  table->insert_key("b");
  table->insert_key("c");
  // Remembers the entry index, not the value, so that the test can see "d" land in the very place
  // that "b" gave up.
  uint16_t b = table->find("b");
  EXPECT_TRUE(table->remove("B"));
  EXPECT_FALSE(table->remove("b"));
  EXPECT_EQ(table->find("b"), container_table::NONE);
  EXPECT_TRUE(table->insert_value("d", &value));
  EXPECT_EQ(table->find("d"), b);
  EXPECT_EQ(table->count(), 3);
}

TEST(hash_table, iteration_visits_buckets_in_order_newest_first_within_a_bucket) {
  typedef data_hash_table<uint32_t, uint32_t, hash_uint, 32, uint8_t> small_table;
  small_table table;
  std::vector<uint32_t> keys;
  // The keys are 1, 8, 15, 22, 29 and 36, and their position in this vector records the order of
  // insertion.
  for (uint32_t key = 0; keys.size() < 6; ++key) keys.push_back(key * 7 + 1);
  for (uint32_t key : keys) {
    uint32_t value = key * 10;
    ASSERT_TRUE(table.insert_value(key, &value));
  }
  std::vector<uint32_t> seen;
  // -1 is below every bucket number, so the first entry passes the order check and cannot enter
  // the branch that reads seen.back() while seen is still empty.
  int last_bucket = -1;
  for (uint8_t entry = table.first(); entry != small_table::NONE; entry = table.next(entry)) {
    uint32_t key = table.key_at(entry);
    // Equal buckets are allowed because several keys may share a chain; only a step back to a
    // lower bucket is wrong.
    EXPECT_GE(table.bucket_of(key), last_bucket);
    if (table.bucket_of(key) == last_bucket) {
      // Within a bucket the later insert comes first.
      EXPECT_GT(std::find(keys.begin(), keys.end(), seen.back()) - keys.begin(),
                std::find(keys.begin(), keys.end(), key) - keys.begin());
    }
    last_bucket = table.bucket_of(key);
    seen.push_back(key);
    EXPECT_EQ(table.value_at(entry), key * 10);
  }
  // The checks in the loop look only at entries that were reached, so the total is needed to show
  // that none was left out.
  EXPECT_EQ(seen.size(), keys.size());
}

TEST(str_data_hash_table, keys_are_copied_and_cut) {
  // The 64 is the room for one key including its terminator, so at most 63 characters are kept.
  auto table = std::make_unique<str_data_hash_table<uint8_t, 1024, 64, uint16_t>>();
  std::string name = "always_loaded_bitmap";
  uint8_t count = 3;
  ASSERT_TRUE(table->insert_value(name.c_str(), &count));
  name[0] = 'X';  // the table kept its own copy
  ASSERT_NE(table->find_value("ALWAYS_LOADED_BITMAP"), nullptr);
  EXPECT_EQ(*table->find_value("always_loaded_bitmap"), 3);
  // The 100 letters are stored as 63. Lookups cut their argument in the same way, so the full
  // name, 63 capitals and 70 letters all lead to this one entry, and inserting the 70 is refused
  // as a duplicate.
  std::string long_name(100, 'q');
  ASSERT_TRUE(table->insert_value(long_name.c_str(), &count));
  EXPECT_NE(table->find_value(long_name.c_str()), nullptr);
  EXPECT_NE(table->find_value(std::string(63, 'Q').c_str()), nullptr);
  EXPECT_FALSE(table->insert_value(std::string(70, 'q').c_str(), &count));  // the same 63 characters
  EXPECT_EQ(std::string(table->key_at(table->find(long_name.c_str()))), std::string(63, 'q'));
}

TEST(str_hash_table_cached, string_set) {
  auto table = std::make_unique<str_hash_table_cached<1024, uint16_t>>();
  EXPECT_TRUE(table->insert_key("Name"));
  EXPECT_FALSE(table->insert_key("NAME"));
  EXPECT_NE(table->find("name"), (str_hash_table_cached<1024, uint16_t>::NONE));
}

TEST(hash_table, zeroed_storage_is_an_empty_table) {
  // Static storage is zeroed before any constructor runs, and the tagged constructor relies on
  // that. An object on the stack would have no such guarantee.
  static str_hash_table_cached<256000, uint32_t> big(hash_table_zeroed);
  EXPECT_EQ(big.count(), 0);
  EXPECT_EQ(big.first(), big.NONE);
  EXPECT_TRUE(big.insert_key("first"));
  EXPECT_NE(big.find("FIRST"), big.NONE);
}

TEST(hash_table, image_layout_in_both_byte_orders) {
  typedef data_hash_table<uint32_t, uint32_t, hash_uint, 4, uint16_t> tiny_table;
  tiny_table table;
  uint32_t value = 0x11223344;
  ASSERT_TRUE(table.insert_value(5, &value));
  // The bucket is asked for instead of written as a number, so the layout checks do not depend on
  // the hash function's result.
  int bucket = table.bucket_of(5);
  memory_sink little;
  ASSERT_TRUE(table.write_image(&little));
  // class word, free head, 4 bucket heads, 4 links, pad to 4, 4 keys, 4 values
  ASSERT_EQ(little.image.size(), 4u + 2 + 8 + 8 + 2 + 16 + 16);
  // With two-byte indices the parts start at 0 (class word), 4 (free head), 6 (bucket heads), 14
  // (links), 24 (keys, after two bytes of padding) and 40 (values), 56 bytes in all.
  const uint8_t* at = little.image.data();
  EXPECT_EQ(load_u32(at, false), 0u);
  EXPECT_EQ(load_u16(at + 4, false), 1u);  // entry 0 taken; 1 is the first free
  // Only the bucket that holds key 5 points at entry 0; the other three carry the end mark 0xFFFF.
  for (int b = 0; b < 4; ++b) EXPECT_EQ(load_u16(at + 6 + 2 * b, false), b == bucket ? 0u : 0xFFFFu);
  EXPECT_EQ(load_u16(at + 14, false), 0xFFFFu);  // entry 0 ends its chain
  EXPECT_EQ(load_u16(at + 16, false), 2u);       // the free list runs on
  EXPECT_EQ(load_u16(at + 18, false), 3u);
  EXPECT_EQ(load_u16(at + 20, false), 0xFFFFu);
  EXPECT_EQ(load_u32(at + 24, false), 5u);
  EXPECT_EQ(load_u32(at + 40, false), 0x11223344u);
  EXPECT_EQ(load_u32(at + 44, false), 0u);  // free entries are written as zeros

  // write_image takes no byte order argument but follows the current platform, so the
  // little-endian image has to be made before this line.
  platform_scope big_endian(PLATFORM_XBOX2);
  memory_sink big;
  ASSERT_TRUE(table.write_image(&big));
  ASSERT_EQ(big.image.size(), little.image.size());
  EXPECT_EQ(load_u16(big.image.data() + 4, true), 1u);
  EXPECT_EQ(load_u32(big.image.data() + 24, true), 5u);
  EXPECT_EQ(load_u32(big.image.data() + 40, true), 0x11223344u);
}

TEST(hash_table, image_free_list_after_a_remove) {
  // One-byte indices put the free head at 4, the bucket heads at 5 to 8 and the links at 9 to 12.
  // After the remove the free list runs 0, 2, 3, end.
  typedef hash_table<uint32_t, hash_uint, 4, uint8_t> key_set;
  key_set table;
  table.insert_key(10);
  table.insert_key(11);
  table.remove(10);
  memory_sink sink;
  ASSERT_TRUE(table.write_image(&sink));
  const uint8_t* at = sink.image.data();
  EXPECT_EQ(at[4], 0);    // entry 0 was freed last: it is handed out next
  EXPECT_EQ(at[9], 2);    // and the untouched tail follows it
  EXPECT_EQ(at[10], 0xFF);  // entry 1 ends its chain
  EXPECT_EQ(at[11], 3);
  EXPECT_EQ(at[12], 0xFF);
}

// Refuses the very first chunk, so write_image has to pass the sink's answer on to its caller.
struct failing_sink : hash_image_sink {
  bool write(const void*, size_t) override { return false; }
};

TEST(hash_table, image_reports_a_failed_write) {
  str_hash_table_cached<8, uint8_t> table;
  failing_sink sink;
  EXPECT_FALSE(table.write_image(&sink));
}

TEST(dynamic_hash_table_basic, grows_to_its_capacity_and_refuses_beyond) {
  dynamic_mempool pool("shared prims");
  uint64_hash_table<int> table;
  ASSERT_TRUE(table.init(20000, &pool));
  EXPECT_EQ(pool.private_get_used(), 0u);  // nothing until the first insert
  for (int i = 0; i < 20000; ++i) {
    // The multiplier is odd, so distinct values of i give distinct upper words and no insert can
    // fail as a duplicate. The low word only takes the values 0 to 6. For i = 0 the whole key is
    // 0, which must work like any other.
    uint64_t key = (static_cast<uint64_t>(0x9E3779B9u * static_cast<uint32_t>(i)) << 32) | static_cast<uint32_t>(i % 7);
    ASSERT_TRUE(table.insert(key, i)) << i;
  }
  // Its low word is 0xFFFFFFFF, which no inserted key has, so the refusal can only come from the
  // capacity.
  EXPECT_FALSE(table.insert(0xFFFFFFFFFFFFull, 1));
  EXPECT_EQ(table.count(), 20000u);
  for (int i = 0; i < 20000; i += 97) {
    uint64_t key = (static_cast<uint64_t>(0x9E3779B9u * static_cast<uint32_t>(i)) << 32) | static_cast<uint32_t>(i % 7);
    ASSERT_NE(table.find(key), nullptr);
    EXPECT_EQ(*table.find(key), i);
  }
  // Shutdown must hand back every block that the table took while growing, which the pool's used
  // count then confirms.
  table.shutdown();
  EXPECT_EQ(pool.private_get_used(), 0u);
}

TEST(dynamic_hash_table_basic, duplicates_remove_and_reuse) {
  uint64_hash_table<const char*> table;
  ASSERT_TRUE(table.init(3, default_allocator()));
  EXPECT_TRUE(table.insert(1, "one"));
  EXPECT_FALSE(table.insert(1, "again"));
  EXPECT_TRUE(table.insert(2, "two"));
  EXPECT_TRUE(table.insert(3, "three"));
  // Key 4 is new, so it is the capacity of 3 that refuses it. The same insert succeeds further
  // down, once removing key 2 has freed a place.
  EXPECT_FALSE(table.insert(4, "four"));
  EXPECT_TRUE(table.remove(2));
  EXPECT_FALSE(table.remove(2));
  EXPECT_EQ(table.find(2), nullptr);
  EXPECT_TRUE(table.insert(4, "four"));
  EXPECT_STREQ(*table.find(4), "four");
  int visited = 0;
  // The callback's answer tells the walk whether to go on. It stays true for the three entries, so
  // a count of 3 means that the walk ended by itself.
  table.visit([&](uint64_t, const char*) { return ++visited < 100; });
  EXPECT_EQ(visited, 3);
  table.clear();
  EXPECT_EQ(table.count(), 0u);
  EXPECT_EQ(table.find(1), nullptr);
  mempool pool(fake_range(0x1000), 0x1000, "no frees", 1, 0);
  // The refusal has to come from init itself, not from a later insert.
  EXPECT_FALSE(table.init(10, &pool));  // a pool cannot take single blocks back
}

}  // namespace
