// Extraction never writes through a symbolic link planted in its output folder: neither an
// existing file elsewhere is overwritten nor a new one made where a dangling link points; the
// link is replaced by the entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

bool is_link(const std::string& path) {
  std::error_code error;
  return fs::is_symlink(fs::symlink_status(path, error));
}

// A folder with sources/{kept,fresh,plain}.txt, a packfile of them in the layout asked for,
// outside/victim.txt, and out/ holding a link kept.txt -> ../outside/victim.txt and a dangling
// link fresh.txt -> ../outside/created.txt.
struct planted_links {
  temp_folder folder;

  explicit planted_links(bool condensed, uint32_t compression) {
    static const bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
    EXPECT_TRUE(layer_ready);
    fs::create_directories(folder.file("sources"));
    fs::create_directories(folder.file("outside"));
    fs::create_directories(folder.file("out"));
    write_file(folder.file("sources/kept.txt"), "entry bytes of kept\n");
    write_file(folder.file("sources/fresh.txt"), "entry bytes of fresh\n");
    write_file(folder.file("sources/plain.txt"), "entry bytes of plain\n");
    write_file(folder.file("outside/victim.txt"), "must stay as it is\n");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.compression_type = compression;
    options.condensed = condensed;
    options.quiet = true;
    EXPECT_TRUE(packfile_build_start(folder.file("p.qpp_pc").c_str(), options));
    for (const char* name : {"kept.txt", "fresh.txt", "plain.txt"}) {
      EXPECT_TRUE(packfile_build_add_file(folder.file(std::string("sources/") + name).c_str(), 0));
    }
    EXPECT_TRUE(packfile_build_finish(true));
    fs::create_symlink("../outside/victim.txt", folder.file("out/kept.txt"));
    fs::create_symlink("../outside/created.txt", folder.file("out/fresh.txt"));
  }

  void expect_links_not_followed() {
    EXPECT_EQ(read_file(folder.file("outside/victim.txt")), "must stay as it is\n");
    EXPECT_FALSE(file_exists(folder.file("outside/created.txt")));
    // The links themselves are replaced by the entries, never written through.
    EXPECT_FALSE(is_link(folder.file("out/kept.txt")));
    EXPECT_FALSE(is_link(folder.file("out/fresh.txt")));
    EXPECT_EQ(read_file(folder.file("out/kept.txt")), "entry bytes of kept\n");
    EXPECT_EQ(read_file(folder.file("out/fresh.txt")), "entry bytes of fresh\n");
    // The entry without a link in its way is written as usual.
    EXPECT_EQ(read_file(folder.file("out/plain.txt")), "entry bytes of plain\n");
  }
};

}  // namespace

TEST(extract_symlinks, links_in_the_output_folder_are_not_followed) {
  if (on_windows()) GTEST_SKIP() << "symbolic links need a privilege on Windows that tests do not have";
  struct {
    const char* label;
    bool condensed;
    uint32_t compression;
  } layouts[] = {
      {"plain", false, ZC_NONE},
      {"compressed", false, ZC_ZLIB_BEST},
      {"condensed compressed", true, ZC_ZLIB_BEST},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    planted_links setup(layout.condensed, layout.compression);
    run_result r = run_program(QTOOL_PATH, {"-working_dir", "out", "-extract_packfile", "p.qpp_pc"},
                               setup.folder.path());
    EXPECT_EQ(r.status, 0);
    setup.expect_links_not_followed();
  }
}

TEST(extract_symlinks, the_no_link_write_mode_of_the_file_layer) {
  if (on_windows()) GTEST_SKIP() << "symbolic links need a privilege on Windows that tests do not have";
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));
  temp_folder folder;
  write_file(folder.file("target.txt"), "old");
  fs::create_symlink("target.txt", folder.file("link.txt"));

  EXPECT_EQ(cf_open(folder.file("link.txt").c_str(), "wbn"), nullptr);
  EXPECT_EQ(read_file(folder.file("target.txt")), "old");

  // A plain name, new or existing, is written as with "wb".
  for (const char* name : {"new.txt", "target.txt"}) {
    cfile* file = cf_open(folder.file(name).c_str(), "wbn");
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(cf_write("fresh", 5, file), 5u);
    cf_close(file);
    EXPECT_EQ(read_file(folder.file(name)), "fresh") << name;
  }

  // Without the letter the link is followed, as every other writer expects.
  cfile* followed = cf_open(folder.file("link.txt").c_str(), "wb");
  ASSERT_NE(followed, nullptr);
  cf_write("via", 3, followed);
  cf_close(followed);
  EXPECT_EQ(read_file(folder.file("target.txt")), "via");

  // The letter belongs to writing only.
  EXPECT_EQ(cf_open(folder.file("target.txt").c_str(), "rbn"), nullptr);
  EXPECT_EQ(cf_open(folder.file("target.txt").c_str(), "abn"), nullptr);
  EXPECT_EQ(cf_open(folder.file("target.txt").c_str(), "wbnn"), nullptr);
  cfile* both = cf_open(folder.file("target.txt").c_str(), "wben");
  EXPECT_NE(both, nullptr);
  cf_close(both);
}
