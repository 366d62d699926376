// The data pass tells its watcher about every entry it writes, in every layout and with
// any number of compressing threads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_progress.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "support/test_support.h"

namespace {

// The user pointer must be the vector registered with the hook. Push_back takes no lock, so this
// relies on reports arriving one at a time, even when four threads compress.
void remember(const packfile_write_progress& progress, void* user) {
  static_cast<std::vector<packfile_write_progress>*>(user)->push_back(progress);
}

}  // namespace

TEST(packfile_write_progress, every_entry_reported_in_order_up_to_the_whole_image) {
  // A static local runs cf_init once per process, so repeating the test reuses the first result.
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  ASSERT_TRUE(layer_ready);
  temp_folder folder;
  const std::vector<size_t> sizes = {70000, 0, 13, 300001, 5};
  std::vector<std::string> paths;
  for (size_t i = 0; i < sizes.size(); ++i) {
    paths.push_back(folder.file("f" + std::to_string(i) + ".bin"));
    std::vector<uint8_t> bytes = random_bytes(sizes[i], static_cast<uint32_t>(i));
    write_file(paths.back(), std::string(bytes.begin(), bytes.end()));
  }
  struct {
    bool condensed;
    uint32_t compression;
    uint32_t threads;
  } cases[] = {{false, 0, 1}, {true, 0, 1}, {false, ZC_ZLIB_BEST, 1}, {false, ZC_ZLIB_FAST, 4},
               {true, ZC_ZLIB_BEST, 1}, {true, ZC_ZLIB_BEST, 4}};
  for (const auto& c : cases) {
    std::vector<packfile_write_progress> seen;
    // The hook keeps the address of this iteration's vector, so it is set again for each case
    // before the build starts.
    packfile_write_set_progress_hook(remember, &seen);
    packfile_write_set_threads(c.threads);
    std::string out = folder.file("p.qpp_pc");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.compression_type = c.compression;
    options.condensed = c.condensed;
    options.quiet = true;
    ASSERT_TRUE(packfile_build_start(out.c_str(), options));
    for (const std::string& path : paths) ASSERT_TRUE(packfile_build_add_file(path.c_str(), 0));
    ASSERT_TRUE(packfile_build_finish(false));
    // Copied before the release, so the checks below do not depend on the build's state.
    uint32_t data_size = packfile_header_record().data_size;
    packfile_build_release();
    std::string what = std::to_string(c.condensed) + "/" + std::to_string(c.compression) + "/" + std::to_string(c.threads);
    ASSERT_FALSE(seen.empty()) << what;
    for (size_t i = 1; i < seen.size(); ++i) {
      // Entries must strictly grow but may skip: counts 1, 3, 5 would pass. Bytes may repeat,
      // because the empty file can add none.
      EXPECT_GT(seen[i].entries_done, seen[i - 1].entries_done) << what;
      EXPECT_GE(seen[i].bytes_done, seen[i - 1].bytes_done) << what;
    }
    const packfile_write_progress& last = seen.back();
    // The empty file counts as an entry too. Bytes are checked against the header's data_size, not
    // the 370019 input bytes, which compression can change.
    EXPECT_EQ(last.entries_done, 5u) << what;
    EXPECT_EQ(last.entries_total, 5u) << what;
    EXPECT_EQ(last.bytes_done, data_size) << what;
    EXPECT_EQ(last.bytes_total, data_size) << what;
  }
  // The last vector is gone by now, so clearing the hook keeps later builds from writing through a
  // dangling pointer.
  packfile_write_set_progress_hook(nullptr, nullptr);
  packfile_write_set_threads(1);
}
