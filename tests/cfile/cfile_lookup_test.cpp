/*
 * Checks how a name is resolved through an ordered list of sources, each with a type, a device and
 * an enabled byte. Finding a file, asking its size and opening it for reading walk that list from
 * the front, passing over disabled entries, until one source finds the name. The fixture starts
 * with just the standard source, and the tests add, move and disable others or register finders
 * for them. The device mask and the start and shutdown of the layer are tested without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <string>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/os/os_file.h"
#include "support/test_support.h"

namespace {

class cfile_lookup : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true)); }
  void TearDown() override { cf_shutdown(); }
  temp_folder folder_;
};

struct source {
  int32_t type;
  int32_t device;
  bool enabled;
};

std::vector<source> lookup_order() {
  std::vector<source> order;
  for (int i = 0; i < cf_source_count(); ++i) {
    source s;
    cf_source_at(i, &s.type, &s.device, &s.enabled);
    order.push_back(s);
  }
  return order;
}

TEST_F(cfile_lookup, starts_with_the_standard_source_and_orders_the_rest) {
  ASSERT_EQ(cf_source_count(), 1);
  EXPECT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, 0, false));
  EXPECT_TRUE(cf_add_source(CF_SOURCE_STANDARD, 0, true)) << "already first: nothing moves";
  auto order = lookup_order();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0].type, CF_SOURCE_STANDARD);
  EXPECT_EQ(order[1].type, CF_SOURCE_PACKFILE);

  EXPECT_TRUE(cf_add_source(CF_SOURCE_QDIR, 0, false));
  // Disabling keeps the entry in the list, so the add that follows finds the pair present and only
  // moves it to the front: three entries, not four.
  EXPECT_TRUE(cf_disable_source(CF_SOURCE_QDIR, 0));
  EXPECT_TRUE(cf_add_source(CF_SOURCE_QDIR, 0, true));
  order = lookup_order();
  ASSERT_EQ(order.size(), 3u);
  EXPECT_EQ(order[0].type, CF_SOURCE_QDIR);
  EXPECT_FALSE(order[0].enabled) << "moving to the front keeps the enabled byte";
  EXPECT_EQ(order[1].type, CF_SOURCE_STANDARD);
  EXPECT_EQ(order[2].type, CF_SOURCE_PACKFILE);

  // Three entries are there already, so devices 1 to 13 fill the list to sixteen. Device 0 is left
  // out because a pair already present adds no entry. Device 3, moved below, is one of the
  // thirteen.
  for (int device = 1; cf_source_count() < CF_MAX_SOURCES; ++device) {
    EXPECT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, device, false));
  }
  EXPECT_FALSE(cf_add_source(CF_SOURCE_PACKFILE, 99, false)) << "sixteen entries at most";
  EXPECT_TRUE(cf_add_source(CF_SOURCE_PACKFILE, 3, true)) << "a present pair still moves";
  EXPECT_FALSE(cf_enable_source(CF_SOURCE_STANDARD, 5));
  EXPECT_FALSE(cf_source_enabled(CF_SOURCE_STANDARD, 5));
}

TEST_F(cfile_lookup, finds_loose_files_through_enabled_sources_of_the_device) {
  const std::string path = folder_.file("found.txt");
  write_file(path, "12345");
  cf_find_info info;
  ASSERT_TRUE(cf_find_file(&info, path.c_str()));
  EXPECT_EQ(info.found_in, CF_SOURCE_STANDARD);
  EXPECT_EQ(info.device, 0);
  EXPECT_EQ(info.size, 5u);
  EXPECT_NE(info.time, 0u);
  EXPECT_STREQ(info.full_path, path.c_str());
  EXPECT_EQ(info.entry, nullptr);

  EXPECT_FALSE(cf_find_file(&info, path.c_str(), 1)) << "no source serves device 1";
  EXPECT_EQ(info.found_in, -1);
  EXPECT_EQ(info.device, -1);
  EXPECT_FALSE(cf_find_file(&info, folder_.path().c_str())) << "a directory is not a file";

  {
    // Each scope must put back the state it found: when the inner one ends the source stays off,
    // because it was off before, and only the end of the outer one turns it on.
    cf_source_scope off(CF_SOURCE_STANDARD, 0, false);
    EXPECT_FALSE(cf_exists(path.c_str()));
    {
      cf_source_scope again(CF_SOURCE_STANDARD, 0, false);  // already off: changes nothing
    }
    EXPECT_FALSE(cf_exists(path.c_str()));
  }
  EXPECT_TRUE(cf_exists(path.c_str())) << "the scope puts the source back";
  uint32_t size = 0;
  EXPECT_TRUE(cf_get_file_size(&size, path.c_str()));
  EXPECT_EQ(size, 5u);
}

TEST_F(cfile_lookup, a_source_of_unknown_type_ends_the_search) {
  const std::string path = folder_.file("x.txt");
  write_file(path, "x");
  // The entry goes to the front, so it is met before the standard source and stops the search
  // there. Disabled, it is passed over and the same file is found.
  ASSERT_TRUE(cf_add_source(7, 0, true));
  EXPECT_FALSE(cf_exists(path.c_str()));
  EXPECT_EQ(cf_open(path.c_str(), "rb"), nullptr);
  ASSERT_TRUE(cf_disable_source(7, 0));
  EXPECT_TRUE(cf_exists(path.c_str()));
}

TEST_F(cfile_lookup, the_standard_source_finds_only_files_below_4_gib) {
  struct size_case {
    uint64_t size;
    bool found;
  };
  // 0xFFFFFFFF is the largest size the 32-bit result can hold; a file one byte larger is reported
  // as not found rather than with a size cut to 0.
  const size_case cases[] = {{0xFFFFFFFFull, true}, {0x100000000ull, false}};
  for (const size_case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = folder_.file("sparse.bin");
    os_file* file = os_file_open(path.c_str(), OS_OPEN_WRITE);
    ASSERT_NE(file, nullptr);
    // The result is kept so that the file is closed before GTEST_SKIP leaves the test.
    const bool sized = os_file_truncate(file, c.size);
    os_file_close(file);
    if (!sized) GTEST_SKIP() << "the temporary folder cannot hold a sparse file";
    uint32_t size = 0;
    EXPECT_EQ(cf_get_file_size(&size, path.c_str()), c.found);
    if (c.found) {
      EXPECT_EQ(size, 0xFFFFFFFFu);
    }
    os_delete_file(path.c_str());
  }
}

TEST_F(cfile_lookup, refreshing_a_size_looks_at_the_file_again) {
  const std::string path = folder_.file("grow.txt");
  write_file(path, "ab");
  EXPECT_EQ(cf_refresh_file_size(path.c_str(), false), 2u);
  write_file(path, "abcdef");
  EXPECT_EQ(cf_refresh_file_size(path.c_str(), true), 6u);
  EXPECT_EQ(cf_refresh_file_size(folder_.file("none").c_str(), false), 0u);
}

TEST_F(cfile_lookup, names_too_long_to_keep_are_not_found) {
  std::string name = folder_.path() + "/";
  while (name.size() < CF_FULL_PATH_SIZE) name += 'n';
  EXPECT_FALSE(cf_exists(name.c_str()));
  EXPECT_EQ(cf_open(name.c_str(), "rb"), nullptr);
  // A write takes paths as long as the platform allows, and no longer.
  std::string too_long = folder_.path() + "/";
  while (too_long.size() < static_cast<size_t>(CF_MAX_WRITE_PATH)) too_long += "d/";
  EXPECT_EQ(cf_open(too_long.c_str(), "wb"), nullptr);
}

TEST(cfile_device_mask, maps_devices_to_packfile_bits) {
  // Devices 0 and 2 share the bit 0x8. Devices 4 and 5, and the -1 that a failed find reports,
  // have no bit and give 0.
  const int32_t devices[] = {0, 1, 2, 3, 4, 5, 6, -1};
  const uint32_t masks[] = {0x8, 0x10, 0x8, 0x4, 0, 0, 0x20, 0};
  for (size_t i = 0; i < sizeof(devices) / sizeof(devices[0]); ++i) {
    EXPECT_EQ(device_mask(devices[i]), masks[i]) << devices[i];
  }
}

// Uses no fixture, since it must begin with the layer down. A second cf_init succeeds without
// adding a second standard source, and the shutdown empties the list until the next start.
TEST(cfile_init, comes_up_once_and_can_start_afresh_after_shutdown) {
  EXPECT_FALSE(cf_is_initialised());
  EXPECT_EQ(cf_open_memory(nullptr, 4, "wb"), nullptr) << "no handles before the layer is up";
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
  EXPECT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
  EXPECT_EQ(cf_source_count(), 1);
  cf_shutdown();
  EXPECT_EQ(cf_source_count(), 0);
  EXPECT_EQ(cf_open("x", "rb"), nullptr);
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/true));
  EXPECT_EQ(cf_source_count(), 1);
  cf_shutdown();
}

}  // namespace

namespace {

// A virtual-directory finder that knows the one name "known.txt", and the refresh it answers.
bool find_known(cf_find_info* info, const char* name, int32_t device) {
  // Compares the whole name, so a path that merely ends in known.txt is not found.
  if (std::string(name) != "known.txt") return false;
  info->found_in = CF_SOURCE_QDIR;
  info->device = device;
  info->size = 7;
  return true;
}
// 11 differs from the finder's 7, so the test can tell which of the two answered.
uint32_t refresh_known(const char*, const char*) { return 11; }

}  // namespace

// The lookup reaches the subsystems above it only through the finders they register: a
// registered finder is asked in the source's place of the order and answers the refresh;
// without one the source finds nothing and the search goes on.
TEST_F(cfile_lookup, asks_the_sources_through_their_registered_finders) {
  EXPECT_FALSE(cf_register_finder(CF_SOURCE_STANDARD, {find_known, nullptr})) << "the loose files' finder is fixed";
  EXPECT_FALSE(cf_register_finder(7, {find_known, nullptr}));
  ASSERT_TRUE(cf_register_finder(CF_SOURCE_QDIR, {find_known, refresh_known}));
  ASSERT_TRUE(cf_add_source(CF_SOURCE_QDIR, DEVICE_DISK, true));
  cf_find_info info;
  ASSERT_TRUE(cf_find_file(&info, "known.txt"));
  EXPECT_EQ(info.found_in, CF_SOURCE_QDIR);
  EXPECT_EQ(info.size, 7u);
  EXPECT_EQ(cf_refresh_file_size("known.txt", false), 11u);

  // Null finders leave the source enabled at the front but finding nothing. Unlike the unknown
  // type 7 it does not end the search, so the standard source finds the loose file by its full
  // path.
  ASSERT_TRUE(cf_register_finder(CF_SOURCE_QDIR, {nullptr, nullptr}));
  write_file(folder_.file("known.txt"), "loose");
  ASSERT_TRUE(cf_find_file(&info, folder_.file("known.txt").c_str())) << "the search goes on past it";
  EXPECT_EQ(info.found_in, CF_SOURCE_STANDARD);
  EXPECT_FALSE(cf_find_file(&info, "known.txt"));
  cf_shutdown();  // the next start registers the layer's own finders again
}
