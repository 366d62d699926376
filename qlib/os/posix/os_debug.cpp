#include "qlib/os/os_debug.h"

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

#include "qlib/os/posix/os_system_services.h"

static std::atomic<os_debugger_sink_fn> debugger_sink{nullptr};

void os_debugger_output(const char* text) {
  // One load serves both test and call, so a concurrent reset to null cannot slip between them.
  os_debugger_sink_fn sink = debugger_sink.load();
  if (sink) sink(text);
}

void os_set_debugger_sink(os_debugger_sink_fn sink) { debugger_sink.store(sink); }

bool os_debugger_attached() { return os_tracer_attached(); }

void os_debug_break() {
  // Untraced, SIGTRAP would by default end the process.
  if (os_debugger_attached()) raise(SIGTRAP);
}

void os_exit_now(int code) {
  // _exit skips stdio's own flushing and the atexit handlers.
  fflush(stdout);
  _exit(code);
}
