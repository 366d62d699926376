/*
 * Hands debug text to a replaceable sink, looks for a tracer, and breaks or exits on request.
 */
#include "qlib/os/os_debug.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

static std::atomic<os_debugger_sink_fn> debugger_sink{nullptr};

void os_debugger_output(const char* text) {
  // One load serves both test and call, so a concurrent reset to null cannot slip between them.
  os_debugger_sink_fn sink = debugger_sink.load();
  if (sink) sink(text);
}

void os_set_debugger_sink(os_debugger_sink_fn sink) { debugger_sink.store(sink); }

// The kernel names the tracer's process id on the "TracerPid:" line of the status file.
bool os_debugger_attached() {
  FILE* status = fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  bool attached = false;
  while (fgets(line, sizeof line, status)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      attached = atoi(line + 10) != 0;
      break;
    }
  }
  fclose(status);
  return attached;
}

void os_debug_break() {
  // Untraced, SIGTRAP would by default end the process.
  if (os_debugger_attached()) raise(SIGTRAP);
}

void os_exit_now(int code) {
  // _exit skips stdio's own flushing and the atexit handlers.
  fflush(stdout);
  _exit(code);
}
