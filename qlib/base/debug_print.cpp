#include "qlib/base/debug_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_debug.h"

namespace {

// The print lock, made on first use, and the one buffer every line is formatted into. The
// record has no constructor, so a line printed by a static initialiser finds it ready.
struct print_state {
  std::atomic<cs_wrapper*> lock;
  char buffer[DEBUG_PRINT_BUFFER_SIZE];
  void (*before)();
  void (*after)(bool line_ended);
};
print_state state;

// One text onto standard output, between the hook's two calls; under the print lock.
void write_stdout(const char* text) {
  if (!state.before) {
    fputs(text, stdout);
    return;
  }
  state.before();
  fputs(text, stdout);
  // What stands on the terminal must be this text before anything is drawn below it.
  fflush(stdout);
  size_t length = strlen(text);
  state.after(length > 0 ? text[length - 1] == '\n' : false);
}

}  // namespace

void debug_print_lock() { cs_wrapper_create_once(state.lock)->enter(); }

void debug_print_unlock() { cs_wrapper_create_once(state.lock)->leave(); }

void debug_print_set_stdout_hook(void (*before)(), void (*after)(bool line_ended)) {
  debug_print_lock();
  bool whole = before && after;
  state.before = whole ? before : nullptr;
  state.after = whole ? after : nullptr;
  debug_print_unlock();
}

void debug_print(const char* format, ...) {
  debug_print_lock();
  va_list args;
  va_start(args, format);
  vsnprintf(state.buffer, sizeof state.buffer, format, args);
  va_end(args);
  write_stdout(state.buffer);
  os_debugger_output(state.buffer);
  debug_print_unlock();
}

void stdout_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!state.before) {
    vprintf(format, args);
    va_end(args);
    return;
  }
  // The text is formatted first, so that the hook learns whether it ends its line.
  char small[DEBUG_PRINT_BUFFER_SIZE];
  va_list again;
  va_copy(again, args);
  int length = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  char* text = small;
  if (length >= static_cast<int>(sizeof small)) {
    text = static_cast<char*>(malloc(static_cast<size_t>(length) + 1));
    if (text) vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
  }
  va_end(again);
  if (length < 0 || !text) {
    // Nothing to step around; the text still goes out as printf would write it.
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    return;
  }
  debug_print_lock();
  write_stdout(text);
  debug_print_unlock();
  if (text != small) free(text);
}
