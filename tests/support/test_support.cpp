#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "qlib/os/os_debug.h"

namespace fs = std::filesystem;

temp_folder::temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qtool_test_XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : pattern;
}

temp_folder::~temp_folder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

stdout_capture::stdout_capture() : stopped_(false) {
  fflush(stdout);
  char name[] = "/tmp/qtool_stdout_XXXXXX";
  int fd = mkstemp(name);
  file_ = name;
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

stdout_capture::~stdout_capture() { stop(); }

std::string stdout_capture::stop() {
  if (stopped_) return "";
  stopped_ = true;
  fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  std::string text = read_file(file_);
  unlink(file_.c_str());
  return text;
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

debugger_capture::~debugger_capture() { os_set_debugger_sink(debugger_to_stderr); }

std::string debugger_capture::text() const {
  std::lock_guard<std::mutex> hold(debugger_mutex);
  return debugger_text;
}

void debugger_capture::clear() {
  std::lock_guard<std::mutex> hold(debugger_mutex);
  debugger_text.clear();
}

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& folder) {
  temp_folder outputs;
  std::string out_name = outputs.file("out"), err_name = outputs.file("err");
  run_result result{-1, "", ""};
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = read_file(out_name);
  result.errors = read_file(err_name);
  return result;
}

int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder) {
  pid_t child = fork();
  if (child == 0) {
    if (chdir(folder.c_str()) != 0) _exit(126);
    int quiet = open("/dev/null", O_RDWR);
    dup2(quiet, 0);
    dup2(quiet, 1);
    dup2(quiet, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return child;
}

int wait_program(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int kill_program_after(int pid, unsigned microseconds) {
  usleep(microseconds);
  kill(pid, SIGKILL);
  return wait_program(pid);
}

run_result run_with_file_size_limit(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::string& folder, unsigned limit_kib) {
  std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit_kib) + "; exec \"$0\" \"$@\"",
                                    program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_program("/bin/bash", shell, folder);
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
  if (bytes.size() < 2048) return names;
  uint32_t count = word(0x154), dir_size = word(0x15C);
  uint32_t block = 2048 + (dir_size + 2047) / 2048 * 2048;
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
