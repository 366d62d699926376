#include "qlib/os/os_debug.h"

#include <windows.h>

#include <cstdio>

#include <atomic>

static std::atomic<os_debugger_sink_fn> debugger_sink{nullptr};

void os_debugger_output(const char* text) {
  os_debugger_sink_fn sink = debugger_sink.load();
  if (sink) {
    sink(text);
  } else {
    OutputDebugStringA(text);
  }
}

void os_set_debugger_sink(os_debugger_sink_fn sink) { debugger_sink.store(sink); }

bool os_debugger_attached() { return IsDebuggerPresent() != 0; }

void os_debug_break() {
  if (os_debugger_attached()) DebugBreak();
}

// The C runtime buffers standard error too when it is no console, so every stream is
// written out before the process ends.
void os_exit_now(int code) {
  fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
  ExitProcess(static_cast<UINT>(code));  // only if the process could not end itself
}
