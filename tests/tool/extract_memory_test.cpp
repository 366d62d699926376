// Extraction inflates into bounded pieces and writes each entry's bytes as they arrive: the
// tool's memory does not grow with the data image or an entry, which the test shows by
// running it under a data-size limit below the sizes it extracts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_write.h"
#include "support/test_support.h"

namespace {

// The limit counts the tool's fixed tables (reserved for the largest packfile, about 130 MiB
// of address space, mostly never touched) and what it allocates: an entry held whole, or the
// image of the two, would not fit beside the tables.
const size_t ENTRY_BYTES = 96u << 20;
const unsigned DATA_LIMIT_KIB = 192u << 10;

// Bytes that deflate quickly but differ along the entry, so that misplaced bytes show.
std::string large_bytes(size_t n, char seed) {
  std::string bytes(n, seed);
  for (size_t i = 0; i < n; i += 4096) bytes[i] = static_cast<char>((i >> 12) & 0x7F);
  return bytes;
}

void write_packfile(const std::string& path, bool condensed, const std::vector<std::string>& sources) {
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  ASSERT_TRUE(layer_ready);
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = 9;
  options.condensed = condensed;
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(path.c_str(), options));
  for (const std::string& source : sources) ASSERT_TRUE(packfile_build_add_file(source.c_str(), 16));
  ASSERT_TRUE(packfile_build_finish(true));
}

}  // namespace

TEST(extract_memory, large_images_and_entries_extract_under_a_small_data_limit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own memory does not fit the limit";
#endif
  if (on_windows()) GTEST_SKIP() << "the data-size limit is a POSIX resource limit";
  temp_folder folder;
  std::string sources = folder.file("sources");
  std::filesystem::create_directories(sources);
  const std::string a = large_bytes(ENTRY_BYTES, 'a'), b = large_bytes(ENTRY_BYTES, 'b');
  write_file(sources + "/a.bin", a);
  write_file(sources + "/b.bin", b);
  write_packfile(folder.file("image.str2_pc"), true, {sources + "/a.bin", sources + "/b.bin"});
  write_packfile(folder.file("entry.qpp_pc"), false, {sources + "/a.bin"});
  for (const char* packfile : {"image.str2_pc", "entry.qpp_pc"}) {
    SCOPED_TRACE(packfile);
    std::string out = folder.file(std::string("out_") + packfile);
    std::vector<std::string> shell = {"-c", "ulimit -d " + std::to_string(DATA_LIMIT_KIB) + "; exec \"$0\" \"$@\"",
                                      QTOOL_PATH, "-strict", "-working_dir", out, "-extract_packfile", packfile};
    run_result r = run_program("/bin/bash", shell, folder.path());
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    EXPECT_TRUE(read_file(out + "/a.bin") == a);
    if (std::string(packfile) == "image.str2_pc") {
      EXPECT_TRUE(read_file(out + "/b.bin") == b);
    }
  }
}
