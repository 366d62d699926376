// Reading a command line: tokens by character class, and the classification of each
// argument into the type bits the handlers ask for.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "qlib/console/console.h"
#include "qlib/console/console_state_internal.h"

namespace {

enum char_class { CLASS_WORD, CLASS_QUOTE, CLASS_SINGLE, CLASS_END, CLASS_NUMBER, CLASS_BLANK };

// Plus, minus and comma are tokens of their own so that "+" and "-" can be typed as
// operators; so is '?', so that "script?" still asks for help.
char_class class_of(unsigned char c) {
  // Has to come before the blank test, whose c < 0x20 would otherwise take the terminator for a
  // blank and let the scan run past the line.
  if (c == 0) return CLASS_END;
  if (c == '"') return CLASS_QUOTE;
  if (c == ' ' || c == '\t' || c < 0x20 || c == 0x7F) return CLASS_BLANK;
  if ((c >= '0' && c <= '9') || c == '.') return CLASS_NUMBER;
  if (c == '+' || c == '-' || c == ',' || c == '?') return CLASS_SINGLE;
  return CLASS_WORD;
}

bool is_blank(char c) { return class_of(static_cast<unsigned char>(c)) == CLASS_BLANK; }

// The call states of the running console_execute calls, the outermost first.
struct parse_state {
  // Slot 0 is what the queries see when no command runs. Pushing advances depth first, so running
  // lines use slots 1 to CONSOLE_MAX_DEPTH, hence the extra element.
  console_call_state calls[CONSOLE_MAX_DEPTH + 1];
  int depth;
};
parse_state state;

// Changes only A to Z, independent of the locale. The output needs room for the whole input and
// its terminator.
void lower_copy(char* out, const char* in) {
  size_t i = 0;
  for (; in[i]; ++i) {
    const char c = in[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  out[i] = 0;
}

bool all_number_characters(const char* text) {
  // An empty text occurs when "" has lost its quotes, and it must not count as a number.
  if (text[0] == '\0') return false;
  for (const char* c = text; *c; ++c) {
    if (class_of(static_cast<unsigned char>(*c)) != CLASS_NUMBER) return false;
  }
  return true;
}

int32_t decimal_int(const char* text) {
  errno = 0;
  long long value = strtoll(text, nullptr, 10);
  // Values out of range are clamped: 3000000000 becomes 2147483647. Base 10 means that 010 is ten,
  // not eight.
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

// A complete unsigned conversion that fits 32 bits, base chosen by prefix.
bool complete_unsigned(const char* text, uint32_t* value) {
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  unsigned long long converted = strtoull(text, &end, 0);
  // The whole text has to convert: "0x" alone stops at the x and "0x1g" at the g, and both are
  // refused with *value untouched.
  if (errno != 0 || end == text || *end != '\0' || converted > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(converted);
  return true;
}

// A quoted token keeps its quotes until here. An unterminated quote has only its opening
// quote to lose: the last character belongs to the argument.
void strip_quotes(console_call_state* state) {
  size_t length = strlen(state->text);
  size_t start = 1;
  size_t end = length;
  // The length test keeps a lone opening quote from being taken for its own closing one; it
  // becomes an empty argument.
  if (length >= 2 && state->text[length - 1] == '"') end = length - 1;
  if (end < start) end = start;
  // Source and target overlap, which rules out memcpy.
  memmove(state->text, state->text + start, end - start);
  state->text[end - start] = 0;
  // The lower-case copy was made with the quotes still on, so it is built again.
  lower_copy(state->lower, state->text);
}

// Adds to the bits the caller has set, and one token can earn several: "5" ends up as a word, a
// number and an integer.
void classify_word(console_call_state* state) {
  const char* lower = state->lower;
  if (all_number_characters(lower)) {
    state->bits |= ARG_NUMBER;
    state->float_value = static_cast<float>(strtod(lower, nullptr));
    if (state->debug) console_printf("Found float number! %f\n", static_cast<double>(state->float_value));
    if (strchr(lower, '.') == nullptr) {
      state->bits |= ARG_INT;
      state->int_value = decimal_int(lower);
      if (state->debug) console_printf("Found int32 number! %d\n", state->int_value);
    }
  } else {
    uint32_t value = 0;
    // Testing the lower-case text lets 0X pass as well.
    if (lower[0] == '0' && lower[1] == 'x' && complete_unsigned(lower, &value)) {
      state->bits |= ARG_INT | ARG_HEX;
      // Takes the full 32 bits, so 0xFFFFFFFF is stored as -1.
      state->int_value = static_cast<int32_t>(value);
      if (state->debug) console_printf("Found hex number! %x\n", value);
    }
  }
  if (strcmp(lower, "on") == 0 || strcmp(lower, "true") == 0) state->bits |= ARG_TRUE;
  if (strcmp(lower, "off") == 0 || strcmp(lower, "false") == 0) state->bits |= ARG_FALSE;
  if (strcmp(lower, "+") == 0) state->bits |= ARG_PLUS;
  if (strcmp(lower, "-") == 0) state->bits |= ARG_MINUS;
  if (strcmp(lower, ",") == 0) state->bits |= ARG_COMMA;
}

}  // namespace

console_call_state* console_current_state() { return &state.calls[state.depth]; }

console_call_state* console_push_state() {
  // At the depth limit nothing is pushed, so the caller must not pop.
  if (state.depth >= CONSOLE_MAX_DEPTH) return nullptr;
  ++state.depth;
  console_call_state* pushed = &state.calls[state.depth];
  // The slot may hold an earlier line; clearing it resets the position and the aborted, failed and
  // debug flags.
  memset(pushed, 0, sizeof(*pushed));
  return pushed;
}

void console_pop_state() {
  if (state.depth > 0) --state.depth;
}

// Leaves position just behind the token and rest at the start of the next one, so messages can
// quote the remainder without leading blanks.
void console_read_token(console_call_state* state) {
  const char* line = state->line;
  int at = state->position;
  while (is_blank(line[at])) ++at;
  const int start = at;
  const char_class first = class_of(static_cast<unsigned char>(line[at]));
  switch (first) {
    case CLASS_END:
      // Nothing is consumed here, so reading again at the end keeps giving TOKEN_END with an empty
      // text.
      state->kind = TOKEN_END;
      break;
    case CLASS_QUOTE:
      state->kind = TOKEN_QUOTED;
      ++at;
      while (line[at] != '\0' && line[at] != '"') ++at;
      if (line[at] == '"') ++at;
      break;
    case CLASS_SINGLE:
      state->kind = TOKEN_SINGLE;
      ++at;
      break;
    default:
      state->kind = TOKEN_WORD;
      // Letters and digits mix, so "0x10" is one token, while "a-b" splits into three because the
      // minus stands alone.
      while (true) {
        const char_class c = class_of(static_cast<unsigned char>(line[at]));
        if (c != CLASS_WORD && c != CLASS_NUMBER) break;
        ++at;
      }
      break;
  }
  const int length = at - start;
  memcpy(state->text, line + start, static_cast<size_t>(length));
  state->text[length] = 0;
  lower_copy(state->lower, state->text);
  state->position = at;
  while (is_blank(line[at])) ++at;
  state->rest = at;
}

bool console_next_arg(uint32_t expected, bool optional) {
  console_call_state* state = console_current_state();
  // After an error no more tokens are read, so a handler may ask on without printing further
  // errors.
  if (state->aborted || state->failed) return false;
  console_read_token(state);
  if (state->debug) {
    console_printf("next arg is '%s', was originally '%s'\n", state->lower, state->text);
    console_print("Rest of the command line is ");
    console_print(state->line + state->rest);
    console_print("\n");
  }
  state->int_value = 0;
  state->float_value = 0.0f;
  if (state->kind == TOKEN_END) {
    state->bits = ARG_END;
  } else {
    // ARG_QUOTED gives way to ARG_WORD as soon as the quotes are stripped.
    if (state->kind == TOKEN_QUOTED) strip_quotes(state);
    state->bits = ARG_WORD;
    classify_word(state);
  }
  // Lets integers serve as switches: 0 counts as false, any other value as true.
  if (state->bits & ARG_INT) state->bits |= state->int_value != 0 ? ARG_TRUE : ARG_FALSE;
  if (state->bits & expected) return true;
  // The refused token stays consumed, as position has already moved past it.
  if (optional) return false;
  if (state->kind == TOKEN_END) {
    console_print("Error: Not enough parameters.\n");
  } else {
    console_printf("Error: '%s' invalid type\n", state->text);
  }
  // Makes run_line answer -1 once the handler returns.
  state->aborted = true;
  return false;
}

// Points into the current call state and holds only until its next argument is read; the same goes
// for the lower-case form.
const char* console_arg_text() { return console_current_state()->text; }
const char* console_arg_lower() { return console_current_state()->lower; }
uint32_t console_arg_bits() { return console_current_state()->bits; }
int32_t console_arg_int() { return console_current_state()->int_value; }
float console_arg_float() { return console_current_state()->float_value; }

const char* console_rest_of_line() {
  const console_call_state* state = console_current_state();
  return state->line + state->rest;
}

bool console_mode_call() { return console_current_state()->mode == MODE_CALL; }
bool console_mode_status() { return console_current_state()->mode == MODE_STATUS; }
bool console_mode_help() { return console_current_state()->mode == MODE_HELP; }

bool console_command_aborted() {
  const console_call_state* state = console_current_state();
  return state->aborted || state->failed;
}

// For a handler that fails for its own reasons: no message is printed, further argument reads
// answer false and run_line returns -1.
void console_fail_command() { console_current_state()->failed = true; }
