#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>

#include <sanitizer/lsan_interface.h>

#include "qlib/base/qerror.h"
#include "tool/startup.h"

namespace fs = std::filesystem;

// An assertion or a Cancel ends the process through os_exit_now, which libFuzzer would
// take for a normal exit and keep no input. The fuzz targets are linked with
// --wrap=_Z11os_exit_nowi (os_exit_now(int)), so that every such end is a finding.
extern "C" [[noreturn]] void __wrap__Z11os_exit_nowi(int code) {
  fprintf(stderr, "fuzz: the library ended the process with status %d (an assertion fired)\n", code);
  fflush(stderr);
  abort();
}

namespace {

std::string make_private_folder() {
  const char* root = getenv("FUZZ_TMPDIR");
  std::error_code error;
  fs::path base = root && root[0] ? fs::path(root) : fs::temp_directory_path(error);
  fs::create_directories(base, error);
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    snprintf(name, sizeof name, "qtool_fuzz_%08x%08x", random(), random());
    fs::path folder = base / name;
    if (fs::create_directory(folder, error)) return fs::absolute(folder).string();
  }
  fuzz_fail("cannot create a private folder under", base.string());
}

void remove_private_folder() {
  std::error_code error;
  fs::remove_all(fuzz_folder(), error);
}

}  // namespace

void fuzz_start_tool() {
  static bool started = false;
  if (started) return;
  started = true;
  // No prompt may wait for an answer in the middle of a run.
  Suppress_errors = true;
  // What start-up builds lives until the process ends (the targets never shut down), and
  // part of it is reached only through the main pool's block, which comes straight from
  // the system's pages where the leak checker does not look. Leaks of start-up and
  // shutdown are the business of scripts/valgrind_e2e.sh; here only what one input leaks
  // counts.
  __lsan_disable();
  tool_startup();
  // The game's pools are made when the first command needs them and then live as long as
  // what start-up made: made here, they are not counted against the input that first asks.
  tool_game_pools_ready();
  __lsan_enable();
  Suppress_errors = true;
}

const std::string& fuzz_folder() {
  static const std::string folder = make_private_folder();
  // Registered once the folder's name exists, so that it runs before the name is destroyed.
  static const bool removed_at_exit = atexit(remove_private_folder) == 0;
  (void)removed_at_exit;
  return folder;
}

std::string fuzz_write_file(const std::string& name, const void* data, size_t size) {
  std::string path = fuzz_folder() + "/" + name;
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) fuzz_fail("cannot write", path);
  if (size > 0 && fwrite(data, 1, size, file) != size) fuzz_fail("cannot write", path);
  fclose(file);
  return path;
}

void fuzz_empty_folder(const std::string& folder) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    fs::remove_all(entry.path(), error);
  }
}

void fuzz_fail(const char* why, const std::string& detail) {
  fprintf(stderr, "fuzz: %s %s\n", why, detail.c_str());
  fflush(stderr);
  abort();
}

uint32_t fuzz_touch(const void* data, size_t size) {
  const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(data);
  uint32_t sum = 0;
  for (size_t i = 0; i < size; ++i) sum += bytes[i];
  return sum;
}

size_t fuzz_touch_string(const char* text) {
  if (!text) return 0;
  size_t length = 0;
  while (static_cast<const volatile char*>(text)[length] != 0) ++length;
  return length;
}
