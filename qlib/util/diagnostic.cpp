#include "qlib/util/diagnostic.h"

#include <cstdio>

namespace {

struct diagnostic_state_record {
  const char* program;
  void (*before_line)();
};

diagnostic_state_record diagnostic_state = {"qlib", nullptr};

}  // namespace

void diagnostic_set_program(const char* program) { diagnostic_state.program = program ? program : "qlib"; }

void diagnostic_set_before_line(void (*before_line)()) { diagnostic_state.before_line = before_line; }

void diagnostic_v(const char* format, va_list arguments) {
  // One formatted line and one write, so that lines of concurrent threads do not interleave.
  char line[4096];
  int prefix = snprintf(line, sizeof line, "%s: ", diagnostic_state.program);
  if (prefix < 0) return;
  int body = vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix) - 1, format, arguments);
  if (body < 0) return;
  size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body);
  if (length > sizeof line - 2) length = sizeof line - 2;
  line[length] = '\n';
  if (diagnostic_state.before_line) diagnostic_state.before_line();
  fwrite(line, 1, length + 1, stderr);
  fflush(stderr);
}

void diagnostic(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  diagnostic_v(format, arguments);
  va_end(arguments);
}
