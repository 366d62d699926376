#include "qlib/os/os_console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include "qlib/os/os_prompt.h"

bool os_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool os_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool os_prompt_is_interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

FILE* os_divert_stdout_to_stderr() {
  fflush(stdout);
  int original = dup(STDOUT_FILENO);
  if (original < 0) return nullptr;
  FILE* kept = fdopen(original, "w");
  if (!kept) {
    close(original);
    return nullptr;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    fclose(kept);
    return nullptr;
  }
  return kept;
}

int os_stderr_columns() {
  struct winsize size = {};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool os_stderr_enable_terminal_controls() { return true; }
