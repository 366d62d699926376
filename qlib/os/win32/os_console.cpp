#include "qlib/os/os_console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "qlib/os/win32/os_wide_path.h"

#include "qlib/os/os_prompt.h"

namespace {

// True when the standard handle is a console window.
bool is_console(DWORD which) {
  DWORD mode;
  HANDLE handle = GetStdHandle(which);
  return handle && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

// The console mode standard error had before virtual-terminal processing was asked for,
// given back at exit so that the console is left as the tool found it.
struct console_mode_state {
  HANDLE handle;
  DWORD original;
  bool changed;
};
console_mode_state console_mode = {nullptr, 0, false};

void restore_console_mode() {
  if (console_mode.changed) SetConsoleMode(console_mode.handle, console_mode.original);
}

// The runtime's own split of the wide command line, so that quotes and backslashes mean what
// they always meant to qtool.exe; only the characters change.
struct wide_startup_info {
  int new_mode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** environment, int expand,
                              wide_startup_info* info);

// The converted arguments, kept for the process's life.
struct utf8_argument_store {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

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

int os_stderr_columns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// Consoles before virtual-terminal processing, and some that refuse it, show the sequences
// as text: the caller then clears with spaces.
bool os_stderr_enable_terminal_controls() {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode;
  if (!handle || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  if (!SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
  if (!console_mode.changed) {
    console_mode = {handle, mode, true};
    atexit(restore_console_mode);
  }
  // A console that takes the mode without keeping it does not act on it either.
  DWORD now;
  return GetConsoleMode(handle, &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

void os_utf8_arguments(int* argc, char*** argv) {
  static utf8_argument_store store;
  int count = 0;
  wchar_t** wide_arguments = nullptr;
  wchar_t** environment = nullptr;
  wide_startup_info info = {0};
  if (__wgetmainargs(&count, &wide_arguments, &environment, 0, &info) < 0 || !wide_arguments) return;
  store.texts.clear();
  for (int i = 0; i < count; ++i) store.texts.push_back(os_utf8_name(wide_arguments[i]));
  store.pointers.clear();
  for (std::string& text : store.texts) store.pointers.push_back(&text[0]);
  store.pointers.push_back(nullptr);
  *argc = count;
  *argv = store.pointers.data();
}

void os_stream_set_binary(FILE* stream, bool binary) {
  fflush(stream);
  _setmode(_fileno(stream), binary ? _O_BINARY : _O_TEXT);
}
