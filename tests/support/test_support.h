// Helpers shared by the tests: temporary folders, captured output, running qtool.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qlib/cfile/packfile_read.h"

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class temp_folder {
 public:
  temp_folder();
  ~temp_folder();
  temp_folder(const temp_folder&) = delete;
  temp_folder& operator=(const temp_folder&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures what the process writes to standard output between start and stop.
class stdout_capture {
 public:
  stdout_capture();
  ~stdout_capture();
  std::string stop();

 private:
  int saved_fd_;
  std::string file_;
  bool stopped_;
};

// A stream the code under test writes to, read back whole (a file in the temporary folder).
class stream_capture {
 public:
  stream_capture();
  ~stream_capture();
  stream_capture(const stream_capture&) = delete;
  stream_capture& operator=(const stream_capture&) = delete;
  FILE* stream() const { return stream_; }
  // Closes the stream; everything written to it.
  std::string text();

 private:
  temp_folder folder_;
  FILE* stream_;
};

// Collects the debugger output (the Q_ERROR lines) while alive.
class debugger_capture {
 public:
  debugger_capture();
  ~debugger_capture();
  std::string text() const;
  void clear();
};

// The result of running a program.
struct run_result {
  int status;          // exit code, or 128 + signal
  std::string output;  // standard output
  std::string errors;  // standard error
};

// Runs program with arguments in folder, standard input from the null device.
run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& folder);

// Sets a variable of the process's environment; a null value removes it.
void set_environment(const char* name, const char* value);

// True when the tests run on Windows, for the few checks whose form differs there.
bool on_windows();

// True under wine, where making and reading tens of thousands of files takes minutes.
bool under_wine();

// True when the platform layer makes unnamed files in folder (outputs then need no temporary
// name until they replace a file).
bool unnamed_files_in(const std::string& folder);

// Makes a FIFO (named pipe) at path; false where the platform has none (Windows).
bool make_fifo(const std::string& path);

// A file the C runtime wrote in text mode, its line ends read back as '\n'.
std::string read_text_file(const std::string& path);

// Sets a file's last-write time (100 ns units since 1601), to the unit.
bool set_file_write_time(const std::string& path, uint64_t windows_time);

// Starts a program in folder with its standard streams on /dev/null; answers its process id.
int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder);
// Waits for a started program; its status as run_result's.
int wait_program(int pid);
// Kills a started program with SIGKILL after a delay and reaps it; its status.
int kill_program_after(int pid, unsigned microseconds);

// Runs qtool-like program as on a full disk: files it writes may not grow past limit_kib
// KiB, and the signal of the limit is ignored, so that writes fail with "File too large".
run_result run_with_file_size_limit(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::string& folder, unsigned limit_kib);

// Bytes that do not compress (a linear congruential sequence), bytes that compress well
// (repeating words), and two runs of bytes one after the other.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);
std::vector<uint8_t> text_bytes(size_t n);
std::vector<uint8_t> joined(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The names of a little-endian packfile's entries, in directory order.
std::vector<std::string> packfile_entry_names(const std::string& packfile_bytes);

// Packfile tables small enough for tests.
packfile_settings small_packfile_settings();

// Whole-file helpers.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);
