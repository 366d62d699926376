// The console's current-call state, shared by the dispatcher and the tokenizer. Each
// console_execute works on a state of its own, so that a command which runs further lines
// (a script) finds its own line untouched when they are done.
#pragma once

#include <cstdint>

#include "qlib/console/console.h"

enum console_mode : int { MODE_NONE = 0, MODE_CALL, MODE_STATUS, MODE_HELP };

enum token_kind : int { TOKEN_END = 0, TOKEN_WORD, TOKEN_QUOTED, TOKEN_SINGLE };

struct console_call_state {
  char line[CONSOLE_LINE_MAX + 1];
  int position;  // offset of the unread text in line
  int rest;      // offset of the rest after the last token, blanks skipped
  char text[CONSOLE_LINE_MAX + 1];
  char lower[CONSOLE_LINE_MAX + 1];
  int kind;
  uint32_t bits;
  int32_t int_value;
  float float_value;
  int mode;
  bool debug;
  bool aborted;
  bool failed;
};

// Deepest nesting of console_execute (a console line, a script line it runs, and room for
// handlers that run a line of their own).
const int CONSOLE_MAX_DEPTH = 4;

// The state of the running call; an idle state (no mode, empty line) outside any call.
console_call_state* console_current_state();

// Opens a fresh state for a new call; null when the nesting is too deep.
console_call_state* console_push_state();
void console_pop_state();

// Reads the next token into the state without classifying it.
void console_read_token(console_call_state* state);

// Registers the console's own commands; the registry calls it from its static initialiser so
// that they come along wherever the registry is linked.
void console_register_builtins();
