// "-build_packfile ... -combine_asms": asm inputs merged into one file, never stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/gamewide/game_pool_setup.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "tool/tool_pools.h"
#include "game/game_stream2_fixture.h"
#include "support/test_support.h"

namespace {

// Fixture whose asset files are made in this process with the stream2 calls, while the tool under
// test runs as a process of its own. The two share nothing but files in the temporary folder, so a
// container found after a load here came from the file the tool wrote, provided the report sets
// were cleared first.
class combine_asms : public game_stream2_fixture {
 protected:
  // Base set-up comes first, then the pools and the scratch memory, since make_asset needs all of
  // them. The .ccar_pc files are written with the same lengths that are later passed to
  // make_asset.
  void SetUp() override {
    game_stream2_fixture::SetUp();
    ASSERT_TRUE(game_pool_setup(permanent_pool()));
    scratch_memory.resize(1 << 20);
    scratch.init(scratch_memory.data(), scratch_memory.size(), "Untitled:", 1, 0);
    write_file(folder.file("car.ccar_pc"), std::string(100, 'c'));
    write_file(folder.file("bike.ccar_pc"), std::string(50, 'b'));
    write_file(folder.file("readme.txt"), "text");
    make_asset("car", 100);
    make_asset("bike", 50);
  }
  // Undoes SetUp in reverse: the containers go first, while the pools they were made with still
  // stand, and the game pools last.
  void TearDown() override {
    stream2_report_sets_clear();
    game_stream2_fixture::TearDown();
    game_pool_shutdown();
  }
  // An asset's own asm file holding one vehicle container of one primitive.
  void make_asset(const char* name, uint32_t size) {
    // Cleared before and after, so that car's container does not end up in bike.asm_pc, nor in
    // what a test loads later. A failed ASSERT here returns from this helper alone; the calling
    // test is marked failed but runs on.
    stream2_report_sets_clear();
    ASSERT_TRUE(stream2_container_start(name, &containers, &scratch, 1, 0, 0, nullptr, 2048));
    stream2_prepackaged sizes = {PRIM_PAIR, 0, size, size};
    stream2_container_add_prim(folder.file(std::string(name) + ".ccar_pc").c_str(), 1, 0, 0, 0, &sizes, nullptr);
    stream2_container_finish(false, nullptr, 0);
    ASSERT_TRUE(stream2_asm_save(folder.file(std::string(name) + ".asm_pc").c_str(), /*write_str2=*/false, PLATFORM_PC,
                                 nullptr));
    stream2_report_sets_clear();
  }
  run_result qtool(const std::vector<std::string>& arguments) {
    return run_program(QTOOL_PATH, arguments, folder.path());
  }

  temp_folder folder;
  dynamic_mempool containers{"tool dynamic pool"};
  // Backs scratch, which holds a pointer into it after SetUp: it must not be resized again, and it
  // stands before scratch so that it is destroyed after it.
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

}  // namespace

TEST_F(combine_asms, inputs_are_merged_and_the_combined_file_is_stored_last) {
  // The working folder takes the combined file alone: the patterns are still searched, and
  // out.qpp_pc still written, in the folder the tool was started in.
  run_result r = qtool({"-working_dir", "wd", "-build_packfile", "out.qpp_pc", "-combine_asms",
                        "global.asm_pc", "*.asm_pc", "readme.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("Error building"), std::string::npos) << r.output;
  std::string packfile = read_file(folder.file("out.qpp_pc"));
  EXPECT_EQ(packfile_entry_names(packfile), (std::vector<std::string>{"readme.txt", "global.asm_pc"}));
  ASSERT_TRUE(file_exists(folder.file("wd/global.asm_pc")));
  // The stored combined file is the one on disk, and it holds both containers.
  std::string combined = read_file(folder.file("wd/global.asm_pc"));
  // A plain byte search works because the combined file lies in the packfile unchanged and in one
  // piece.
  EXPECT_NE(packfile.find(combined), std::string::npos);
  stream2_load_options none = {0, 0, 0, 0};
  ASSERT_TRUE(stream2_asm_load(nullptr, folder.file("wd/global.asm_pc").c_str(), &containers, &scratch,
                               nullptr, &none));
  EXPECT_NE(stream2_find_container("car"), nullptr);
  EXPECT_NE(stream2_find_container("bike"), nullptr);
}

TEST_F(combine_asms, without_the_option_asm_files_are_stored_like_any_other) {
  qtool({"-build_packfile", "out.qpp_pc", "*.asm_pc"});
  // The names come sorted, not in order of creation: SetUp makes car before bike.
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("out.qpp_pc"))),
            (std::vector<std::string>{"bike.asm_pc", "car.asm_pc"}));
}

TEST_F(combine_asms, a_combined_file_that_cannot_be_written) {
  // readme.txt is a regular file, so no global.asm_pc can be created beneath it. The trailing
  // -working_dir shows that the rest of the command line is still carried out after the failed
  // build.
  run_result r = qtool({"-working_dir", "readme.txt", "-build_packfile", "out.qpp_pc", "-combine_asms",
                        "global.asm_pc", "*.asm_pc", "-working_dir", "after"});
  EXPECT_NE(r.output.find("Error building global asm file for packfile out.qpp_pc!\n"), std::string::npos)
      << r.output;
  EXPECT_EQ(read_file(folder.file("out.qpp_pc")), "");
  EXPECT_TRUE(file_exists(folder.file("after")));
}

// The combined file of an earlier run in the folder is never merged again: a container
// removed since is gone, and the earlier packfile of the output's name is not stored.
TEST_F(combine_asms, the_combined_file_of_an_earlier_run_is_no_input) {
  // With no -working_dir the combined file lands among the inputs, and "*.*" matches both it and
  // g.qpp_pc on the second run.
  std::vector<std::string> build = {"-build_packfile", "g.qpp_pc", "-combine_asms", "global.asm_pc", "*.*"};
  ASSERT_EQ(qtool(build).status, 0);
  // Just the asm file goes; bike.ccar_pc stays and is still expected among the stored names.
  std::remove(folder.file("bike.asm_pc").c_str());
  run_result r = qtool(build);
  EXPECT_NE(r.errors.find("qtool: skipped global.asm_pc: it is the combined asm file this command writes\n"),
            std::string::npos)
      << r.errors;
  EXPECT_NE(r.errors.find("qtool: skipped g.qpp_pc: it is the packfile this command writes\n"), std::string::npos);
  std::vector<std::string> names = packfile_entry_names(read_file(folder.file("g.qpp_pc")));
  EXPECT_EQ(names, (std::vector<std::string>{"bike.ccar_pc", "car.ccar_pc", "readme.txt", "global.asm_pc"}));
  stream2_report_sets_clear();
  stream2_load_options none = {0, 0, 0, 0};
  ASSERT_TRUE(stream2_asm_load(nullptr, folder.file("global.asm_pc").c_str(), &containers, &scratch, nullptr, &none));
  EXPECT_NE(stream2_find_container("car"), nullptr);
  EXPECT_EQ(stream2_find_container("bike"), nullptr);
}

// A full disk or a kill at any point: the old combined file and packfile, or whole new ones.
TEST_F(combine_asms, a_failed_or_killed_combine_keeps_the_old_files_or_writes_whole_ones) {
  if (on_windows()) GTEST_SKIP() << "Windows sets no file-size limit on a process to stand for a full disk";
  std::vector<std::string> build = {"-build_packfile", "out.qpp_pc", "-combine_asms", "global.asm_pc", "*.asm_pc",
                                    "readme.txt"};
  write_file(folder.file("readme.txt"), std::string(3 << 20, 'r'));  // so that a run takes a while
  for (int i = 0; i < 40; ++i) {  // and the combined file is larger than the disk's 1 KiB
    std::string name = "van" + std::to_string(i);
    write_file(folder.file(name + ".ccar_pc"), "v");
    make_asset(name.c_str(), 1);
  }
  // Two reference states are recorded: first the whole one with bike, then the old one without it,
  // which is left on disk. Putting bike back means a completed run must give the whole bytes
  // again, so the checks rely on equal inputs giving identical output.
  ASSERT_EQ(qtool(build).status, 0);
  const std::string whole_asm = read_file(folder.file("global.asm_pc")), whole_pack = read_file(folder.file("out.qpp_pc"));
  std::remove(folder.file("bike.asm_pc").c_str());
  ASSERT_EQ(qtool(build).status, 0);
  const std::string old_asm = read_file(folder.file("global.asm_pc")), old_pack = read_file(folder.file("out.qpp_pc"));
  make_asset("bike", 50);

  run_result r = run_with_file_size_limit(QTOOL_PATH, build, folder.path(), 1);
  EXPECT_NE(r.output.find("Error building global asm file for packfile out.qpp_pc!\n"), std::string::npos) << r.output;
  EXPECT_NE(r.errors.find("global.asm_pc: not written: File too large\n"), std::string::npos) << r.errors;
  EXPECT_EQ(read_file(folder.file("global.asm_pc")), old_asm);
  EXPECT_EQ(read_file(folder.file("out.qpp_pc")), old_pack);

  // The growing delays spread the kill over different stages of the run. Each file is judged by
  // itself, as a kill between the two replacements may leave a new combined file beside the old
  // packfile.
  for (unsigned delay : {0u, 1000u, 3000u, 6000u, 10000u, 20000u}) {
    int pid = start_program(QTOOL_PATH, build, folder.path());
    kill_program_after(pid, delay);
    std::string now_asm = read_file(folder.file("global.asm_pc")), now_pack = read_file(folder.file("out.qpp_pc"));
    EXPECT_TRUE(now_asm == old_asm || now_asm == whole_asm) << delay;
    EXPECT_TRUE(now_pack == old_pack || now_pack == whole_pack) << delay;
    // Back to the old state, or a round after a completed run would start from the whole files and
    // could no longer tell a kept file from a replaced one.
    write_file(folder.file("global.asm_pc"), old_asm);
    write_file(folder.file("out.qpp_pc"), old_pack);
  }
}
