#include "qlib/util/debug_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_debug.h"

namespace {

// The print lock, made on first use, and the one buffer every line is formatted into. The
// record has no constructor, so a line printed by a static initialiser finds it ready.
struct print_state {
  std::atomic<cs_wrapper*> lock;
  char buffer[DEBUG_PRINT_BUFFER_SIZE];
};
print_state state;

}  // namespace

void debug_print_lock() { cs_wrapper_create_once(state.lock)->enter(); }

void debug_print_unlock() { cs_wrapper_create_once(state.lock)->leave(); }

void debug_print(const char* format, ...) {
  debug_print_lock();
  va_list args;
  va_start(args, format);
  vsnprintf(state.buffer, sizeof state.buffer, format, args);
  va_end(args);
  fputs(state.buffer, stdout);
  os_debugger_output(state.buffer);
  debug_print_unlock();
}
