/*
 * Binds the error reporter's global switches, its assert log and its debug filters to the console.
 * A table pairs a static console_command with a name, help text, type and callback, and
 * qerror_console_register hands the rows to the console in one loop. The callbacks take no
 * arguments: they ask the console for its mode and its next word, then write the reporter's
 * globals or call its functions.
 */
#include "qlib/console/qerror_console.h"

#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/console/console.h"

namespace {

// The current value goes in and whatever comes back is stored, so the handler needs no mode test
// of its own. The three other switch handlers work the same way.
void suppress_asserts_command() {
  Suppress_asserts = console_bool_var("Suppress_asserts", "Suppress_asserts", Suppress_asserts);
}

void suppress_errors_command() {
  Suppress_errors = console_bool_var("Suppress_errors", "Suppress_errors", Suppress_errors);
}

void debug_filtering_enable_command() {
  Debug_filtering_enable =
      console_bool_var("Debug_filtering_enable", "Debug_filtering_enable", Debug_filtering_enable);
}

void debug_filtering_reverse_command() {
  Debug_filtering_reverse_filtering_enabled =
      console_bool_var("Debug_filtering_reverse_filtering_enabled",
                       "Debug_filtering_reverse_filtering_enabled",
                       Debug_filtering_reverse_filtering_enabled);
}

void log_asserts_command() {
  if (console_mode_help()) {
    console_print("Usage: log_asserts <assert_log_filename>\n");
    return;
  }
  // Help is answered above, so only a call gets past here to read an argument. Without a word the
  // assert log is left as it was.
  if (!console_mode_call()) return;
  if (!console_next_arg(ARG_WORD, false)) return;
  assert_log_enable(console_arg_lower());
}

void debug_filter_command() {
  // The order of the && terms matters: a word is fetched only in call mode, and its first
  // character is looked at only after the fetch succeeded.
  const bool named = console_mode_call() && console_next_arg(ARG_WORD, true) &&
                     console_arg_lower()[0] != '\0';
  if (console_mode_help() || (console_mode_call() && !named)) {
    if (!console_command_aborted()) console_print("Usage: debug_enable_filter <filtername>\n");
    return;
  }
  if (!named) return;
  char name[DEBUG_FILTER_NAME_SIZE];
  copy_string(name, sizeof name, console_arg_lower());
  // The result of debug_filter picks the format, so true for a filter called net prints "net
  // filter enabled".
  console_printf(debug_filter(name) ? "%s filter enabled" : "%s filter disabled", name);
}

void debug_filter_reset_all_command() {
  if (!console_mode_call()) return;
  debug_filter_reset_all();
  console_print("All filters disabled");
}

console_command suppress_asserts_entry;
console_command suppress_errors_entry;
console_command log_asserts_entry;
console_command debug_filter_entry_command;
console_command debug_filter_reset_all_entry;
console_command debug_filtering_enable_entry;
console_command debug_filtering_reverse_entry;

// One console entry of the error reporter, registered by qerror_console_register.
struct console_plain_entry {
  console_command* command;
  const char* name;
  const char* help;
  int type;
  console_plain_fn callback;
};

// A new entry needs its own console_command above, a callback and a row here. CMD_BOOL rows go
// with callbacks built on console_bool_var, CMD_FUNCTION rows with callbacks that test the console
// mode themselves.
const console_plain_entry ENTRIES[] = {
    {&suppress_asserts_entry, "Suppress_asserts", "Toggles Suppress_asserts", CMD_BOOL,
     suppress_asserts_command},
    {&suppress_errors_entry, "Suppress_errors", "Toggles Suppress_errors", CMD_BOOL,
     suppress_errors_command},
    {&log_asserts_entry, "log_asserts", "Enable logging of asserts to a specified file", CMD_FUNCTION,
     log_asserts_command},
    {&debug_filter_entry_command, "debug_filter", "Enable/disable a debug spew filter", CMD_FUNCTION,
     debug_filter_command},
    {&debug_filter_reset_all_entry, "debug_filter_reset_all", "Disables all debug spew filters",
     CMD_FUNCTION, debug_filter_reset_all_command},
    {&debug_filtering_enable_entry, "Debug_filtering_enable", "Toggles Debug_filtering_enable", CMD_BOOL,
     debug_filtering_enable_command},
    {&debug_filtering_reverse_entry, "Debug_filtering_reverse_filtering_enabled",
     "Toggles Debug_filtering_reverse_filtering_enabled", CMD_BOOL, debug_filtering_reverse_command},
};

}  // namespace

void qerror_console_register() {
  for (const console_plain_entry& entry : ENTRIES) {
    console_register_plain(entry.command, entry.name, entry.help, entry.type, entry.callback);
  }
}
