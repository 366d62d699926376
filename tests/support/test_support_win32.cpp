// What the tests need of the operating system on Windows: temporary folders, standard output
// captured, programs run, the environment.
#include "support/test_support.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned> made_count{0};

// A name under the temporary folder that no other test or process uses.
std::string unique_temp_name(const char* stem) {
  char name[96];
  snprintf(name, sizeof(name), "%s_%lu_%u_%lu", stem, GetCurrentProcessId(), made_count++,
           GetTickCount());
  return (fs::temp_directory_path() / name).string();
}

// One argument as the C runtime splits a command line again.
void append_quoted(std::string* line, const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) {
    *line += argument;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    line->append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    *line += c;
  }
  line->append(backslashes * 2, '\\');
  *line += '"';
}

std::string without_carriage_returns(const std::string& text) {
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) lines += text[i];
  }
  return lines;
}

HANDLE inheritable_file(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
  return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts program with its command line in folder and the three standard handles; the child
// inherits those and nothing else, so that programs started at once from several threads
// never hold each other's output files open.
bool start_with_handles(const std::string& program, std::string* line, const std::string& folder,
                        HANDLE in, HANDLE out, HANDLE err, PROCESS_INFORMATION* started) {
  HANDLE handles[3] = {in, out, err};
  int count = out == in ? 1 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  LPPROC_THREAD_ATTRIBUTE_LIST attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return false;
  bool made = false;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                count * sizeof(HANDLE), nullptr, nullptr)) {
    STARTUPINFOEXA startup;
    memset(&startup, 0, sizeof(startup));
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in;
    startup.StartupInfo.hStdOutput = out;
    startup.StartupInfo.hStdError = err;
    startup.lpAttributeList = attributes;
    made = CreateProcessA(program.c_str(), &(*line)[0], nullptr, nullptr, TRUE,
                          EXTENDED_STARTUPINFO_PRESENT, nullptr, folder.c_str(),
                          &startup.StartupInfo, started) != 0;
  }
  DeleteProcThreadAttributeList(attributes);
  return made;
}

}  // namespace

temp_folder::temp_folder() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    path_ = unique_temp_name("qtool_test");
    std::error_code error;
    if (fs::create_directory(path_, error)) return;
  }
}

stdout_capture::stdout_capture() : stopped_(false) {
  fflush(stdout);
  file_ = unique_temp_name("qtool_stdout");
  int fd = _open(file_.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  saved_fd_ = _dup(1);
  _dup2(fd, 1);
  _close(fd);
}

std::string stdout_capture::stop() {
  if (stopped_) return "";
  stopped_ = true;
  fflush(stdout);
  _dup2(saved_fd_, 1);
  _close(saved_fd_);
  std::string text = read_file(file_);
  _unlink(file_.c_str());
  return text;
}

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& folder) {
  temp_folder outputs;
  std::string out_name = outputs.file("out"), err_name = outputs.file("err");
  run_result result{-1, "", ""};
  std::string line;
  append_quoted(&line, program);
  for (const std::string& a : arguments) {
    line += ' ';
    append_quoted(&line, a);
  }
  HANDLE in = inheritable_file("NUL", false);
  HANDLE out = inheritable_file(out_name, true);
  HANDLE err = inheritable_file(err_name, true);
  PROCESS_INFORMATION started;
  // Under wine on a loaded machine a process start now and then fails outright; that is the
  // machine's, not the program's, so the start is tried again a few times.
  bool running = false;
  for (int attempt = 0; attempt < 5 && !running; ++attempt) {
    running = start_with_handles(program, &line, folder, in, out, err, &started);
    if (!running) Sleep(200);
  }
  if (running) {
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    result.status = static_cast<int>(code);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  // The C runtime writes the line ends of standard output and standard error as the
  // system's text files have them; the tests compare the lines.
  result.output = without_carriage_returns(read_file(out_name));
  result.errors = without_carriage_returns(read_file(err_name));
  return result;
}

void set_environment(const char* name, const char* value) { _putenv_s(name, value ? value : ""); }

bool on_windows() { return true; }

// wine's system library names its version; Windows' does not.
bool under_wine() {
  HMODULE system = GetModuleHandleA("ntdll.dll");
  return system && GetProcAddress(system, "wine_get_version") != nullptr;
}

bool make_fifo(const std::string&) { return false; }

std::string read_text_file(const std::string& path) {
  return without_carriage_returns(read_file(path));
}

bool set_file_write_time(const std::string& path, uint64_t windows_time) {
  HANDLE file = CreateFileA(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(windows_time);
  time.dwHighDateTime = static_cast<DWORD>(windows_time >> 32);
  bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
  CloseHandle(file);
  return set;
}

namespace {

// The processes started and not yet waited for, by id.
std::mutex started_mutex;
std::map<int, HANDLE> started_processes;

}  // namespace

int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder) {
  std::string line;
  append_quoted(&line, program);
  for (const std::string& a : arguments) {
    line += ' ';
    append_quoted(&line, a);
  }
  HANDLE quiet = inheritable_file("NUL", true);
  PROCESS_INFORMATION started;
  bool made = start_with_handles(program, &line, folder, quiet, quiet, quiet, &started);
  CloseHandle(quiet);
  if (!made) return -1;
  CloseHandle(started.hThread);
  std::lock_guard<std::mutex> hold(started_mutex);
  started_processes[static_cast<int>(started.dwProcessId)] = started.hProcess;
  return static_cast<int>(started.dwProcessId);
}

// The handle of a started process, taken off the list; null when it is not there.
static HANDLE take_started(int pid) {
  std::lock_guard<std::mutex> hold(started_mutex);
  auto found = started_processes.find(pid);
  if (found == started_processes.end()) return nullptr;
  HANDLE process = found->second;
  started_processes.erase(found);
  return process;
}

int wait_program(int pid) {
  HANDLE process = take_started(pid);
  if (!process) return -1;
  WaitForSingleObject(process, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  return static_cast<int>(code);
}

// Ends the process as SIGKILL would, with the status a POSIX shell reports for it.
int kill_program_after(int pid, unsigned microseconds) {
  Sleep(microseconds / 1000);
  {
    std::lock_guard<std::mutex> hold(started_mutex);
    auto found = started_processes.find(pid);
    if (found != started_processes.end()) TerminateProcess(found->second, 128 + 9);
  }
  return wait_program(pid);
}

// Windows sets no file-size limit on a process; the caller skips what needs one.
run_result run_with_file_size_limit(const std::string&, const std::vector<std::string>&,
                                    const std::string&, unsigned) {
  return run_result{-1, "", "no file-size limit on Windows"};
}
