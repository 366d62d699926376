// Running one command line: the keyword and its mode, the lookup, the call by command type,
// the unused tail; and the handlers behind the console variables.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/console/console.h"
#include "qlib/console/console_state_internal.h"

namespace {

// What buffer and vector commands are handed to fill.
struct scratch_state {
  // One buffer serves all commands of this type and is zeroed before each call, so a handler must
  // not expect its contents to last.
  char buffer[CONSOLE_SCRATCH_SIZE];
  float vector[3];
};
scratch_state state;

void print_command_list() {
  console_print("Available functions:\n");
  for (int i = 0; i < console_command_count(); ++i) {
    const console_command* command = console_command_at(i);
    if (command->help != nullptr && command->help[0] != '\0') {
      console_printf(" %s - %s\n", command->name, command->help);
    } else {
      console_printf(" %s\n", command->name);
    }
  }
}

// Runs the handler in help and status mode as well; the handler itself asks for the mode. A
// command with a null callback does nothing.
void call_command(console_command* command) {
  switch (command->type) {
    case CMD_BOOL:
    case CMD_INT:
    case CMD_FLOAT:
      if (command->callback.plain) command->callback.plain();
      break;
    case CMD_BUFFER:
      memset(state.buffer, 0, sizeof state.buffer);
      if (command->callback.buffer) command->callback.buffer(state.buffer);
      break;
    case CMD_FUNCTION: {
      // A command may open files; the lock guards the game's streaming, not the console.
      const bool was_locked = cf_sync_lock();
      // The old value is put back afterwards rather than simply set to true, so a function command
      // run from inside another leaves the lock off for the outer one.
      cf_set_sync_lock(false);
      if (command->callback.plain) command->callback.plain();
      cf_set_sync_lock(was_locked);
      break;
    }
    case CMD_VECTOR:
      memset(state.vector, 0, sizeof state.vector);
      if (command->callback.vector) command->callback.vector(state.vector);
      break;
    default:
      break;
  }
}

// Each text is a format with exactly one %s, because run_line passes it to console_printf together
// with the command name.
const char* mode_debug_text(int mode) {
  switch (mode) {
    case MODE_STATUS:
      return "Checking status for '%s'\n";
    case MODE_HELP:
      return "Doing help for '%s'\n";
    default:
      return "Calling function '%s'\n";
  }
}

// Everything after the line is in its state; answers console_execute's result.
int run_line(console_call_state* state) {
  // The passed state has to be the top one on the stack: console_next_arg fills the current state,
  // and the tests below read the result through the parameter.
  console_next_arg(ARG_ANY, false);
  if (strcmp(state->lower, "debug") == 0) {
    // Also makes console_next_arg trace each later argument of this line. The keyword proper is
    // the token after "debug".
    state->debug = true;
    console_print("Command line:");
    console_print(state->line + state->position);
    console_print("\n");
    console_next_arg(ARG_ANY, false);
  }

  int mode = MODE_CALL;
  // A leading "?" asks for the status of the command that follows it, or for the whole list when
  // nothing follows.
  if (strcmp(state->lower, "?") == 0) {
    console_next_arg(ARG_ANY, false);
    if (state->kind == TOKEN_END) {
      print_command_list();
      return 0;
    }
    mode = MODE_STATUS;
  } else if (strcmp(state->lower, "help") == 0 || strcmp(state->lower, "man") == 0) {
    console_next_arg(ARG_ANY, false);
    if (state->kind == TOKEN_END) {
      print_command_list();
      return 0;
    }
    mode = MODE_HELP;
  } else if (strchr(state->line + state->rest, '?') != nullptr) {
    mode = MODE_HELP;
  }

  // Every token gets ARG_WORD, even a quoted one or a lone sign, so this catches a line that ended
  // before any keyword.
  if ((state->bits & ARG_WORD) == 0) {
    console_printf("Invalid keyword '%s'\n", state->text);
    return -1;
  }
  if (state->debug) console_printf("Searching for command '%s'\n", state->lower);
  console_command* command = console_find_command(state->lower);
  if (command == nullptr) {
    console_printf("Unknown command '%s'\n", state->lower);
    return -1;
  }
  // Skipping a disabled command counts as success, unlike an unknown name.
  if (!command->enabled) {
    console_printf("Skipping disabled command '%s'\n", state->lower);
    return 0;
  }
  if (state->debug) console_printf(mode_debug_text(mode), state->lower);
  // Must be set before the call, since handlers read it through console_mode_call and its
  // siblings.
  state->mode = mode;
  call_command(command);
  if (state->aborted || state->failed) return -1;
  // Help and status leave the arguments unread, so only a real call is checked for a tail.
  if (mode != MODE_CALL) return 0;

  console_next_arg(ARG_ANY, false);
  if (state->kind != TOKEN_END) {
    // For "console_offset_x 5 6 7" the handler takes 5, the read above takes 6 and the rest is 7,
    // so the message quotes '6 7'. The result is still 0.
    console_printf("Ignoring the unused command line tail '%s %s'\n", state->text,
                   state->line + state->rest);
  }
  return 0;
}

}  // namespace

// Answers 0 on success and -1 for a null format, a nesting that is too deep, or a line that fails.
int console_execute(const char* format, ...) {
  if (format == nullptr) return -1;
  // Each call gets its own state, so a handler may run another line and then go on reading its own
  // arguments. The pop below has to match this push.
  console_call_state* state = console_push_state();
  if (state == nullptr) return -1;
  va_list args;
  va_start(args, format);
  // A line too long for the state is cut, not refused.
  vsnprintf(state->line, sizeof state->line, format, args);
  va_end(args);
  const int result = run_line(state);
  console_pop_state();
  return result;
}

// ---- Variable handlers ----

bool console_bool_var(const char* command_name, const char* display_name, bool value) {
  bool show_status = console_mode_status();
  bool show_usage = console_mode_help();
  if (console_mode_call()) {
    // An integer also carries ARG_TRUE or ARG_FALSE, so "1" and "0" work like "on" and "off".
    // Being optional, an unsuitable word does not abort the command; it shows the usage and keeps
    // the value.
    if (console_next_arg(ARG_TRUE | ARG_FALSE | ARG_END, true)) {
      const uint32_t bits = console_arg_bits();
      if (bits & ARG_TRUE) {
        value = true;
      } else if (bits & ARG_FALSE) {
        value = false;
      } else {
        value = !value;
        // A toggle reports the new value because the user did not name it; an explicit setting
        // stays silent.
        show_status = true;
      }
    } else if (!console_command_aborted()) {
      show_usage = true;
    }
  }
  if (show_usage) console_printf("Usage: %s [bool]\nSets/toggles %s.\n", command_name, display_name);
  if (show_status) console_printf("%s is %s\n", command_name, value ? "TRUE" : "FALSE");
  return value;
}

// Works on a copy, so the caller has to store the returned value for a change to last.
int console_int_var(const char* command_name, const char* display_name, int value) {
  bool show_status = console_mode_status();
  bool show_usage = console_mode_help();
  if (console_mode_call()) {
    if (console_next_arg(ARG_INT | ARG_END, true)) {
      if (console_arg_bits() & ARG_INT) {
        value = console_arg_int();
      } else {
        // With no argument the command just reports the current value.
        show_status = true;
      }
    } else if (!console_command_aborted()) {
      show_usage = true;
    }
  }
  if (show_usage) console_printf("Usage: %s [int]\nSets %s.\n", command_name, display_name);
  if (show_status) console_printf("%s is %d\n", command_name, value);
  return value;
}

// Unlike the bool and int handlers this one writes through the pointer, which must not be null,
// and also returns the result.
float console_float_var(const char* command_name, const char* display_name, float* value) {
  bool show_status = console_mode_status();
  bool show_usage = console_mode_help();
  if (console_mode_call()) {
    // Whole numbers pass too, since plain digits carry ARG_NUMBER as well as ARG_INT; a hex value
    // does not.
    if (console_next_arg(ARG_NUMBER | ARG_END, true)) {
      if (console_arg_bits() & ARG_NUMBER) {
        *value = console_arg_float();
      } else {
        show_status = true;
      }
    } else if (!console_command_aborted()) {
      show_usage = true;
    }
  }
  if (show_usage) console_printf("Usage: %s [float]\nSets %s.\n", command_name, display_name);
  if (show_status) console_printf("%s is %f\n", command_name, static_cast<double>(*value));
  return *value;
}
