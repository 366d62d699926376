#include "qlib/util/debug_print.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_debug.h"

static std::atomic<cs_wrapper*> print_lock{nullptr};
static char print_buffer[1024];

void debug_print_lock() { cs_wrapper_create_once(print_lock)->enter(); }

void debug_print_unlock() { cs_wrapper_create_once(print_lock)->leave(); }

void debug_print(const char* format, ...) {
  debug_print_lock();
  va_list args;
  va_start(args, format);
  vsnprintf(print_buffer, sizeof print_buffer, format, args);
  va_end(args);
  fputs(print_buffer, stdout);
  os_debugger_output(print_buffer);
  debug_print_unlock();
}
