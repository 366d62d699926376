// The console's own commands: search, script, the two command listings, and the settings
// of the console window.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/console/console.h"
#include "qlib/console/console_state_internal.h"
#include "qlib/util/qlib_system.h"

// Lets a user search, list and script console commands and adjust the console window from the
// command line. console_register_builtins hands the handlers to the console under their command
// names. A handler then asks console_mode_help or console_mode_call what is wanted and pulls its
// arguments one at a time with console_next_arg. What lasts between calls is the colour and the
// input line in one shared state, plus the offset; the search marks in that state are set afresh
// by each search.
int Console_offset_x = 0;

namespace {

// The console's colour and input line, and the commands a search has selected.
struct builtins_state {
  console_color background_color = {0, 0, 0, 255};
  char input_line[CONSOLE_INPUT_SIZE] = {};
  // Indexed like console_command_at, so entry i speaks for command i.
  bool search_selected[CONSOLE_MAX_COMMANDS] = {};
};
builtins_state state;

// ---- search ----

// Wider lines are folded so that each piece fits a ring slot.
const size_t SEARCH_WRAP_AT = 128;
// Counts the prefix too. With the hyphen of a hard cut a piece reaches 126 characters, still under
// SEARCH_WRAP_AT.
const size_t SEARCH_PIECE_MAX = 125;
const char* const CONTINUATION = "   ";

// How the next word changes the selection: the two AND modes can only deselect commands, the two
// OR modes can only select them.
enum search_mode { SEARCH_AND, SEARCH_OR, SEARCH_AND_NOT, SEARCH_OR_NOT };

// Tries the word at each position of the text, so "RIP" is found in "script". A null text, such as
// the help of a command without one, matches nothing; an empty word matches any other text.
bool contains_no_case(const char* text, const char* word) {
  if (text == nullptr) return false;
  const size_t word_length = strlen(word);
  for (const char* at = text; *at; ++at) {
    size_t i = 0;
    // The at[i] test stops the comparison at the end of the text. The casts keep tolower within
    // its defined range for characters above 127.
    while (i < word_length && at[i] &&
           tolower(static_cast<unsigned char>(at[i])) == tolower(static_cast<unsigned char>(word[i]))) {
      ++i;
    }
    if (i == word_length) return true;
  }
  return word_length == 0;
}

// Updates the marks of all commands for one word. Words take effect strictly from left to right,
// with no precedence between the modes.
void apply_search_word(search_mode mode, const char* word) {
  for (int i = 0; i < console_command_count(); ++i) {
    const console_command* command = console_command_at(i);
    const bool found = contains_no_case(command->name, word) || contains_no_case(command->help, word);
    switch (mode) {
      case SEARCH_AND:
        if (!found) state.search_selected[i] = false;
        break;
      case SEARCH_OR:
        if (found) state.search_selected[i] = true;
        break;
      case SEARCH_AND_NOT:
        if (found) state.search_selected[i] = false;
        break;
      case SEARCH_OR_NOT:
        if (!found) state.search_selected[i] = true;
        break;
    }
  }
}

// Where a piece of at most `room` characters ends: before the last blank that fits, else
// before the last underscore that fits; 0 when there is neither.
size_t piece_end(const char* text, size_t room) {
  // Stops at 1, so a nonzero result moves print_wrapped forward even when the text opens with the
  // underscore left by the last cut.
  for (size_t i = room; i >= 1; --i) {
    if (text[i] == ' ') return i;
  }
  for (size_t i = room; i >= 1; --i) {
    if (text[i] == '_') return i;
  }
  return 0;
}

void print_wrapped(const char* text) {
  const char* prefix = "";
  // A 200-character line without blanks or underscores prints as 125 characters and a hyphen, then
  // as the other 75 behind the three-blank prefix, since 78 is under the limit.
  while (strlen(prefix) + strlen(text) >= SEARCH_WRAP_AT) {
    const size_t room = SEARCH_PIECE_MAX - strlen(prefix);
    const size_t end = piece_end(text, room);
    if (end == 0) {
      console_printf("%s%.*s-\n", prefix, static_cast<int>(room), text);
      text += room;
    } else {
      console_printf("%s%.*s\n", prefix, static_cast<int>(end), text);
      text += end;
    }
    // The blank at the cut is dropped, while an underscore stays and opens the next piece.
    if (*text == ' ') ++text;
    prefix = CONTINUATION;
  }
  console_printf("%s%s\n", prefix, text);
}

void search_command() {
  if (console_mode_help()) {
    console_print(
        "Usage: search <one or more words>\nThis command will allow you to search through the "
        "list of available console commands,\noutputting all commands containing any of the "
        "search terms specified either in the\ncommand itself or in the command's help text.");
    return;
  }
  if (!console_mode_call()) return;
  const int count = console_command_count();
  // Everything starts selected so that the first word, under SEARCH_AND, narrows the full list.
  // With "a b or c", the commands holding both a and b remain, then those holding c are added.
  for (int i = 0; i < count; ++i) state.search_selected[i] = true;
  search_mode mode = SEARCH_AND;
  while (console_next_arg(ARG_WORD | ARG_END, false) && (console_arg_bits() & ARG_END) == 0) {
    const char* word = console_arg_lower();
    if (strcmp(word, "and") == 0) {
      mode = SEARCH_AND;
    } else if (strcmp(word, "or") == 0) {
      mode = SEARCH_OR;
    } else if (strcmp(word, "not") == 0) {
      // The negated mode holds for all following words until "and" or "or": in "a not b c" both b
      // and c exclude commands. A second "not" changes nothing.
      if (mode == SEARCH_AND) mode = SEARCH_AND_NOT;
      if (mode == SEARCH_OR) mode = SEARCH_OR_NOT;
    } else {
      apply_search_word(mode, word);
    }
  }
  if (console_command_aborted()) return;
  for (int i = 0; i < count; ++i) {
    if (!state.search_selected[i]) continue;
    const console_command* command = console_command_at(i);
    char line[2 * CONSOLE_LINE_MAX + 1024];
    snprintf(line, sizeof line, "%s: %s", command->name, command->help ? command->help : "");
    print_wrapped(line);
  }
}

// ---- script ----

void script_command() {
  if (console_mode_help()) {
    console_print("Usage: script <scriptfilename>\n");
    return;
  }
  if (!console_mode_call()) return;
  // On a missing name console_next_arg has already printed the error and marked the call aborted,
  // so a plain return is enough.
  if (!console_next_arg(ARG_WORD, false)) return;
  // Copied because console_arg_lower points into the call state's own buffer, which the next
  // argument read overwrites. The name is in lower case however it was typed.
  char name[CONSOLE_LINE_MAX + 1];
  snprintf(name, sizeof name, "%s", console_arg_lower());
  // A script's lines cannot start another script: a script that ran itself would never end.
  if (console_script_running()) {
    // Makes run_line answer -1; the return alone would count as success.
    console_fail_command();
    return;
  }
  console_run_script(name);
}

// ---- listings ----

const char* const PRINT_TO_FILE_HELP = "Print out console commands to the text file console_commands.txt";
const char* const PRINT_TO_TTY_HELP = "Print out console commands to the tty window";

void print_to_file_command() {
  if (console_mode_help()) {
    console_print(PRINT_TO_FILE_HELP);
    return;
  }
  if (!console_mode_call()) return;
  // call_command has switched the cfile sync lock off while a CMD_FUNCTION handler such as this
  // one runs.
  cfile* file = cf_open("console_commands.txt", "wt");
  if (file == nullptr) return;
  for (int i = 0; i < console_command_count(); ++i) {
    const console_command* command = console_command_at(i);
    if (command->help != nullptr && command->help[0] != '\0') {
      cf_printf(file, "%s - %s\n", command->name, command->help);
    } else {
      cf_printf(file, "%s\n", command->name);
    }
  }
  cf_close(file);
}

const size_t TTY_COLUMNS = 78;
// Names longer than this are not padded; they would leave no room for the help.
const size_t TTY_NAME_WIDTH_MAX = 40;

// "name - help", names padded to the longest, help folded at the last column with the
// continuation under the help's first column.
void print_tty_entry(const console_command* command, size_t name_width) {
  const char* help = command->help ? command->help : "";
  if (help[0] == '\0') {
    fprintf(stdout, "%s\n", command->name);
    return;
  }
  const size_t indent = name_width + 3;
  // The caller caps name_width at 40, so the indent is at most 43 and the room at least 35; the
  // unsigned subtraction cannot wrap.
  const size_t room = TTY_COLUMNS - indent;
  bool first = true;
  while (*help) {
    size_t length = strlen(help);
    if (length > room) {
      // Searching back from room itself lets a blank right after a full piece count as a break.
      // Without a blank the help is cut hard at room.
      size_t cut = room;
      while (cut > 0 && help[cut] != ' ') --cut;
      length = cut > 0 ? cut : room;
    }
    if (first) {
      // The width pads but does not cut, so a name over the cap prints whole and pushes its first
      // help line to the right.
      fprintf(stdout, "%-*s - %.*s\n", static_cast<int>(name_width), command->name, static_cast<int>(length), help);
    } else {
      fprintf(stdout, "%*s%.*s\n", static_cast<int>(indent), "", static_cast<int>(length), help);
    }
    first = false;
    help += length;
    while (*help == ' ') ++help;
  }
}

void print_to_tty_command() {
  if (console_mode_help()) {
    console_print(PRINT_TO_TTY_HELP);
    return;
  }
  if (!console_mode_call()) return;
  // The longest name has to be known before the first entry is printed, hence two passes over the
  // commands.
  size_t width = 0;
  for (int i = 0; i < console_command_count(); ++i) {
    const size_t length = strlen(console_command_at(i)->name);
    if (length > width) width = length;
  }
  if (width > TTY_NAME_WIDTH_MAX) width = TTY_NAME_WIDTH_MAX;
  for (int i = 0; i < console_command_count(); ++i) print_tty_entry(console_command_at(i), width);
}

// ---- console window ----

void console_close_command() {
  if (console_mode_help()) {
    console_print("Close the console window");
    return;
  }
  if (!console_mode_call()) return;
  // Later messages, such as the one about an unused tail, go to standard output; console_print
  // would discard them if they were still directed to a closed window.
  console_set_output(CONSOLE_OUTPUT_STDOUT);
  console_set_window_open(false);
  // Without this option bit the typed text survives the closing and console_input_line still
  // returns it.
  if (qlib_system_get_settings()->option_byte_a & QLIB_OPTION_A_CONSOLE) state.input_line[0] = 0;
}

void console_set_bg_color_command() {
  if (!console_mode_call()) return;
  // The channels are collected before any is stored, so a missing or non-integer red, green or
  // blue leaves the old colour whole.
  int32_t channels[4];
  for (int i = 0; i < 3; ++i) {
    if (!console_next_arg(ARG_INT, false)) return;
    channels[i] = console_arg_int();
  }
  // Optional, so a line that ends after three numbers is no error and keeps the current alpha.
  const bool alpha_given = console_next_arg(ARG_INT, true);
  channels[3] = alpha_given ? console_arg_int() : state.background_color.alpha;
  state.background_color.red = static_cast<uint8_t>(channels[0]);
  state.background_color.green = static_cast<uint8_t>(channels[1]);
  state.background_color.blue = static_cast<uint8_t>(channels[2]);
  state.background_color.alpha = static_cast<uint8_t>(channels[3]);
}

void console_offset_x_command() {
  // In help and status mode console_int_var returns the value it was given, so the assignment then
  // changes nothing.
  Console_offset_x = console_int_var("console_offset_x", "Console_offset_x", Console_offset_x);
}

// These entries have static storage, so the addresses passed at registration stay valid for the
// whole run.
console_command search_entry;
console_command script_entry;
console_command print_to_file_entry;
console_command print_to_tty_entry;
console_command console_close_entry;
console_command console_set_bg_color_entry;
console_command console_offset_x_entry;

}  // namespace

void console_register_builtins() {
  console_register_plain(&search_entry, "search", "Search through console commands", CMD_FUNCTION,
                         search_command);
  console_register_plain(&script_entry, "script", "Runs a console script file (.txt)", CMD_FUNCTION,
                         script_command);
  console_register_plain(&print_to_file_entry, "print_to_file", PRINT_TO_FILE_HELP, CMD_FUNCTION,
                         print_to_file_command);
  console_register_plain(&print_to_tty_entry, "print_to_tty", PRINT_TO_TTY_HELP, CMD_FUNCTION,
                         print_to_tty_command);
  console_register_plain(&console_close_entry, "console_close", "Close the console", CMD_FUNCTION,
                         console_close_command);
  console_register_plain(&console_set_bg_color_entry, "console_set_bg_color",
                         "Set the background color for the console", CMD_FUNCTION,
                         console_set_bg_color_command);
  // As a CMD_INT command this handler is called without call_command touching the sync lock.
  console_register_plain(&console_offset_x_entry, "console_offset_x", "Sets Console_offset_x", CMD_INT,
                         console_offset_x_command);
}

console_color console_background_color() { return state.background_color; }

void console_set_input_line(const char* text) {
  // A null text empties the line, and a text too long for the buffer is cut to fit.
  snprintf(state.input_line, sizeof state.input_line, "%s", text ? text : "");
}

// Points at the live buffer, so its contents change with the next console_set_input_line.
const char* console_input_line() { return state.input_line; }
