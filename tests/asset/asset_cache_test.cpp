/*
 * Runs the asset cache against real files written into a test folder, with the cache restarted for
 * each test. The tests write crunched files with chosen dependencies and payload, ask the cache
 * for them, and compare entries, entry counts and allocator use before and after. Reloading is
 * driven by moving a file's write time by fractions or multiples of the cache's time step.
 * Together they pin down when an entry is reused, replaced or dropped, and that loading gives its
 * working memory back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qlib/asset/asset_cache.h"
#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"
#include "support/crunched_file.h"
#include "support/file_layer_fixture.h"
#include "support/test_support.h"

namespace {

// The file's last-write time as the file layer gives it (100 ns units since 1601).
uint64_t windows_time(const std::string& path) {
  cf_find_info info;
  EXPECT_TRUE(cf_find_file(&info, path.c_str()));
  return info.time;
}

// Moves the file's last-write time to the given time in the same units.
void set_windows_time(const std::string& path, uint64_t target) {
  // An ASSERT here leaves only this helper; the calling test goes on, with the failure recorded.
  ASSERT_TRUE(set_file_write_time(path, target));
  // Reads the time back because a file system that rounds times would spoil the step arithmetic of
  // the tests.
  ASSERT_EQ(windows_time(path), target);
}

// One cache time step in 100 ns units. With the shift of 25 that the reuse test expects, it is
// 33,554,432 units, about 3.4 seconds.
const uint64_t STEP = uint64_t(1) << ASSET_CACHE_TIME_SHIFT;

class asset_cache_test : public file_layer_test {
 protected:
  asset_cache_test() : file_layer_test("asset cache test") {}
  void SetUp() override {
    file_layer_test::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before pool_ is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(asset_cache_start(nullptr, PLATFORM_PC, pool_.get(), 0));
  }
  void TearDown() override {
    // The cache was started on pool_, so it stops before the base fixture is torn down. TearDown
    // also runs after a failed SetUp, when the cache may not have started.
    asset_cache_stop();
    file_layer_test::TearDown();
  }

  static std::vector<std::string> full_names(const asset_cache_qfile_data* entry) {
    std::vector<std::string> names;
    for (int i = 0; i < entry->get_dependency_count(); ++i) {
      char name[256];
      EXPECT_TRUE(entry->get_dependency_full_name(i, name, sizeof name));
      names.push_back(name);
    }
    return names;
  }
};

TEST_F(asset_cache_test, start_and_stop_guard_the_cache) {
  EXPECT_TRUE(asset_cache_initialized());
  EXPECT_FALSE(asset_cache_start(nullptr, PLATFORM_PC, pool_.get(), 0)) << "already started";
  asset_cache_stop();
  EXPECT_FALSE(asset_cache_initialized());
  // The file exists and is well formed, so the null comes from the stopped cache alone.
  EXPECT_EQ(asset_cache_get_file(put("a.csmesh_pc", crunched_file({}, "")).c_str(), 0, false), nullptr);
  EXPECT_FALSE(asset_cache_start(nullptr, PLATFORM_PC, nullptr, 0)) << "no allocator";
  // Starting again with other values shows that neither the stop nor the refused start left
  // anything that blocks a new one.
  ASSERT_TRUE(asset_cache_start("cache", PLATFORM_PS3, pool_.get(), 7));
  EXPECT_STREQ(asset_cache_file_name(), "cache");
  EXPECT_EQ(asset_cache_platform(), PLATFORM_PS3);
  EXPECT_EQ(asset_cache_option(), 7);
}

TEST_F(asset_cache_test, entry_is_reused_within_a_time_step_and_reloaded_past_it) {
  std::string path = put("car.csmesh_pc", crunched_file({"body.cqbm_pc", "wheel.cqbm_pc"}, "payload"));
  uint64_t time = windows_time(path);
  // Keep clear of a step boundary so that "within the step" has room on both sides.
  set_windows_time(path, (time & ~(STEP - 1)) + STEP / 2);
  time = windows_time(path);

  uint32_t offset = pool_->get_offset();
  asset_cache_qfile_data* first = asset_cache_get_file(path.c_str(), 0, false);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(pool_->get_offset(), offset) << "the load goes back to the pool's mark";
  EXPECT_TRUE(first->was_used());
  EXPECT_EQ(first->get_file_time(), uint32_t(time >> 25));
  // With 0 bytes wanted and no whole file asked for, the entry holds dependencies only.
  EXPECT_EQ(first->get_data_size(), 0u) << "nothing of the payload was wanted";
  EXPECT_EQ(full_names(first), (std::vector<std::string>{"body.cqbm_pc", "wheel.cqbm_pc"}));

  // A changed file whose time stays in the same step is still answered from the cache,
  // and names are looked up without case.
  write_file(path, crunched_file({"other.cqbm_pc"}, "payload"));
  set_windows_time(path, time + STEP / 4);
  std::string upper = folder_.file("CAR.CSMESH_PC");
  // The same pointer proves no reload took place although the file now names another dependency;
  // the count of 1 below proves the upper-case path made no second entry.
  EXPECT_EQ(asset_cache_get_file(upper.c_str(), 0, false), first);
  EXPECT_EQ(asset_cache_get_file(path.c_str(), 0, false), first);
  EXPECT_EQ(asset_cache_entry_count(), 1);

  // One step later the file is loaded again.
  set_windows_time(path, time + STEP);
  // Asking for 100 bytes of a 7-byte payload gives just the 7 that exist.
  asset_cache_qfile_data* second = asset_cache_get_file(path.c_str(), 100, false);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(full_names(second), std::vector<std::string>{"other.cqbm_pc"});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(second->get_data()), second->get_data_size()), "payload");
  EXPECT_EQ(asset_cache_entry_count(), 1);

  // An older time keeps the entry.
  set_windows_time(path, time - 4 * STEP);
  EXPECT_EQ(asset_cache_get_file(path.c_str(), 0, false), second);
}

TEST_F(asset_cache_test, a_vanished_file_drops_its_entry_and_gives_null) {
  std::string path = put("gone.ccmesh_pc", crunched_file({"skin.cqbm_pc"}, ""));
  ASSERT_NE(asset_cache_get_file(path.c_str(), 0, false), nullptr);
  EXPECT_EQ(asset_cache_entry_count(), 1);
  std::filesystem::remove(path);
  // The missing file is noticed on the next request, which also removes the entry, as the count of
  // 0 shows.
  EXPECT_EQ(asset_cache_get_file(path.c_str(), 0, false), nullptr);
  EXPECT_EQ(asset_cache_entry_count(), 0);
  // Back on disk, it is loaded afresh.
  write_file(path, crunched_file({"skin2.cqbm_pc"}, ""));
  asset_cache_qfile_data* entry = asset_cache_get_file(path.c_str(), 0, false);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(full_names(entry), std::vector<std::string>{"skin2.cqbm_pc"});

  // A file that is not a crunched file is not cached and gives its pool memory back.
  std::string plain = put("plain.csmesh_pc", "not a crunched file at all, just text");
  // Taken after the file is written, so the comparison below covers the failed load alone.
  uint32_t offset = pool_->get_offset();
  EXPECT_EQ(asset_cache_get_file(plain.c_str(), 0, true), nullptr);
  EXPECT_EQ(pool_->get_offset(), offset);
}

TEST_F(asset_cache_test, payload_follows_wanted_and_whole_file) {
  std::string path = put("rig.csmesh_pc", crunched_file({}, "0123456789"));
  asset_cache_qfile_data* entry = asset_cache_get_file(path.c_str(), 4, false);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->get_data()), entry->get_data_size()), "0123");
  EXPECT_EQ(entry->get_dependency_count(), 0);
  EXPECT_EQ(entry->get_dependency_base_name(0), nullptr);

  // A second file is used so that the entry already cached for the first, with its 4 bytes, cannot
  // answer this request.
  std::string whole = put("whole.csmesh_pc", crunched_file({}, "0123456789"));
  entry = asset_cache_get_file(whole.c_str(), 0, true);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry->get_data()), entry->get_data_size()), "0123456789");
}

TEST_F(asset_cache_test, dependencies_are_split_and_interned_once) {
  std::string a = put("a.csmesh_pc", crunched_file({"shared.cqbm_pc", "dir.v2\\noext", "x.cqbm_pc"}, ""));
  std::string b = put("b.csmesh_pc", crunched_file({"SHARED.cqbm_pc"}, ""));
  asset_cache_qfile_data* first = asset_cache_get_file(a.c_str(), 0, false);
  asset_cache_qfile_data* second = asset_cache_get_file(b.c_str(), 0, false);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->get_dependency_count(), 3);
  EXPECT_STREQ(first->get_dependency_base_name(0), "shared");
  EXPECT_STREQ(first->get_dependency_extension(0), ".cqbm_pc");
  EXPECT_STREQ(first->get_dependency_base_name(1), "dir.v2\\noext") << "a '.' before a separator is no extension";
  EXPECT_STREQ(first->get_dependency_extension(1), "");
  // EXPECT_EQ on two char pointers compares addresses, so this checks that both entries share one
  // stored name, not merely equal text.
  EXPECT_EQ(second->get_dependency_base_name(0), first->get_dependency_base_name(0))
      << "names are interned without case";
  EXPECT_EQ(first->get_dependency_extension(2), first->get_dependency_extension(0));
  // Index 3 is one past the last of the three dependencies; both ends of the range are checked.
  EXPECT_EQ(first->get_dependency_extension(3), nullptr);
  EXPECT_EQ(first->get_dependency_extension(-1), nullptr);

  char small[8];
  EXPECT_FALSE(first->get_dependency_full_name(0, small, sizeof small)) << "shared.cqbm_pc does not fit";
  // The 8-byte buffer takes 7 characters and the terminator, so the cut falls just after the dot
  // of the extension. A bad index leaves an empty string instead.
  EXPECT_STREQ(small, "shared.");
  EXPECT_FALSE(first->get_dependency_full_name(5, small, sizeof small));
  EXPECT_STREQ(small, "");
  // Six characters of name, eight of extension and the terminator make 15, the smallest buffer
  // that succeeds.
  char exact[15];
  EXPECT_TRUE(first->get_dependency_full_name(0, exact, sizeof exact));
  EXPECT_STREQ(exact, "shared.cqbm_pc");
}

TEST_F(asset_cache_test, a_manager_allocator_gets_every_load_back) {
  // SetUp has already started the cache on the pool, and a second start is refused while it runs.
  asset_cache_stop();
  system_memmgr* manager = default_allocator();
  ASSERT_TRUE(asset_cache_start(nullptr, PLATFORM_PC, manager, 0));
  std::string path = put("m.csmesh_pc", crunched_file({"t.cqbm_pc"}, std::string(5000, 'z')));
  // Read after the start and the file write, so only the load lies between the two readings. The
  // 5000-byte payload is loaded whole, so a block not given back would show in the total.
  size_t used = manager->private_get_used();
  ASSERT_NE(asset_cache_get_file(path.c_str(), 0, true), nullptr);
  EXPECT_EQ(manager->private_get_used(), used);
}

}  // namespace
