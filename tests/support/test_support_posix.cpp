// What the tests need of the operating system on POSIX: temporary folders, standard output
// captured, programs run, the environment.
#include "support/test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "qlib/os/os_file.h"

namespace fs = std::filesystem;

temp_folder::temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "qtool_test_XXXXXX").string();
  // mkdtemp fills in the X characters in place, so it needs the writable buffer of pattern.
  char* made = mkdtemp(pattern.data());
  path_ = made ? made : pattern;
}

stdout_capture::stdout_capture() : stopped_(false) {
  // Text buffered before the capture goes to the real standard output; without this flush it would
  // end up in the file.
  fflush(stdout);
  char name[] = "/tmp/qtool_stdout_XXXXXX";
  int fd = mkstemp(name);
  file_ = name;
  // The copy of descriptor 1 is what stop() puts back. Once descriptor 1 refers to the file, fd
  // itself is no longer needed.
  saved_fd_ = dup(1);
  dup2(fd, 1);
  close(fd);
}

std::string stdout_capture::stop() {
  // The destructor calls stop() as well, so a second call must not restore or close the saved
  // descriptor again.
  if (stopped_) return "";
  stopped_ = true;
  // The flush has to come before the descriptor is restored, or the last captured text would go to
  // the real output.
  fflush(stdout);
  dup2(saved_fd_, 1);
  close(saved_fd_);
  std::string text = read_file(file_);
  unlink(file_.c_str());
  return text;
}

// In a forked child: the given streams as standard input, output and error, the folder as
// the current one, then the program; never returns.
[[noreturn]] static void exec_in(const std::string& program, const std::vector<std::string>& arguments,
                                 const std::string& folder, int in, int out, int err) {
  // The codes follow the shell's: 126 here, 127 when the program cannot be started. _exit leaves
  // the parent's copied stdio buffers unwritten and its exit handlers unrun.
  if (chdir(folder.c_str()) != 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // This runs after the chdir, so a relative program path is looked up from folder.
  execv(program.c_str(), argv.data());
  _exit(127);
}

run_result run_program(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& folder) {
  // Output goes to files, not pipes, so the parent can wait first and read afterwards without the
  // child blocking on a full pipe.
  temp_folder outputs;
  std::string out_name = outputs.file("out"), err_name = outputs.file("err");
  run_result result{-1, "", ""};
  pid_t child = fork();
  if (child == 0) {
    exec_in(program, arguments, folder, open("/dev/null", O_RDONLY),
            open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
            open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A program ended by signal 9 gives 128 + 9 = 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.output = read_file(out_name);
  result.errors = read_file(err_name);
  return result;
}

void set_environment(const char* name, const char* value) {
  if (value) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

bool on_windows() { return false; }

bool under_wine() { return false; }

bool make_fifo(const std::string& path) { return mkfifo(path.c_str(), 0644) == 0; }

std::string read_text_file(const std::string& path) { return read_file(path); }

bool set_file_write_time(const std::string& path, uint64_t windows_time) {
  os_file_info info;
  if (!os_file_attributes(path.c_str(), &info)) return false;
  // Working with the difference avoids converting between the 1601 epoch and the file clock's own.
  // One unit is 100 ns, so a delta of 5 moves the time by 500 ns.
  int64_t delta = int64_t(windows_time) - int64_t(info.write_time);
  std::error_code error;
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::nanoseconds(delta * 100), error);
  return !error;
}

int start_program(const std::string& program, const std::vector<std::string>& arguments,
                  const std::string& folder) {
  pid_t child = fork();
  if (child == 0) {
    int quiet = open("/dev/null", O_RDWR);
    exec_in(program, arguments, folder, quiet, quiet, quiet);
  }
  // Returns without waiting; the id must later go to wait_program or kill_program_after, which
  // reap the child.
  return child;
}

int wait_program(int pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int kill_program_after(int pid, unsigned microseconds) {
  usleep(microseconds);
  // A program that has already ended stays unreaped until the wait below, so its own exit status
  // is returned instead of 137.
  kill(pid, SIGKILL);
  return wait_program(pid);
}

run_result run_with_file_size_limit(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::string& folder, unsigned limit_kib) {
  // bash takes the first argument after the script as $0, here the program, and the rest as "$@".
  // An ignored signal stays ignored across exec, and exec makes the status the program's own. The
  // limit also holds for the captured output files.
  std::vector<std::string> shell = {"-c", "trap '' XFSZ; ulimit -f " + std::to_string(limit_kib) + "; exec \"$0\" \"$@\"",
                                    program};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  return run_program("/bin/bash", shell, folder);
}
