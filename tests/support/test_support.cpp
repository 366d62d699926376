/*
 * Backs the shared test helpers with standard C++ and the platform layer: scoped folders and
 * captures, whole-file access, generated bytes and a small packfile name reader. Debugger output
 * goes through one process-wide sink, which points to standard error from static initialisation on
 * and to a shared, locked string while a debugger_capture lives.
 */
#include "support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qlib/os/os_debug.h"
#include "qlib/os/os_file.h"

namespace fs = std::filesystem;

temp_folder::~temp_folder() {
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing out of a destructor; a folder
  // that cannot be removed stays behind.
  fs::remove_all(path_, ignored);
}

stdout_capture::~stdout_capture() { stop(); }

// folder_ is declared before stream_, so it exists when the file is opened and is removed only
// after the destructor has closed the file.
stream_capture::stream_capture() : stream_(fopen(folder_.file("stream").c_str(), "wb")) {}

stream_capture::~stream_capture() {
  if (stream_) fclose(stream_);
}

std::string stream_capture::text() {
  // Closing flushes the buffered bytes before the file is read; the null then keeps the destructor
  // or a second call from closing it again.
  if (stream_) fclose(stream_);
  stream_ = nullptr;
  return read_file(folder_.file("stream"));
}

namespace {
std::mutex debugger_mutex;
std::string debugger_text;
void debugger_sink(const char* text) {
  std::lock_guard<std::mutex> hold(debugger_mutex);
  debugger_text += text;
}

// Death tests read standard error: the debugger output (assertion lines, Q_ERROR lines)
// goes there while no capture is active.
void debugger_to_stderr(const char* text) { fputs(text, stderr); }
struct install_debugger_to_stderr {
  install_debugger_to_stderr() { os_set_debugger_sink(debugger_to_stderr); }
} installed_at_start;

}  // namespace

debugger_capture::debugger_capture() {
  clear();
  os_set_debugger_sink(debugger_sink);
}

// Goes back to standard error, not to an outer capture's sink, so captures do not nest.
debugger_capture::~debugger_capture() { os_set_debugger_sink(debugger_to_stderr); }

std::string debugger_capture::text() const {
  std::lock_guard<std::mutex> hold(debugger_mutex);
  return debugger_text;
}

void debugger_capture::clear() {
  std::lock_guard<std::mutex> hold(debugger_mutex);
  debugger_text.clear();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return fs::exists(path); }

std::vector<std::string> packfile_entry_names(const std::string& bytes) {
  auto word = [&bytes](size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  };
  std::vector<std::string> names;
  // The header words at 0x154 and 0x15C lie inside the first 2048 bytes, so this check covers both
  // reads.
  if (bytes.size() < 2048) return names;
  uint32_t count = word(0x154), dir_size = word(0x15C);
  // The names start at the first 2048-byte boundary after the directory: a dir_size of 100 gives
  // 4096, and 2049 gives 6144.
  uint32_t block = 2048 + (dir_size + 2047) / 2048 * 2048;
  // Each entry takes 24 bytes and its first word is the name's offset; a table cut short ends the
  // loop early.
  for (uint32_t i = 0; i < count && 2048 + 24 * i + 4 <= bytes.size(); ++i) {
    uint32_t at = block + word(2048 + 24 * i);
    if (at < bytes.size()) names.push_back(bytes.c_str() + at);
  }
  return names;
}

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 1664525u + 1013904223u;
    // Takes the top byte, as the low bits of such a sequence repeat after short periods.
    out[i] = static_cast<uint8_t>(seed >> 24);
  }
  return out;
}

std::vector<uint8_t> text_bytes(size_t n) {
  const std::string words = "packfile entry sector name block directory data image ";
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[(i * 7 + i / 13) % words.size()]);
  return out;
}

std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

packfile_settings small_packfile_settings() {
  packfile_settings s = {};
  s.max_infos = 64;
  s.max_packfiles = 4;
  s.packfile_pool_size = 65536;
  s.max_temp_packfiles = 8;
  s.temp_pool_size = 262144;
  s.option = 1;
  return s;
}

bool unnamed_files_in(const std::string& folder) {
  os_file* file = os_file_open((folder + "/placeholder").c_str(), OS_OPEN_CREATE_UNNAMED);
  bool made = file != nullptr;
  os_file_close(file);
  return made;
}
