// Error and assertion reporting: recoverable faults go through Q_ERROR, broken
// invariants through QLIB_ASSERT. Library code names its module path
// ("cfile\\packfile") as the file of the report.
#pragma once

#include <cstdarg>

#include "qlib/base/compiler.h"

// A handler of reported errors; answers true to ask the caller to break into the debugger.
typedef bool (*qerror_handler_fn)(const char* text, const char* file, int line, void* user);

// Reports a recoverable fault; true asks the caller to break into the debugger now.
bool qerror_report(const char* file, int line, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);

// The same with an argument list.
bool qerror_report_v(const char* file, int line, const char* format, va_list args);

// Prints the assertion line and stops the process (breaks into a debugger when attached).
[[noreturn]] void qlib_assert(const char* condition, const char* file, int line);

// Runs the exit callbacks (last registered first), prints the exit line and ends the process.
[[noreturn]] void qlib_exit(int code);

// Adds a function that qlib_exit runs; false when the list is full.
bool qlib_add_exit_callback(void (*callback)());

// Appends an error handler; false when the list is full.
bool qerror_add_handler(qerror_handler_fn handler, void* user);

// Removes every entry of the handler; the message-box handler can be removed too.
void qerror_remove_handler(qerror_handler_fn handler);

// The message-box handler that the list holds from process start.
bool qerror_message_box_handler(const char* text, const char* file, int line, void* user);

// With unattended set, the message box writes its text to standard error and answers No at
// once, never waiting for a person (scripts and build farms).
void qerror_set_unattended(bool unattended);

// Text, file and line of the latest report.
const char* qerror_last_text();
const char* qerror_last_file();
int qerror_last_line();

// Console-visible switches (plain process-wide values).
extern bool Suppress_errors;
extern bool Suppress_asserts;

// Names a file to which every later report is appended (quotes dropped, lower-cased);
// registers the log's closing function with qlib_exit.
void assert_log_enable(const char* file_name);

// Closes the assert log; writes the empty "Load_Successful.txt" marker of a clean run.
void assert_log_close();

// Breaks into the debugger when one is attached.
void qlib_debug_break();

// Named debug-output filters managed from the console; nothing else in the library
// consults them or the two filtering switches.
const int DEBUG_FILTER_COUNT = 64;
const int DEBUG_FILTER_NAME_SIZE = 32;
struct debug_filter_entry {
  char name[DEBUG_FILTER_NAME_SIZE];  // empty when the entry is free
  int hash;
};
extern bool Debug_filtering_enable;
extern bool Debug_filtering_reverse_filtering_enabled;

// Clears the filter of the name when it is set, else sets it in the first free entry;
// true when it is set afterwards (false also when the table is full or the name empty).
bool debug_filter(const char* name);

// Clears every filter.
void debug_filter_reset_all();

// An entry of the filter table (0..63), or null.
const debug_filter_entry* debug_filter_at(int index);

#define Q_ERROR(module, ...)                               \
  do {                                                     \
    if (qerror_report((module), __LINE__, __VA_ARGS__)) {  \
      qlib_debug_break();                                  \
    }                                                      \
  } while (0)

#define QLIB_ASSERT(module, cond)                          \
  do {                                                     \
    if (!(cond)) qlib_assert(#cond, (module), __LINE__);   \
  } while (0)

// An unconditional failure: the condition text reads !"message".
#define QLIB_ASSERT_FAIL(module, message_literal) \
  qlib_assert("!\"" message_literal "\"", (module), __LINE__)
