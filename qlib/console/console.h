// The console: commands and variables registered by name at process start, command lines
// read into typed arguments and dispatched to their handlers, scripts of command lines, and
// the output that goes to standard output or to the console window's ring of lines.
#pragma once

#include <cstdint>

#include "qlib/base/compiler.h"

// How a command's callback is called.
enum : int {
  CMD_BOOL = 0,      // bool variable; the callback calls console_bool_var
  CMD_INT = 1,       // int variable; the callback calls console_int_var
  CMD_FLOAT = 2,     // float variable; the callback calls console_float_var
  CMD_BUFFER = 3,    // given the dispatcher's scratch buffer
  CMD_FUNCTION = 4,  // plain command, run with the file layer's sync lock lifted
  CMD_VECTOR = 5,    // given the dispatcher's scratch vector of three floats
};

typedef void (*console_plain_fn)();
typedef void (*console_buffer_fn)(char* scratch);
typedef void (*console_vector_fn)(float* vector);

union console_callback {
  console_plain_fn plain;    // CMD_BOOL, CMD_INT, CMD_FLOAT, CMD_FUNCTION
  console_buffer_fn buffer;  // CMD_BUFFER
  console_vector_fn vector;  // CMD_VECTOR
};

// One command or variable. Registering modules own them as static objects that need no
// constructor, so registration works from any static initialiser in any order.
struct console_command {
  const char* name;  // matched without regard to case
  const char* help;  // one line; may be null or empty
  int type;
  bool enabled;      // a disabled command is skipped with a message
  console_callback callback;
};

const int CONSOLE_MAX_COMMANDS = 3760;
const int CONSOLE_LINE_MAX = 255;       // characters of one command line
const int CONSOLE_SCRATCH_SIZE = 1024;  // bytes of the scratch buffer of CMD_BUFFER commands

// The classification of one argument.
enum : uint32_t {
  ARG_END = 0x1,      // no further argument
  ARG_WORD = 0x2,     // a word, or a quoted string once its quotes are removed
  ARG_QUOTED = 0x4,   // in double quotes (replaced by ARG_WORD once they are stripped)
  ARG_INT = 0x8,      // a number without '.', or a hexadecimal number
  ARG_NUMBER = 0x10,  // every character is a number character
  ARG_HEX = 0x20,     // "0x" and a complete unsigned conversion
  ARG_TRUE = 0x40,    // "on", "true", or an integer other than 0
  ARG_FALSE = 0x80,   // "off", "false", or the integer 0
  ARG_PLUS = 0x100,   // "+"
  ARG_MINUS = 0x200,  // "-"
  ARG_COMMA = 0x400,  // ","
  ARG_ANY = 0xFFFFFFFFu,
};

// ---- Registration ----

// Inserts the command at its sorted place (case-insensitive) and fills name, help and type;
// false when the registry is full or the name exists already (the first one wins). The
// caller stores the callback only when this answers true.
bool console_register(console_command* command, const char* name, const char* help, int type);

// console_register, then the callback stored on success. The plain form takes every type but
// CMD_BUFFER and CMD_VECTOR, which have forms of their own.
bool console_register_plain(console_command* command, const char* name, const char* help,
                            int type, console_plain_fn callback);
bool console_register_buffer(console_command* command, const char* name, const char* help,
                             console_buffer_fn callback);
bool console_register_vector(console_command* command, const char* name, const char* help,
                             console_vector_fn callback);

// Registers from a static initialiser: `static console_registration r(&cmd, "name", "help",
// CMD_FUNCTION, handler);`.
struct console_registration {
  console_registration(console_command* command, const char* name, const char* help, int type,
                       console_plain_fn callback) {
    console_register_plain(command, name, help, type, callback);
  }
  console_registration(console_command* command, const char* name, const char* help,
                       console_buffer_fn callback) {
    console_register_buffer(command, name, help, callback);
  }
  console_registration(console_command* command, const char* name, const char* help,
                       console_vector_fn callback) {
    console_register_vector(command, name, help, callback);
  }
};

// The registry in its sorted order.
int console_command_count();
console_command* console_command_at(int index);

// The command of that name (case-insensitive), or null.
console_command* console_find_command(const char* name);

// ---- Running command lines ----

// Formats a command line (at most 255 characters) and runs it: 0 on success, -1 for an
// unknown command, an invalid keyword or an argument error.
int console_execute(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

// Reads and classifies the next argument; true when its bits meet the expected ones. A
// mismatch answers false when optional; otherwise it aborts the running command with an
// error line, and every later read of that command answers false.
bool console_next_arg(uint32_t expected, bool optional);

// The argument read last: text as typed (quotes stripped), lower-case copy, bits, values.
const char* console_arg_text();
const char* console_arg_lower();
uint32_t console_arg_bits();
int32_t console_arg_int();
float console_arg_float();

// The unread rest of the line, without the blanks before it.
const char* console_rest_of_line();

// The mode of the running call: exactly one is true inside a handler.
bool console_mode_call();
bool console_mode_status();
bool console_mode_help();

// True once the running command hit an argument error or was failed.
bool console_command_aborted();

// Makes the running command fail (console_execute answers -1) without an error line.
void console_fail_command();

// ---- Variable handlers (called from the callbacks of CMD_BOOL, CMD_INT, CMD_FLOAT) ----

// Sets with on/off/true/false/integer, toggles without argument; the new value.
bool console_bool_var(const char* command_name, const char* display_name, bool value);
// Sets with an integer (decimal or 0x hexadecimal); the new value.
int console_int_var(const char* command_name, const char* display_name, int value);
// Sets with a number; the value after the call.
float console_float_var(const char* command_name, const char* display_name, float* value);

// ---- Scripts ----

// Runs the script name + ".txt" or name + ".script" line by line; false when neither
// opens, it cannot be read whole, or a script is already running.
bool console_run_script(const char* name);

// True while a script's lines are being run.
bool console_script_running();

// ---- Output ----

enum : int {
  CONSOLE_OUTPUT_STDOUT = 0,  // the default
  CONSOLE_OUTPUT_WINDOW = 1,  // the line ring of the console window
};

const int CONSOLE_RING_LINES = 256;
const int CONSOLE_RING_SLOT_SIZE = 132;
const int CONSOLE_RING_LINE_MAX = 126;  // characters kept of one line

// Writes text to standard output, or into the line ring while output goes to an open
// console window; otherwise drops it.
void console_print(const char* text);
// Formats into 1024 bytes first (cut at 1023 characters).
void console_printf(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

void console_set_output(int target);
int console_output();
void console_set_window_open(bool open);
bool console_window_open();

// A slot of the ring (0..255) and the slot the next line goes to.
const char* console_ring_line(int slot);
int console_ring_next_slot();
// Empties every slot and starts again at slot 0.
void console_ring_clear();

// ---- Console window settings kept for the window (which lives outside this library) ----

struct console_color {
  uint8_t red, green, blue, alpha;
};
console_color console_background_color();  // starts as 0, 0, 0, 255

extern int Console_offset_x;

// The window's input line, cleared by console_close when option byte A asks for it.
const int CONSOLE_INPUT_SIZE = 256;
void console_set_input_line(const char* text);
const char* console_input_line();
