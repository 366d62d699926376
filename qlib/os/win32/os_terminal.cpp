#include "qlib/os/os_prompt.h"

#include <windows.h>

namespace {

// True when the standard handle is a console window.
bool is_console(DWORD which) {
  DWORD mode;
  HANDLE handle = GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

}  // namespace

// A build machine's pipes and files are no console: no question may wait there for a
// window nobody sees.
bool os_prompt_is_interactive() {
  return is_console(STD_INPUT_HANDLE) && is_console(STD_ERROR_HANDLE);
}
