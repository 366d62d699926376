// Console output: standard output by default, the console window's ring of lines while the
// window is open and output is directed to it.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qlib/console/console.h"

namespace {

// Where console output goes, and the ring of the latest lines.
struct output_state {
  int target = CONSOLE_OUTPUT_STDOUT;
  bool window_open = false;
  char ring[CONSOLE_RING_LINES][CONSOLE_RING_SLOT_SIZE] = {};
  // The slot the next line goes into; once the ring has filled, that is the slot with the oldest
  // line.
  int ring_next = 0;
};
output_state state;

void ring_add(const char* text, size_t length) {
  // Longer lines lose their end. A slot has to be larger than CONSOLE_RING_LINE_MAX to leave room
  // for the terminator.
  if (length > static_cast<size_t>(CONSOLE_RING_LINE_MAX)) length = CONSOLE_RING_LINE_MAX;
  memcpy(state.ring[state.ring_next], text, length);
  state.ring[state.ring_next][length] = 0;
  state.ring_next = (state.ring_next + 1) % CONSOLE_RING_LINES;
}

}  // namespace

void console_print(const char* text) {
  if (text == nullptr) return;
  if (state.target == CONSOLE_OUTPUT_STDOUT) {
    for (const char* c = text; *c; ++c) fputc(*c, stdout);
    return;
  }
  // Text directed to the window while it is closed is dropped, not kept for later.
  if (!state.window_open) return;
  const char* line = text;
  // "a\nb\n" fills two slots, as a final newline adds no empty one, while "a\n\nb" fills three
  // with an empty line between.
  while (*line) {
    const char* end = strchr(line, '\n');
    if (end == nullptr) {
      ring_add(line, strlen(line));
      break;
    }
    ring_add(line, static_cast<size_t>(end - line));
    line = end + 1;
  }
}

void console_printf(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // Goes out as plain text, so a percent sign that came in through an argument is not read as a
  // format. Output beyond 1023 characters has been cut.
  console_print(buffer);
}

void console_set_output(int target) {
  // Any value other than the window constant selects standard output.
  state.target = target == CONSOLE_OUTPUT_WINDOW ? CONSOLE_OUTPUT_WINDOW : CONSOLE_OUTPUT_STDOUT;
}

int console_output() { return state.target; }

void console_set_window_open(bool open) { state.window_open = open; }

bool console_window_open() { return state.window_open; }

const char* console_ring_line(int slot) {
  if (slot < 0 || slot >= CONSOLE_RING_LINES) return "";
  return state.ring[slot];
}

// Reading the slots from here around the ring gives the lines oldest first; unused slots read as
// empty strings.
int console_ring_next_slot() { return state.ring_next; }

void console_ring_clear() {
  memset(state.ring, 0, sizeof state.ring);
  state.ring_next = 0;
}
