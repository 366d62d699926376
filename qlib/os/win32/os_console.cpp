#include "qlib/os/os_console.h"

#include <windows.h>
#include <io.h>

#include "qlib/os/os_prompt.h"

namespace {

// True when the standard handle is a console window.
bool is_console(DWORD which) {
  DWORD mode;
  HANDLE handle = GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

const int STDOUT_DESCRIPTOR = 1;
const int STDERR_DESCRIPTOR = 2;

}  // namespace

bool os_stderr_is_terminal() { return is_console(STD_ERROR_HANDLE); }

bool os_stdout_is_terminal() { return is_console(STD_OUTPUT_HANDLE); }

// A build machine's pipes and files are no console: no question may wait there for a
// window nobody sees.
bool os_prompt_is_interactive() {
  return is_console(STD_INPUT_HANDLE) && is_console(STD_ERROR_HANDLE);
}

FILE* os_divert_stdout_to_stderr() {
  fflush(stdout);
  int original = _dup(STDOUT_DESCRIPTOR);
  if (original < 0) return nullptr;
  FILE* kept = _fdopen(original, "w");
  if (!kept) {
    _close(original);
    return nullptr;
  }
  if (_dup2(STDERR_DESCRIPTOR, STDOUT_DESCRIPTOR) < 0) {
    fclose(kept);
    return nullptr;
  }
  // What writes to the system's handle rather than the runtime's descriptor follows too.
  SetStdHandle(STD_OUTPUT_HANDLE, GetStdHandle(STD_ERROR_HANDLE));
  return kept;
}
