// Console scripts of any bytes, run with every console entry the tool registers, inside a
// folder of this process's own. Path separators in the script become '_' so that no
// command can name a file outside that folder (log_asserts, print_to_file write files);
// the settings a script may change are put back after every run.
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "qlib/base/qerror.h"
#include "qlib/console/console.h"

namespace fs = std::filesystem;

namespace {

std::string run_folder() { return fuzz_folder() + "/run"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  std::error_code error;
  fs::create_directories(run_folder(), error);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (char& c : text) {
    if (c == '/' || c == '\\') c = '_';
  }
  fuzz_empty_folder(run_folder());
  fuzz_write_file("run/fuzz.txt", text.data(), text.size());

  std::error_code error;
  const fs::path before = fs::current_path(error);
  fs::current_path(run_folder(), error);
  if (error) fuzz_fail("cannot enter the run folder");
  console_run_script("fuzz");
  if (console_script_running()) fuzz_fail("a script is still running after it returned");
  // What a script may have switched, back to how the tool starts.
  assert_log_close();
  console_set_output(CONSOLE_OUTPUT_STDOUT);
  console_set_window_open(false);
  Suppress_errors = true;
  Suppress_asserts = false;
  fs::current_path(before, error);
  return 0;
}
