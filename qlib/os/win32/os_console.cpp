#include "qlib/os/os_console.h"

#include <windows.h>
#include <fcntl.h>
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

// The runtime's descriptor and the system's handle both: lines go through either. A handle
// the process was started without is never written to; the null device stands in for it.
void os_open_missing_standard_streams() {
  const DWORD HANDLES[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int descriptor = 0; descriptor <= STDERR_DESCRIPTOR; ++descriptor) {
    if (_get_osfhandle(descriptor) < 0) {
      int opened = _open("NUL", descriptor == 0 ? _O_RDONLY : _O_WRONLY);
      if (opened >= 0 && opened != descriptor) {
        _dup2(opened, descriptor);
        _close(opened);
      }
    }
    HANDLE handle = GetStdHandle(HANDLES[descriptor]);
    intptr_t runtime = _get_osfhandle(descriptor);
    if ((!handle || handle == INVALID_HANDLE_VALUE) && runtime >= 0) {
      SetStdHandle(HANDLES[descriptor], reinterpret_cast<HANDLE>(runtime));
    }
  }
}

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
