// "-build_vehicle | -build_character | -build_item | -build_preload_item asset files...":
// one container per asset, its asm file and str2 packfile in the current folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "game/gamewide/game_pool_setup.h"
#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"
#include "qlib/bmpman/peg.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "game/game_stream2_fixture.h"
#include "support/crunched_file.h"
#include "support/test_support.h"
#include "tool/tool_pools.h"

namespace {

// Runs the real tool in a fresh folder holding two small file pairs, then reads the results back
// in two ways: the asm file through the library's own loader, the str2 packfile by having the tool
// extract it. The containers read from an asm file are allocated from this fixture's pools, not
// the tool's.
class asset_build : public game_stream2_fixture {
 protected:
  void SetUp() override {
    game_stream2_fixture::SetUp();
    ASSERT_TRUE(game_pool_setup(permanent_pool()));
    scratch_memory.resize(1 << 20);
    // The pool works inside the vector's storage, so scratch_memory must not be resized after
    // this.
    scratch.init(scratch_memory.data(), scratch_memory.size(), "Untitled:", 1, 0);
    put("car.ccar_pc", std::string(100, 'c'));
    put("car.gcar_pc", std::string(300, 'g'));
    put("car.cpeg_pc", std::string(40, 'p'));
    put("car.gpeg_pc", std::string(120, 'q'));
  }
  void TearDown() override {
    // The containers a test loaded are dropped while the base fixture's system is still up; the
    // game pools are shut down last.
    stream2_report_sets_clear();
    game_stream2_fixture::TearDown();
    game_pool_shutdown();
  }
  void put(const std::string& name, const std::string& bytes) { write_file(folder.file(name), bytes); }
  run_result qtool(const std::vector<std::string>& arguments) {
    // The test folder is the program's current folder, so relative operands are found there and
    // the files it builds land there.
    return run_program(QTOOL_PATH, arguments, folder.path());
  }

  // Every container of an asm file as "name type: prim type, prim type, ...".
  std::vector<std::string> containers_in(const std::string& asm_name) {
    // Containers of an earlier load are dropped first, so a test can read several asm files in
    // turn and see only the last one's.
    stream2_report_sets_clear();
    stream2_load_options none = {0, 0, 0, 0};
    std::vector<std::string> lines;
    // A missing or unreadable file gives an empty list, which fails the caller's comparison
    // instead of ending the test here. The existence check comes first, so the loader is not
    // called for a missing file.
    if (!file_exists(folder.file(asm_name)) ||
        !stream2_asm_load(nullptr, folder.file(asm_name).c_str(), &containers, &scratch, nullptr, &none)) {
      return lines;
    }
    // The lambda captures nothing, so that it can be passed as a plain function; the list reaches
    // it through the user pointer.
    stream2_visit_containers(
        [](stream2_container* container, void* user) {
          std::string line = std::string(container->name) + " " + std::to_string(container->type->id) + ":";
          for (uint32_t i = 0; i < container->entry_count; ++i) {
            const stream2_prim* prim = stream2_entry_prim(container->entries[i]);
            // The separator goes before each primitive, so a container without any ends at the
            // colon, as in "hat 4:".
            line += std::string(i ? ", " : " ") + prim->name + " " + std::to_string(prim->type);
          }
          static_cast<std::vector<std::string>*>(user)->push_back(line);
          return true;
        },
        &lines);
    // Only whole lines are sorted, so tests need not know the order of the visit; the primitives
    // within a line keep the container's order.
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Unpacks a str2 packfile with the tool into a folder of its own; the names it holds.
  std::vector<std::string> unpacked(const std::string& str2, const std::string& into) {
    // The packfile is named relative to the current folder, while the extracted files go to the
    // working folder.
    qtool({"-working_dir", into, "-extract_packfile", str2});
    std::vector<std::string> names;
    // Throws when the folder does not exist, which fails the test.
    for (const auto& entry : std::filesystem::directory_iterator(folder.file(into))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void expect_same_file(const std::string& copy, const std::string& original) {
    // A file that cannot be read gives an empty string, so two missing files would compare equal;
    // callers check the unpacked names first.
    EXPECT_EQ(read_file(folder.file(copy)), read_file(folder.file(original))) << copy;
  }

  temp_folder folder;
  dynamic_mempool containers{"tool dynamic pool"};
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

}  // namespace

TEST_F(asset_build, vehicle_container_lists_its_files_and_packs_their_data) {
  put("car.txt", "notes");
  put("car.ccar_ps3", "other platform");
  // The first "car" is the asset's name and the rest are its files. Of these the repeated .ccar_pc
  // counts once, and the .txt and .ccar_ps3 files are passed over without failing the run.
  run_result r = qtool({"-working_dir", "wd", "-build_vehicle", "car", "car.ccar_pc", "car.txt", "car.cpeg_pc",
                        "car.ccar_pc", "car.ccar_ps3"});
  EXPECT_EQ(r.status, 0);
  // The whole output is compared, so any further message on standard output fails the test.
  EXPECT_EQ(r.output, "qdir_restore: Qdir file 'qdir_pc' not found!.\n");
  // Written into the current folder, whatever the working folder.
  EXPECT_FALSE(file_exists(folder.file("wd/car.asm_pc")));
  EXPECT_EQ(containers_in("car.asm_pc"), (std::vector<std::string>{"car 1: car.ccar_pc 1, car.cpeg_pc 16"}));
  // The gpu files were not operands; they are packed because their cpu files are.
  EXPECT_EQ(unpacked("car.str2_pc", "out"),
            (std::vector<std::string>{"car.ccar_pc", "car.cpeg_pc", "car.gcar_pc", "car.gpeg_pc"}));
  for (const char* name : {"car.ccar_pc", "car.cpeg_pc", "car.gcar_pc", "car.gpeg_pc"}) {
    expect_same_file(std::string("out/") + name, name);
  }
}

TEST_F(asset_build, the_first_operand_only_names_the_asset) {
  // The operand has a folder and a known extension, yet it gives only the name "car": no such
  // folder exists, the asm file lands in the current folder, and the container holds just the peg.
  qtool({"-build_vehicle", "dir/car.ccar_pc", "car.cpeg_pc"});
  EXPECT_EQ(containers_in("car.asm_pc"), (std::vector<std::string>{"car 1: car.cpeg_pc 16"}));
}

TEST_F(asset_build, mesh_dependencies_are_taken_from_packfiles_only) {
  // The mesh depends on a bitmap of always_loaded.peg and on one of its own; the tool
  // mounts no packfile, so neither is added, and neither lands in the str2 packfile.
  put("car.csmesh_pc", crunched_file({"glow.cqbm_pc", "paint.cqbm_pc"}, std::string(64, 'm')));
  put("car.gsmesh_pc", std::string(80, 'n'));
  // The bitmaps lie loose beside the mesh, so their absence below shows that a file in the folder
  // is not enough to be added.
  for (const char* name : {"glow.cqbm_pc", "glow.gqbm_pc", "paint.cqbm_pc", "paint.gqbm_pc"}) put(name, name);
  // Builds the smallest peg, one frame holding the one bitmap "glow". The header only points to
  // the frames, so the vector must live until the save.
  std::vector<peg_frame> frames(1);
  frames[0].num_frames = 1;
  frames[0].name = "glow";
  frames[0].size = 16;
  peg_header peg = {};
  peg.signature = PEG_SIGNATURE;
  peg.version = PEG_VERSION;
  peg.bitmap_count = 1;
  peg.frame_count = 1;
  peg.alignment = peg_platform_alignment(PLATFORM_PC);
  peg.frames = frames.data();
  ASSERT_EQ(peg_save(&peg, folder.file("always_loaded.cpeg_pc").c_str(), nullptr), 1);

  run_result r = qtool({"-build_vehicle", "car", "car.csmesh_pc", "car.ccar_pc"});
  EXPECT_EQ(r.status, 0);
  // The container system's own line on a bitmap it cannot find is heard without -verbose.
  EXPECT_NE(r.errors.find("Could not find (paint.cqbm_pc) referenced by (car.csmesh_pc)"), std::string::npos) << r.errors;
  // The mesh comes first because it was the first file operand, and neither bitmap follows it.
  EXPECT_EQ(containers_in("car.asm_pc"),
            (std::vector<std::string>{"car 1: car.csmesh_pc 19, car.ccar_pc 1"}));
  EXPECT_EQ(unpacked("car.str2_pc", "out"),
            (std::vector<std::string>{"car.ccar_pc", "car.csmesh_pc", "car.gcar_pc", "car.gsmesh_pc"}));
  expect_same_file("out/car.csmesh_pc", "car.csmesh_pc");
}

TEST_F(asset_build, the_same_asset_twice_keeps_the_first_container) {
  // The trailing option shows that refusing the second container does not end the run: its folder
  // must still be made.
  run_result r = qtool({"-build_vehicle", "car", "car.ccar_pc", "-build_vehicle", "car", "car.cpeg_pc",
                        "-working_dir", "after"});
  EXPECT_NE(r.output.find("Trying to create a container that already exists (car)! You probably have created a "
                          "new asset with a name that already exists. Aborting!\n"),
            std::string::npos)
      << r.output;
  EXPECT_TRUE(file_exists(folder.file("after")));
  // The peg was named only in the refused build, so finding it here or in the packfile would mean
  // that the second build had touched the first.
  EXPECT_EQ(containers_in("car.asm_pc"), (std::vector<std::string>{"car 1: car.ccar_pc 1"}));
  EXPECT_EQ(unpacked("car.str2_pc", "out"), (std::vector<std::string>{"car.ccar_pc", "car.gcar_pc"}));
}

TEST_F(asset_build, later_asm_files_hold_every_container_of_the_run) {
  put("hat.cpeg_pc", std::string(10, 'h'));
  put("hat.gpeg_pc", std::string(20, 'H'));
  put("guy.rig_pc", std::string(30, 'r'));
  put("box.cqbm_pc", std::string(12, 'b'));
  put("box.gqbm_pc", std::string(14, 'B'));
  // One run builds four assets in turn, one of each kind, and the containers pile up: car.asm_pc
  // holds one, guy.asm_pc two and box.asm_pc all four.
  run_result r = qtool({"-build_vehicle", "car", "car.ccar_pc", "-build_character", "guy", "guy.rig_pc",
                        "-build_item", "hat", "hat.cpeg_pc", "-build_preload_item", "box", "box.cqbm_pc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(containers_in("car.asm_pc"), (std::vector<std::string>{"car 1: car.ccar_pc 1"}));
  EXPECT_EQ(containers_in("guy.asm_pc"),
            (std::vector<std::string>{"car 1: car.ccar_pc 1", "guy 7: guy.rig_pc 20"}));
  // The number after each name is the container type: 1 for the vehicle, 7 for the character, 4
  // for the item and 5 for the preload item. The lines are in sorted order, not build order.
  EXPECT_EQ(containers_in("box.asm_pc"),
            (std::vector<std::string>{"box 5: box.cqbm_pc 16", "car 1: car.ccar_pc 1", "guy 7: guy.rig_pc 20",
                                      "hat 4: hat.cpeg_pc 16"}));
  // The first container's str2 packfile is built again beside each later asm file.
  EXPECT_EQ(unpacked("car.str2_pc", "car_out"), (std::vector<std::string>{"car.ccar_pc", "car.gcar_pc"}));
  EXPECT_EQ(unpacked("box.str2_pc", "box_out"), (std::vector<std::string>{"box.cqbm_pc", "box.gqbm_pc"}));
  expect_same_file("box_out/box.gqbm_pc", "box.gqbm_pc");
}

TEST_F(asset_build, operands_end_at_the_next_option) {
  // With no operand at all there is no asset name, and the usage text is printed.
  run_result r = qtool({"-build_item"});
  EXPECT_NE(r.output.find("USAGE: "), std::string::npos);
  // A name without files is enough: "-working_dir" ends the operands and takes effect itself, and
  // the asm file holds an empty container.
  r = qtool({"-build_item", "hat", "-working_dir", "made"});
  EXPECT_TRUE(file_exists(folder.file("made")));
  EXPECT_EQ(containers_in("hat.asm_pc"), (std::vector<std::string>{"hat 4:"}));
}

// A missing input, a full disk: the asset's old asm file and str2 packfile stay as they were
// (none is made when there were none), and the reason is told on standard error.
TEST_F(asset_build, an_asset_that_cannot_be_built_whole_leaves_its_old_files) {
  if (on_windows()) GTEST_SKIP() << "Windows sets no file-size limit on a process to stand for a full disk";
  // The 1 KiB limit is too small for any packfile, whose directory starts only at byte 2048.
  struct {
    const char* label;
    std::vector<std::string> arguments;
    unsigned limit_kib;  // 0: no limit
    std::string reason;
  } cases[] = {
      {"missing input", {"-build_vehicle", "car", "car.ccar_pc", "cat.cpeg_pc"}, 0,
       "qtool: cat.cpeg_pc: input of asset car is missing\n"},
      {"full disk", {"-build_vehicle", "car", "car.ccar_pc", "car.cpeg_pc"}, 1, ": File too large\n"},
  };
  for (bool had_old_files : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (had_old_files ? ", over old files" : ""));
      // Each case starts without outputs, whatever the one before left; removing a file that is
      // not there is no error.
      std::filesystem::remove(folder.file("car.asm_pc"));
      std::filesystem::remove(folder.file("car.str2_pc"));
      if (had_old_files) {
        ASSERT_EQ(qtool({"-build_vehicle", "car", "car.ccar_pc"}).status, 0);
      }
      // Without old files both strings are empty, which is also what reading a missing file gives
      // later; the existence check below tells missing from empty.
      const std::string old_asm = read_file(folder.file("car.asm_pc")), old_str2 = read_file(folder.file("car.str2_pc"));
      put("car.ccar_pc", std::string(5000, 'C'));  // so that the new str2 would differ
      run_result r = c.limit_kib ? run_with_file_size_limit(QTOOL_PATH, c.arguments, folder.path(), c.limit_kib)
                                 : qtool(c.arguments);
      // Put back before the next case, whose old files must be built from the 100-byte input
      // again.
      put("car.ccar_pc", std::string(100, 'c'));
      // The tool exits with 0 even when an asset could not be built, so the failure shows only in
      // the error text and the files.
      EXPECT_EQ(r.status, 0);
      EXPECT_NE(r.errors.find(c.reason), std::string::npos) << r.errors;
      EXPECT_EQ(file_exists(folder.file("car.asm_pc")), had_old_files);
      EXPECT_EQ(read_file(folder.file("car.asm_pc")), old_asm);
      if (c.limit_kib == 0) {
        EXPECT_EQ(read_file(folder.file("car.str2_pc")), old_str2);
      }
      // Searching backwards from position 0 matches only at the start of the name, so 0 would mean
      // that a temporary file was left behind; "car.asm_pc" gives npos.
      for (const auto& item : std::filesystem::directory_iterator(folder.path())) {
        EXPECT_NE(item.path().filename().string().rfind(".qtool-", 0), 0u) << item.path();
      }
    }
  }
}
