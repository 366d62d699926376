// The writer takes files unchanged since the old packfile was written from its image.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/memory/mempool.h"
#include "qlib/util/qlib_system.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

class packfile_slurp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qlib_system_settings settings;
    qlib_system_init(nullptr, /*start_file_layer=*/false, &settings);
    packfile_settings packfiles = {4096, 64, 1 << 20, 64, 1 << 20, 1};
    cf_init(nullptr, &packfiles, 0, /*qdir_setup=*/false);
    // Another suite of this program may have started the file layer without packfiles.
    if (!packfile_system_is_initialised()) packfile_system_init(packfiles);
  }
  void SetUp() override {
    memory.resize(pool_size);
    pool.init(memory.data(), memory.size(), "slurp pool", 16, 0);
    write_file(folder.file("a.bin"), std::string(60000, 'a'));
    write_file(folder.file("b.bin"), std::string(60000, 'b'));
  }
  // Builds out.qpp_pc of the two files, slurping the old one when asked.
  std::string build(bool with_slurp) {
    std::string out = folder.file("out.qpp_pc");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.quiet = true;
    options.slurp_pool = with_slurp ? &pool : nullptr;
    EXPECT_TRUE(packfile_build_start(out.c_str(), options));
    EXPECT_TRUE(packfile_build_add_file(folder.file("a.bin").c_str(), 16));
    EXPECT_TRUE(packfile_build_add_file(folder.file("b.bin").c_str(), 16));
    EXPECT_TRUE(packfile_build_finish(true));
    return read_file(out);
  }
  void age(const std::string& name, int seconds) {
    fs::last_write_time(folder.file(name), fs::last_write_time(folder.file("out.qpp_pc")) - std::chrono::seconds(seconds));
  }

  size_t pool_size = 4 << 20;
  temp_folder folder;
  std::vector<uint8_t> memory;
  mempool pool;
};

}  // namespace

TEST_F(packfile_slurp, unchanged_files_come_from_the_old_packfile) {
  std::string first = build(false);
  ASSERT_GT(first.size(), 102400u);
  // a.bin changes its bytes but not its size and looks older than the packfile: it is taken
  // from the old image; b.bin is newer and comes from disk.
  write_file(folder.file("a.bin"), std::string(60000, 'A'));
  write_file(folder.file("b.bin"), std::string(60000, 'B'));
  age("a.bin", 100);
  fs::last_write_time(folder.file("b.bin"), fs::last_write_time(folder.file("out.qpp_pc")) + std::chrono::seconds(100));
  uint32_t mark = pool.private_mark();
  stdout_capture output;
  std::string second = build(true);
  EXPECT_EQ(output.stop(), "");
  EXPECT_NE(second.find(std::string(60000, 'a')), std::string::npos);
  EXPECT_NE(second.find(std::string(60000, 'B')), std::string::npos);
  EXPECT_EQ(pool.private_mark(), mark);  // the pool is given back at finish
}

TEST_F(packfile_slurp, a_changed_size_is_not_fresh) {
  build(false);
  write_file(folder.file("a.bin"), std::string(60001, 'A'));
  age("a.bin", 100);
  std::string second = build(true);
  EXPECT_NE(second.find(std::string(60001, 'A')), std::string::npos);
}

TEST_F(packfile_slurp, reports_when_nothing_is_slurped) {
  stdout_capture missing;
  build(true);
  EXPECT_EQ(missing.stop(), "unable to find packfile " + folder.file("out.qpp_pc") + "\n");

  write_file(folder.file("a.bin"), "tiny");
  write_file(folder.file("b.bin"), "tiny");
  build(false);  // 8 KiB: too small to be worth it, nothing said
  stdout_capture small;
  build(true);
  EXPECT_EQ(small.stop(), "");

  write_file(folder.file("a.bin"), std::string(3 << 20, 'x'));
  write_file(folder.file("b.bin"), std::string(2 << 20, 'y'));
  build(false);
  stdout_capture large;
  build(true);
  EXPECT_EQ(large.stop(), "packfile " + folder.file("out.qpp_pc") + " is too large to slurp!\n");
}
