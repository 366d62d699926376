#include "qlib/util/diagnostic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/os/os_file.h"

namespace {

struct diagnostic_state_record {
  const char* program;
  void (*before_line)();
};

diagnostic_state_record diagnostic_state = {"qlib", nullptr};

}  // namespace

void diagnostic_set_program(const char* program) { diagnostic_state.program = program ? program : "qlib"; }

void diagnostic_set_before_line(void (*before_line)()) { diagnostic_state.before_line = before_line; }

namespace {

// A line longer than the buffer keeps its start and its end, with "..." between them: the
// reason of a line stands at its end, and a long path in the middle is what gives way.
void shorten_in_the_middle(char* line, size_t capacity, size_t prefix, const char* format, va_list arguments) {
  va_list again;
  va_copy(again, arguments);
  int body = vsnprintf(nullptr, 0, format, again);
  va_end(again);
  char* whole = body > 0 ? static_cast<char*>(malloc(static_cast<size_t>(body) + 1)) : nullptr;
  if (!whole) return;  // the line stays cut at its end
  va_copy(again, arguments);
  vsnprintf(whole, static_cast<size_t>(body) + 1, format, again);
  va_end(again);
  const char GAP[] = "...";
  size_t room = capacity - prefix - 2 - (sizeof GAP - 1);
  size_t head = room / 4, tail = room - head;
  memcpy(line + prefix, whole, head);
  memcpy(line + prefix + head, GAP, sizeof GAP - 1);
  memcpy(line + prefix + head + sizeof GAP - 1, whole + body - tail, tail);
  free(whole);
}

}  // namespace

void diagnostic_v(const char* format, va_list arguments) {
  // One formatted line and one write, so that lines of concurrent threads do not interleave.
  char line[DIAGNOSTIC_LINE_SIZE];
  int prefix = snprintf(line, sizeof line, "%s: ", diagnostic_state.program);
  if (prefix < 0) return;
  va_list again;
  va_copy(again, arguments);
  int body = vsnprintf(line + prefix, sizeof line - static_cast<size_t>(prefix) - 1, format, arguments);
  if (body < 0) {
    va_end(again);
    return;
  }
  size_t length = static_cast<size_t>(prefix) + static_cast<size_t>(body);
  if (length > sizeof line - 2) {
    length = sizeof line - 2;
    shorten_in_the_middle(line, sizeof line, static_cast<size_t>(prefix), format, again);
  }
  va_end(again);
  line[length] = '\n';
  if (diagnostic_state.before_line) diagnostic_state.before_line();
  fwrite(line, 1, length + 1, stderr);
  fflush(stderr);
}

diagnostic_path_text diagnostic_path(const char* path) {
  diagnostic_path_text spelled;
  spelled.text[0] = 0;
  if (!path) return spelled;
  // A path longer than a line is shown as given; the line shortens it anyway.
  if (!os_native_path(path, spelled.text, sizeof spelled.text)) snprintf(spelled.text, sizeof spelled.text, "%s", path);
  return spelled;
}

void diagnostic(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  diagnostic_v(format, arguments);
  va_end(arguments);
}
