// The extract and list commands over a packfile of any bytes, run through the tool's own
// argument scan. Whatever the entry names, nothing may appear outside the output folder,
// and nothing but plain files inside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "qlib/cfile/packfile_read.h"
#include "tool/driver.h"
#include "tool/tool_settings.h"

namespace fs = std::filesystem;

namespace {

const char* const PACKFILE = "fuzz.qpp_pc";
const char* const OUTPUT = "out";

// The private folder holds the packfile and the output folder, the output folder only
// plain files named as single components.
void check_folders(const std::string& output) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(fuzz_folder(), error)) {
    std::string name = entry.path().filename().string();
    if (name != PACKFILE && name != OUTPUT) fuzz_fail("extraction wrote outside its folder:", name);
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(output, error)) {
    if (!entry.is_regular_file(error) || entry.is_symlink(error)) {
      fuzz_fail("extraction made something other than a file:", entry.path().string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string packfile = fuzz_write_file(PACKFILE, data, size);
  const std::string output = fuzz_folder() + "/" + OUTPUT;
  std::error_code error;
  fs::remove_all(output, error);
  std::string arguments[] = {"qtool", "-working_dir", output, "-extract_packfile", packfile,
                             "-list_packfile", packfile};
  char* argv[sizeof arguments / sizeof arguments[0]];
  int argc = 0;
  for (std::string& argument : arguments) argv[argc++] = &argument[0];
  driver_scan_arguments(argc, argv);
  // The setting points into this call's arguments.
  tool_settings.working_dir = ".";
  if (packfile_temp_count() != 0) fuzz_fail("the extracted packfile stayed mounted");
  check_folders(output);
  return 0;
}
