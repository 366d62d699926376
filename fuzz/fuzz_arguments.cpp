// The argument scan over any argument vector: the input is split at its zero bytes into
// arguments and handed to driver_scan_arguments, run in a folder that holds a packfile, an
// asm file and two loose files made by the project's writers, so that the commands have
// something to read. Every argument is kept to a single path component (separators
// become '_', ".." becomes "__"), so that no run can reach outside that folder; the folder
// is set back to its starting files after every run.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "tool/driver.h"
#include "tool/list_format.h"
#include "tool/tool_settings.h"

namespace fs = std::filesystem;

namespace {

const size_t MAX_ARGUMENTS = 64;
const size_t MAX_ARGUMENT_LENGTH = 300;

std::string template_folder() { return fuzz_folder() + "/template"; }
std::string run_folder() { return fuzz_folder() + "/run"; }

void make_templates() {
  std::error_code error;
  fs::create_directories(template_folder(), error);
  fs::create_directories(run_folder(), error);
  const std::string folder = template_folder() + "/";
  const char text[] = "loose text file\n";
  const uint8_t bytes[] = {0, 1, 2, 3, 250, 251, 252, 253};
  fuzz_write_file("template/b.txt", text, sizeof text - 1);
  fuzz_write_file("template/c.bin", bytes, sizeof bytes);
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  if (!packfile_build_start((folder + "a.qpp_pc").c_str(), options) ||
      !packfile_build_add_file((folder + "b.txt").c_str(), 0) ||
      !packfile_build_add_file((folder + "c.bin").c_str(), 0) || !packfile_build_finish(true)) {
    fuzz_fail("cannot make the template packfile");
  }
  stream2_report_sets_clear();
  if (!stream2_asm_save((folder + "g.asm_pc").c_str(), /*write_str2=*/false, PLATFORM_PC, nullptr)) {
    fuzz_fail("cannot make the template asm file");
  }
}

void restore_run_folder() {
  std::error_code error;
  // libFuzzer's timers interrupt system calls; the copy does not retry by itself.
  for (int attempt = 0; attempt < 10; ++attempt) {
    fuzz_empty_folder(run_folder());
    error.clear();
    fs::copy(template_folder(), run_folder(), fs::copy_options::overwrite_existing | fs::copy_options::recursive,
             error);
    if (!error) return;
  }
  fuzz_fail("cannot restore the run folder:", error.message());
}

// One argument per zero-terminated piece, each kept to a single path component.
std::vector<std::string> split_arguments(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments;
  arguments.push_back("qtool");
  size_t start = 0;
  while (start <= size && arguments.size() < MAX_ARGUMENTS) {
    size_t end = start;
    while (end < size && data[end] != 0) ++end;
    std::string piece(reinterpret_cast<const char*>(data) + start, end - start);
    if (piece.size() > MAX_ARGUMENT_LENGTH) piece.resize(MAX_ARGUMENT_LENGTH);
    for (char& c : piece) {
      if (c == '/' || c == '\\') c = '_';
    }
    if (piece == "..") piece = "__";
    if (end < size || !piece.empty()) arguments.push_back(piece);
    start = end + 1;
  }
  return arguments;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  make_templates();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments = split_arguments(data, size);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);

  restore_run_folder();
  std::error_code error;
  const fs::path before = fs::current_path(error);
  fs::current_path(run_folder(), error);
  if (error) fuzz_fail("cannot enter the run folder");
  driver_scan_arguments(static_cast<int>(arguments.size()), argv.data());
  // The setting points into this call's arguments; the listing form is the run's own.
  tool_settings.working_dir = ".";
  tool_settings.list_format = LIST_FORMAT_TEXT;
  fs::current_path(before, error);
  for (const fs::directory_entry& entry : fs::directory_iterator(fuzz_folder(), error)) {
    std::string name = entry.path().filename().string();
    if (name != "template" && name != "run") fuzz_fail("a command wrote outside its folder:", name);
  }
  if (packfile_temp_count() != 0) fuzz_fail("a command left a packfile mounted");
  if (packfile_build_active()) fuzz_fail("a command left its packfile build open");
  stream2_report_sets_clear();
  return 0;
}
