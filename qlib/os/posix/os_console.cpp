#include "qlib/os/os_console.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "qlib/os/os_prompt.h"

void os_open_missing_standard_streams() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one, the ones below it being open by now.
    int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
      dup2(opened, descriptor);
      close(opened);
    }
  }
}

bool os_stderr_is_terminal() { return isatty(STDERR_FILENO) == 1; }

bool os_stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

bool os_prompt_is_interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }

FILE* os_divert_stdout_to_stderr() {
  // Flushed first, or text already buffered would come out on standard error.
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

// The arguments are the bytes the caller passed; names are UTF-8 bytes already.
void os_utf8_arguments(int*, char***) {}

void os_stream_set_binary(FILE*, bool) {}
