/*
 * Runs the asset assembler through small builds on files written to a temporary folder, then
 * checks the containers, packfiles, log lines and pool marks they leave. The fixture brings up the
 * file layer, the asset cache and the streaming system around each of its tests. A build goes
 * through a fixed order of calls: begin, start a container, add files, finish the container,
 * finish the build. The table of always-loaded bitmaps outlives a build, so the fixture makes the
 * assembler forget it on both sides of a test. The extension rules are a plain lookup and are
 * tested without the fixture.
 */
#include "game/gamewide/asset_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/gamewide/game_stream2_register.h"
#include "qlib/asset/asset_cache.h"
#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/qerror.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "qlib/util/log.h"
#include "qlib/util/qlib_system.h"
#include "stream2/stream2_test_support.h"
#include "support/crunched_file.h"
#include "support/library_pools.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

struct bitmap {
  std::string name;
  // Becomes this many consecutive frame records in the peg, so the peg's frame count can exceed
  // its bitmap count.
  int frames;
};

// A single-file pc peg of the bitmaps, 16 zero bytes per frame.
void write_peg(const std::string& path, const std::vector<bitmap>& bitmaps) {
  // The frames hold bare pointers into the names in bitmaps, and the header points at this vector,
  // so both must stay alive and unchanged until peg_save returns.
  std::vector<peg_frame> frames;
  for (const bitmap& b : bitmaps) {
    for (int f = 0; f < b.frames; ++f) {
      peg_frame frame = {};
      frame.width = 4;
      frame.height = 4;
      frame.format = BM_FORMAT_PC_DXT1;
      // Only the first frame of a bitmap carries the count and the rest carry 0. The bitmaps
      // {"Sky", 3} and {"font", 1} give 3, 0, 0, 1, with a bitmap_count of 2 and a frame_count of
      // 4.
      frame.num_frames = f == 0 ? uint16_t(b.frames) : 0;
      frame.name = b.name.c_str();
      frame.mip_levels = 1;
      frame.size = 16;
      frames.push_back(frame);
    }
  }
  peg_header header = {};
  header.signature = PEG_SIGNATURE;
  header.version = PEG_VERSION;
  header.platform = PLATFORM_PC;
  header.bitmap_count = uint16_t(bitmaps.size());
  header.frame_count = uint16_t(frames.size());
  header.alignment = peg_platform_alignment(PLATFORM_PC);
  header.frames = frames.data();
  // A failed ASSERT returns from this helper only, so the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(peg_save(&header, path.c_str(), nullptr), 1) << path;
}


// The library as the tool brings it up, run inside a fresh current folder.
class asset_assembler_test : public ::testing::Test {
 protected:
  // The library is brought up once and stays up for later suites, hence the check. Its own file
  // layer is left off because SetUp starts one for each test in that test's folder.
  static void SetUpTestSuite() {
    if (!qlib_system_is_initialised()) {
      qlib_system_settings settings;
      settings.main_pool_size = TEST_MAIN_POOL_SIZE;
      ASSERT_TRUE(qlib_system_init(nullptr, /*start_file_layer=*/false, &settings));
    }
  }
  void SetUp() override {
    Suppress_errors = true;
    saved_folder_ = fs::current_path();
    // Must come before the tests write anything: they use relative names, which have to land in
    // the temporary folder.
    fs::current_path(folder_.path());
    packfile_settings packfiles = small_packfile_settings();
    ASSERT_TRUE(cf_init(nullptr, &packfiles, 0, /*qdir_setup=*/true));
    cf_add_source(CF_SOURCE_PACKFILE, DEVICE_DISK, false);
    cf_add_source(CF_SOURCE_STANDARD, DEVICE_DISK, true);
    ASSERT_TRUE(asset_cache_start(nullptr, PLATFORM_PC, test_pool(), 0));
    stream2_reset_stats();
    ASSERT_TRUE(stream2_init(test_stream2_settings()));
    ASSERT_TRUE(game_stream2_register(nullptr));
    // The table is kept for the whole process, so entries from an earlier test would otherwise
    // answer this test's queries.
    asset_assembler_forget_always_loaded();
    qlog_register_listener(&log_);
    // Taken last, so that the restore in TearDown drops what the test body put in the pool and
    // leaves alone what lay below it after set-up.
    pool_mark_ = test_pool()->private_mark();
  }
  // Undoes SetUp roughly in reverse. The listener goes first, so log_ records nothing of the
  // shutdown, and the current folder is changed back before folder_ is destroyed with the fixture.
  void TearDown() override {
    qlog_unregister_listener(&log_);
    asset_assembler_forget_always_loaded();
    stream2_shutdown();
    asset_cache_stop();
    cf_shutdown();
    test_pool()->private_restore_to_mark(pool_mark_, QLIB_SRC);
    fs::current_path(saved_folder_);
    Suppress_errors = false;
  }

  // Resets the assembler for the pc platform before beginning. A test that wants to see a second
  // begin refused has to call asset_assembler_begin itself, since this helper resets first and
  // asserts success.
  static void begin(const char* asset) {
    asset_assembler_reset(PLATFORM_PC);
    asset_begin_record record = {asset, test_pool(), test_dynamic_pool(), 0, 1, 0};
    ASSERT_TRUE(asset_assembler_begin(record));
  }
  // Passes the result back instead of asserting it, so a test can also check that starting a
  // container without a build is refused.
  static bool start(const char* asset, uint8_t type) {
    asset_container_record record = {asset, type, 0, ASSET_SIZE_GROUP_DEFAULT, ASSET_MAX_PRIMS, 0, 0, nullptr};
    return asset_assembler_start_container(record);
  }

  // Bitmaps that only a mounted packfile holds: their loose copies are elsewhere.
  void mount_bitmaps(const std::vector<std::string>& names) {
    // The loose halves stay in this subfolder, so a bare name such as paint.cqbm_pc does not exist
    // as a loose file in the current folder.
    fs::create_directory("textures");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    ASSERT_TRUE(packfile_build_start("textures.qpp_pc", options));
    for (const std::string& name : names) {
      // Each bitmap is a pair of files, one for the cpu and one for the gpu, so two names give
      // four packfile entries.
      write_file("textures/" + name + ".cqbm_pc", std::string(24, 'c'));
      write_file("textures/" + name + ".gqbm_pc", std::string(40, 'g'));
      ASSERT_TRUE(packfile_build_add_file(("textures/" + name + ".cqbm_pc").c_str(), 0));
      ASSERT_TRUE(packfile_build_add_file(("textures/" + name + ".gqbm_pc").c_str(), 0));
    }
    // The packfile has to be finished before it can be mounted from disk.
    ASSERT_TRUE(packfile_build_finish(true));
    ASSERT_TRUE(packfile_mount("textures.qpp_pc", nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false));
  }

  // "name type enabled" for every entry of a container.
  static std::vector<std::string> listing(const stream2_container* container) {
    std::vector<std::string> lines;
    // A null container gives an empty list, so a failed build shows up as a mismatch in the
    // comparison and not as a crash.
    for (uint32_t i = 0; container && i < container->entry_count; ++i) {
      const stream2_prim* prim = stream2_entry_prim(container->entries[i]);
      lines.push_back(std::string(prim->name) + " " + std::to_string(prim->type) +
                      (stream2_entry_enabled(container->entries[i]) ? " on" : " off"));
    }
    return lines;
  }

  // The entry names of a mounted packfile.
  static std::vector<std::string> packed_names(const char* packfile) {
    std::vector<std::string> names;
    // A packfile that cannot be mounted also gives an empty list. A successful mount is left in
    // place until TearDown shuts the file layer down.
    if (!packfile_mount(packfile, nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false)) return names;
    const q_packfile* record = packfile_lookup(packfile);
    for (uint32_t i = 0; record && i < record->num_files; ++i) names.push_back(record->dir[i].name);
    return names;
  }

  temp_folder folder_;
  fs::path saved_folder_;
  recording_listener log_;
  uint32_t pool_mark_ = 0;
};

}  // namespace

TEST(asset_file_rule, extensions_of_the_build_platform_only_ignoring_case) {
  struct rule_case {
    const char* path;
    target_platform platform;
    // The expected prim type. A missing rule is turned into 0 below, so 0 can stand for "no rule"
    // only while no real rule uses that type.
    int type;  // 0: no rule
    bool expands;
  };
  // The rows vary one thing at a time: letter case, path separators, the platform suffix, the gpu
  // half of a pair, and a matching extension that sits on a folder and not on the file.
  const rule_case cases[] = {
      {"car.csmesh_pc", PLATFORM_PC, 19, true},
      {"dir\\Body.CCMESH_PC", PLATFORM_PC, 5, true},
      {"skeleton.rig_pc", PLATFORM_PC, 20, false},
      {"car.ccar_pc", PLATFORM_PC, 1, false},
      {"car.cpeg_pc", PLATFORM_PC, 16, false},
      {"logo.CQBM_pc", PLATFORM_PC, 16, false},
      {"car.ccar_ps3", PLATFORM_PC, 0, false},
      {"car.ccar_ps3", PLATFORM_PS3, 1, false},
      {"car.csmesh_xbox2", PLATFORM_XBOX2, 19, true},
      {"car.gcar_pc", PLATFORM_PC, 0, false},
      {"readme.txt", PLATFORM_PC, 0, false},
      {"car", PLATFORM_PC, 0, false},
      {"folder.ccar_pc/car", PLATFORM_PC, 0, false},
      // Written without their '.', the morph and material-library rows match nothing.
      {"face.cmorph_pc", PLATFORM_PC, 0, false},
      {"car.matlib_pc", PLATFORM_PC, 0, false},
      {"cmorph_pc", PLATFORM_PC, 0, false},
  };
  for (const rule_case& c : cases) {
    const asset_file_rule* rule = asset_file_rule_for(c.path, c.platform);
    EXPECT_EQ(rule ? rule->prim_type : 0, c.type) << c.path;
    if (rule) {
      EXPECT_EQ(rule->expand_dependencies != 0, c.expands) << c.path;
    }
  }
}

TEST_F(asset_assembler_test, always_loaded_pegs_are_read_once_and_count_frames) {
  // "Sky" here and "sky" in the next peg are the same bitmap to the table, because names are
  // compared without regard to case.
  write_peg("startup.cpeg_pc", {{"Sky", 3}, {"font", 1}});
  write_peg("always_loaded.cpeg_pc",
            {{"sky", 1}, {std::string(70, 'n'), 1}, {"glow", 2}});  // the long name cannot be a bitmap
  // always_loaded_veh.cpeg_pc is missing: skipped.
  EXPECT_TRUE(asset_assembler_is_always_loaded("SKY.cqbm_pc"));
  EXPECT_TRUE(asset_assembler_is_always_loaded("glow.cqbm_pc"));
  // Names are matched with the bitmap extension, so the same base name with a peg extension is not
  // found.
  EXPECT_FALSE(asset_assembler_is_always_loaded("glow.cpeg_pc"));
  EXPECT_FALSE(asset_assembler_is_always_loaded("wheel.cqbm_pc"));
  always_loaded_bitmap_table& table = asset_assembler_always_loaded_table();
  // Sky, font and glow. The two sky bitmaps share one entry and the 70-character name adds none.
  EXPECT_EQ(table.count(), 3);
  // Frames add up across pegs: 3 from startup and 1 from always_loaded.
  EXPECT_EQ(*table.find_value("sky.cqbm_pc"), 4);
  EXPECT_EQ(*table.find_value("font.cqbm_pc"), 1);
  EXPECT_EQ(*table.find_value("glow.cqbm_pc"), 2);
  EXPECT_TRUE(asset_assembler_get_state().pegs_registered);

  // Once per process: a peg that appears later is not read.
  write_peg("always_loaded_veh.cpeg_pc", {{"wheel", 1}});
  EXPECT_FALSE(asset_assembler_is_always_loaded("wheel.cqbm_pc"));
  // Forgetting also clears the record that the pegs were read, so the next query reads them again
  // and now finds the peg written above.
  asset_assembler_forget_always_loaded();
  EXPECT_TRUE(asset_assembler_is_always_loaded("wheel.cqbm_pc"));
}

TEST_F(asset_assembler_test, a_damaged_always_loaded_peg_is_skipped) {
  // Two kinds of damage are covered: this file is filler from its first byte, while the next one
  // starts as a real peg and is cut short.
  write_file("startup.cpeg_pc", std::string(30, 'x'));
  std::string cut = "always_loaded.cpeg_pc";
  write_peg(cut, {{"glow", 1}});
  std::string bytes = read_file(cut);
  write_file(cut, bytes.substr(0, bytes.size() - 20));  // the names run past the data
  write_peg("always_loaded_veh.cpeg_pc", {{"wheel", 1}});
  EXPECT_FALSE(asset_assembler_is_always_loaded("glow.cqbm_pc"));
  // The intact peg is the last of the three, so finding wheel shows that neither damaged file
  // stopped the reading.
  EXPECT_TRUE(asset_assembler_is_always_loaded("wheel.cqbm_pc"));
}

TEST_F(asset_assembler_test, mesh_dependencies_come_from_packfiles_and_always_loaded_ones_are_not_packed) {
  // The glow bitmap is both always loaded and present in the packfile, which separates "listed but
  // switched off" from "not found".
  write_peg("always_loaded.cpeg_pc", {{"glow", 1}});
  mount_bitmaps({"paint", "glow"});
  // With its extension this name is 88 characters long. It is expected to be missing from the
  // container's entries.
  std::string long_name(80, 'l');
  write_file("car.csmesh_pc", crunched_file({"paint.cqbm_pc", "glow.cqbm_pc", "gone.cqbm_pc", long_name + ".cqbm_pc"},
                                       std::string(64, 'm')));
  write_file("car.gsmesh_pc", std::string(96, 'G'));
  // Loose copies beside the mesh are not what the bitmaps are taken from.
  write_file("gone.cqbm_pc", "loose");
  write_file("gone.gqbm_pc", "loose");

  begin("car");
  ASSERT_TRUE(start("car", 1));
  EXPECT_TRUE(asset_assembler_add_file("car.csmesh_pc"));
  stream2_container* car = asset_assembler_finish_container(nullptr, 0);
  // The mesh comes first, then its dependencies in the order the mesh names them. The glow entry
  // is kept but disabled, while gone and the long name get no entry.
  EXPECT_EQ(listing(car), (std::vector<std::string>{"car.csmesh_pc 19 on", "paint.cqbm_pc 16 on",
                                                    "glow.cqbm_pc 16 off"}));
  EXPECT_EQ(log_.count("Could not find (gone.cqbm_pc) referenced by (car.csmesh_pc)"), 1) << log_.all();
  // The loose copies of gone were passed over, yet loose files must be usable again afterwards, so
  // the source has to be enabled here.
  EXPECT_TRUE(cf_source_enabled(CF_SOURCE_STANDARD, DEVICE_DISK));
  EXPECT_TRUE(asset_assembler_finish());

  EXPECT_TRUE(file_exists("car.asm_pc"));
  // Each enabled entry contributes its cpu file followed by its gpu file, so two enabled entries
  // make four names and the disabled glow leaves none.
  EXPECT_EQ(packed_names("car.str2_pc"),
            (std::vector<std::string>{"car.csmesh_pc", "car.gsmesh_pc", "paint.cqbm_pc", "paint.gqbm_pc"}));
}

TEST_F(asset_assembler_test, a_file_named_twice_is_added_once_and_its_bitmaps_share_its_size_group) {
  mount_bitmaps({"skin"});
  write_file("body.ccmesh_pc", crunched_file({"skin.cqbm_pc"}, "mesh"));
  write_file("body.gcmesh_pc", "gpu");
  begin("guy");
  ASSERT_TRUE(start("guy", 7));
  EXPECT_TRUE(asset_assembler_add_file("body.ccmesh_pc"));
  // Differs from the first call only in case. The repeat still reports success, but the listing
  // below has one mesh and one bitmap.
  EXPECT_TRUE(asset_assembler_add_file("BODY.ccmesh_pc"));  // added once
  stream2_container* guy = asset_assembler_finish_container(nullptr, 0);
  EXPECT_EQ(listing(guy), (std::vector<std::string>{"body.ccmesh_pc 5 on", "skin.cqbm_pc 16 on"}));
  for (uint32_t i = 0; guy && i < guy->entry_count; ++i) {
    EXPECT_EQ(stream2_entry_prim(guy->entries[i])->size_group, 0);
  }
  asset_assembler_finish();
}

TEST_F(asset_assembler_test, a_missing_asset_cache_is_reported_and_the_build_goes_on) {
  write_file("car.csmesh_pc", crunched_file({"paint.cqbm_pc"}, "mesh"));
  write_file("car.gsmesh_pc", "gpu");
  // Undoes part of SetUp. TearDown stops the cache a second time, so stopping it twice has to be
  // acceptable.
  asset_cache_stop();
  begin("car");
  ASSERT_TRUE(start("car", 1));
  // The capture covers the add alone, so the comparison below sees nothing printed by other steps.
  stdout_capture out;
  EXPECT_TRUE(asset_assembler_add_file("car.csmesh_pc"));
  // The whole report is compared, including the source position it prints, so a change to either
  // the condition or the position fails here.
  EXPECT_EQ(out.stop(),
            "Assertion Failed! (asset_cache_initialized())\nFile: game\\gamewide\\asset_assembler - Line:640\n");
  // Without the cache the bitmap dependency is lost, but the mesh itself is still added.
  EXPECT_EQ(listing(asset_assembler_finish_container(nullptr, 0)),
            (std::vector<std::string>{"car.csmesh_pc 19 on"}));
  EXPECT_TRUE(asset_assembler_finish());
}

TEST_F(asset_assembler_test, finish_gives_back_the_marks_and_the_scratch_pool) {
  write_file("car.ccar_pc", "cpu");
  write_file("car.gcar_pc", "gpu");
  uint32_t before = test_pool()->private_mark();
  // Called before the allocators are counted, so that the creation of this pool cannot be mistaken
  // for the scratch pool that begin adds.
  test_dynamic_pool();  // made on first use
  int allocators = allocator_registry_count();
  begin("car");
  // Strictly greater, because the build takes more from the pool than the bare scratch size.
  EXPECT_GT(test_pool()->private_mark(), before + ASSET_SCRATCH_POOL_SIZE);
  EXPECT_EQ(allocator_registry_count(), allocators + 1);
  EXPECT_STREQ(asset_assembler_get_state().scratch_pool->get_name(), "tmp container mem");
  // One build at a time.
  asset_begin_record again = {"other", test_pool(), test_dynamic_pool(), 0, 1, 0};
  EXPECT_FALSE(asset_assembler_begin(again));
  ASSERT_TRUE(start("car", 1));
  EXPECT_TRUE(asset_assembler_add_file("car.ccar_pc"));
  // A file with no extension rule is refused, but the build stays open and can still be finished.
  EXPECT_FALSE(asset_assembler_add_file("car.txt"));
  asset_assembler_finish_container(nullptr, 0);
  EXPECT_TRUE(asset_assembler_finish());
  // Equality and not just a smaller mark: the scratch pool and everything else the build took must
  // be gone.
  EXPECT_EQ(test_pool()->private_mark(), before);
  EXPECT_EQ(allocator_registry_count(), allocators);
  const assembler_state& state = asset_assembler_get_state();
  EXPECT_EQ(state.allocator, nullptr);
  EXPECT_EQ(state.scratch_pool, nullptr);
  EXPECT_STREQ(state.asset_name, "");
  // Nothing begun: nothing to finish, nothing to add to.
  EXPECT_FALSE(asset_assembler_finish());
  EXPECT_FALSE(start("car", 1));
  EXPECT_FALSE(asset_assembler_add_file("car.ccar_pc"));
}

TEST_F(asset_assembler_test, a_build_left_open_at_finish_is_dropped) {
  write_file("car.ccar_pc", "cpu");
  write_file("car.gcar_pc", "gpu");
  begin("car");
  ASSERT_TRUE(start("car", 1));
  EXPECT_TRUE(asset_assembler_add_file("car.ccar_pc"));
  // The container was started but never finished. Finishing the build still succeeds, and the
  // checks below show that no open build and no container named car remain.
  EXPECT_TRUE(asset_assembler_finish());
  EXPECT_EQ(stream2_open_build_count(), 0);
  EXPECT_EQ(stream2_find_container("car"), nullptr);
}

TEST_F(asset_assembler_test, long_asset_names_are_cut_to_63_characters) {
  std::string name(80, 'a');
  begin(name.c_str());
  EXPECT_EQ(std::string(asset_assembler_get_state().asset_name), name.substr(0, 63));
  ASSERT_TRUE(start(name.c_str(), 4));
  stream2_container* items = asset_assembler_finish_container(nullptr, 0);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(std::string(items->name), name.substr(0, 63));
  char path[256];
  // Asked for before the build is finished, because finishing empties the asset name. The result
  // is 72 characters: 2 for the folder prefix, 63 for the name and 7 for the extension.
  ASSERT_TRUE(asset_assembler_asm_path(path, sizeof path));
  EXPECT_EQ(std::string(path), ".\\" + name.substr(0, 63) + ".asm_pc");
  EXPECT_TRUE(asset_assembler_finish());
  EXPECT_TRUE(file_exists(name.substr(0, 63) + ".asm_pc"));
}
