/*
 * Reports faults, ends the process and keeps a small table of named filters. A report is formatted
 * into one shared record, then goes to the assert log if that is enabled, to the debugger output,
 * and last to the handlers, whose answers decide whether the caller breaks. The assert log is
 * armed by name, opened by a report and closed by a callback that qlib_exit runs. The record holds
 * one report, so each new one replaces the text, file and line before it.
 */
#include "qlib/base/qerror.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/string_hash.h"
#include "qlib/os/os_debug.h"
#include "qlib/os/os_file.h"
#include "qlib/os/os_prompt.h"
#include "qlib/os/os_thread.h"
#include "qlib/os/os_time.h"

bool Suppress_errors = false;
bool Suppress_asserts = false;
bool Debug_filtering_enable = false;
bool Debug_filtering_reverse_filtering_enabled = false;

namespace {

const int MAX_ERROR_HANDLERS = 16;
const int MAX_EXIT_CALLBACKS = 32;

// The report's text buffer; a text is cut to ERROR_TEXT_LIMIT - 1 characters.
const int ERROR_TEXT_SIZE = 1024;
const int ERROR_TEXT_LIMIT = 1023;
const int DEBUGGER_LINE_SIZE = 1024;
const int MESSAGE_BOX_SIZE = 3072;
const int ASSERT_LOG_NAME_SIZE = 1024;

struct error_handler_entry {
  qerror_handler_fn handler;
  void* user;
};

// The assert log named from the console: its file opens on the first report.
struct assert_log_state {
  char name[ASSERT_LOG_NAME_SIZE];
  os_file* file;
  bool logging;
  bool closing;
};

// The latest report, the handler list (the message box from process start), the exit
// callbacks and the assert log. Every member has its initial value, so the record is ready
// before any static initialiser can report.
struct qerror_state {
  char text[ERROR_TEXT_SIZE] = {};
  char title[ERROR_TEXT_SIZE] = {};
  const char* file = "";
  int line = 0;
  error_handler_entry handlers[MAX_ERROR_HANDLERS] = {{qerror_message_box_handler, nullptr}};
  int handler_count = 1;
  void (*exit_callbacks[MAX_EXIT_CALLBACKS])() = {};
  int exit_callback_count = 0;
  assert_log_state assert_log = {"", nullptr, false, false};
};
qerror_state state;

// Opens the log on first use, without the quotes a console argument may have carried.
bool assert_log_open() {
  if (state.assert_log.file) return true;
  char unquoted[ASSERT_LOG_NAME_SIZE];
  size_t out = 0;
  for (size_t in = 0; state.assert_log.name[in] && out + 1 < sizeof unquoted; ++in) {
    if (state.assert_log.name[in] != '"') unquoted[out++] = state.assert_log.name[in];
  }
  unquoted[out] = 0;
  state.assert_log.file = os_file_open(unquoted, OS_OPEN_APPEND);
  return state.assert_log.file != nullptr;
}

void assert_log_write_entry() {
  if (!assert_log_open()) return;
  char when[64];
  os_local_time_text(when, sizeof when);
  char entry[3200];
  int length;
  if (state.text[0]) {
    length = snprintf(entry, sizeof entry, "[%s]:\r\nAssert/Error: %s, \"%s\"\r\nLocation: %s, line %d\r\n",
                      when, state.title, state.text, state.file, state.line);
  } else {
    length = snprintf(entry, sizeof entry, "[%s]:\r\nAssert/Error: %s\r\nLocation: %s, line %d\r\n",
                      when, state.title, state.file, state.line);
  }
  // snprintf returns the length the whole entry would have had, so for a cut entry the length is
  // brought back to the 3199 characters really in the buffer.
  if (length > static_cast<int>(sizeof entry) - 1) length = static_cast<int>(sizeof entry) - 1;
  if (length > 0) os_file_write(state.assert_log.file, entry, static_cast<size_t>(length));
}

// Sends "file(line): Q_ERROR: message\n" to the debugger output.
void send_debugger_line(const char* file, int line) {
  char buffer[DEBUGGER_LINE_SIZE];
  int used = snprintf(buffer, sizeof buffer, "%s(%d): Q_ERROR: ", file, line);
  if (used < 0) used = 0;
  size_t length = static_cast<size_t>(used) < sizeof buffer ? static_cast<size_t>(used) : sizeof buffer - 1;
  if (length + 1 < sizeof buffer) {
    snprintf(buffer + length, sizeof buffer - length, "%s", state.text);
    length = strlen(buffer);
  }
  // The newline needs two free bytes: a length of 1022 puts it at 1022 and the zero at 1023, while
  // a full 1023 characters go out without one.
  if (length + 1 < sizeof buffer) {
    buffer[length] = '\n';
    buffer[length + 1] = 0;
  }
  os_debugger_output(buffer);
}

struct prompt_request {
  const char* text;
};

// Set for runs that no person watches: the box is told on standard error and answered No.
bool prompt_unattended = false;

int prompt_thread(void* raw) {
  prompt_request* request = static_cast<prompt_request*>(raw);
  return static_cast<int>(os_prompt_yes_no_cancel("Q_ERROR!", request->text));
}

}  // namespace

bool qerror_report_v(const char* file, int line, const char* format, va_list args) {
  vsnprintf(state.text, ERROR_TEXT_LIMIT, format, args);
  // Only the pointer is kept, so the name must outlive the report; qerror_last_file hands out the
  // same pointer.
  state.file = file;
  state.line = line;
  strcpy(state.title, "Error");
  if (state.assert_log.logging) assert_log_write_entry();
  debug_print_lock();
  send_debugger_line(file, line);
  debug_print_unlock();
  // Suppression is tested after the log and the debugger line, so a suppressed report still goes
  // to both and only the handlers are skipped.
  if (Suppress_errors) return false;
  // With no handler left to ask, the answer is to break.
  if (state.handler_count == 0) return true;
  bool result = false;
  for (int i = 0; i < state.handler_count; ++i) {
    const char* shown = state.text[0] ? state.text : state.title;
    debug_print_lock();
    // The |= does not short-circuit, so later handlers still run after one has answered true, and
    // one true is enough.
    result |= state.handlers[i].handler(shown, state.file, state.line, state.handlers[i].user);
    debug_print_unlock();
  }
  return result;
}

bool qerror_report(const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool result = qerror_report_v(file, line, format, args);
  va_end(args);
  return result;
}

bool qerror_message_box_handler(const char* text, const char* file, int line, void*) {
  char box[MESSAGE_BOX_SIZE];
  snprintf(box, sizeof box,
           "Q_ERROR! \"%s\"\nFile: %s - Line: %d\n\n"
           "Do you wish to debug?  Use YES to break into debugger, NO to continue.\nand CANCEL to quit\n",
           text, file, line);
  if (prompt_unattended) {
    fprintf(stderr, "Q_ERROR!\n%s", box);
    fflush(stderr);
    return false;
  }
  prompt_request request = {box};
  // The request and its text live on this function's stack; joining the thread before returning
  // keeps them valid while the prompt reads them. A thread that cannot start counts as No.
  os_thread* thread = os_thread_start(prompt_thread, &request);
  int answer = thread ? os_thread_join(thread) : OS_PROMPT_NO;
  // Cancel ends the process here with code 1, without running the exit callbacks.
  if (answer == OS_PROMPT_CANCEL) os_exit_now(1);
  return answer == OS_PROMPT_YES;
}

void qerror_set_unattended(bool unattended) { prompt_unattended = unattended; }

bool qerror_add_handler(qerror_handler_fn handler, void* user) {
  if (state.handler_count >= MAX_ERROR_HANDLERS) return false;
  state.handlers[state.handler_count++] = {handler, user};
  return true;
}

// Closes the gaps in place and keeps the order of the rest. A handler added twice is called twice
// per report, and one call here removes both entries.
void qerror_remove_handler(qerror_handler_fn handler) {
  int kept = 0;
  for (int i = 0; i < state.handler_count; ++i) {
    if (state.handlers[i].handler != handler) state.handlers[kept++] = state.handlers[i];
  }
  state.handler_count = kept;
}

const char* qerror_last_text() { return state.text; }
const char* qerror_last_file() { return state.file; }
int qerror_last_line() { return state.line; }

void qlib_debug_break() { os_debug_break(); }

// Ends through os_exit_now, not qlib_exit, so the exit callbacks, the assert log's closing among
// them, are not run.
void qlib_assert(const char* condition, const char* file, int line) {
  debug_print("Assertion Failed! (%s)\nFile: %s - Line:%d\n", condition, file, line);
  if (os_debugger_attached()) os_debug_break();
  os_exit_now(3);
}

bool qlib_add_exit_callback(void (*callback)()) {
  if (state.exit_callback_count >= MAX_EXIT_CALLBACKS) return false;
  state.exit_callbacks[state.exit_callback_count++] = callback;
  return true;
}

// The count drops before each call, so a callback that calls qlib_exit again is not run a second
// time, and one added during the loop still runs. With A then B registered, B runs first.
void qlib_exit(int code) {
  while (state.exit_callback_count > 0) state.exit_callbacks[--state.exit_callback_count]();
  debug_print("\n\n%s: Calling _exit(%d)...\n\n", "qlib_exit", code);
  os_exit_now(code);
}

void assert_log_enable(const char* file_name) {
  size_t i = 0;
  for (; file_name[i] && i + 1 < sizeof state.assert_log.name; ++i) {
    state.assert_log.name[i] = static_cast<char>(tolower(static_cast<unsigned char>(file_name[i])));
  }
  state.assert_log.name[i] = 0;
  // Enabling twice registers the callback twice; the second run finds logging already false and
  // returns.
  qlib_add_exit_callback(assert_log_close);
  state.assert_log.logging = true;
}

void assert_log_close() {
  if (!state.assert_log.logging || state.assert_log.closing) return;
  // logging stays true until the end, so this flag is what turns away a nested call made while the
  // files are being closed.
  state.assert_log.closing = true;
  if (!state.assert_log.file || os_file_size(state.assert_log.file) == 0) {
    // An empty marker tells the build that the run reported nothing.
    os_file* marker = os_file_open("Load_Successful.txt", OS_OPEN_APPEND);
    os_file_close(marker);
  }
  os_file_close(state.assert_log.file);
  state.assert_log.file = nullptr;
  state.assert_log.logging = false;
  state.assert_log.closing = false;
}

// ---- Debug filters ----

namespace {

debug_filter_entry debug_filter_table[DEBUG_FILTER_COUNT];

// The large modulus only keeps the hash a non-negative int; it picks no bucket, as the table is
// searched from its start.
int debug_filter_hash(const char* name) { return string_hash(name, 0x7FFFFFFF); }

}  // namespace

bool debug_filter(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  char kept[DEBUG_FILTER_NAME_SIZE];
  // Cut to 31 characters before hashing, so a longer name finds the entry it was stored under;
  // names alike in their first 31 characters share one filter.
  copy_string(kept, sizeof kept, name);
  const int hash = debug_filter_hash(kept);
  for (debug_filter_entry& entry : debug_filter_table) {
    if (entry.name[0] != '\0' && entry.hash == hash && compare_no_case(entry.name, kept) == 0) {
      entry.name[0] = '\0';
      entry.hash = 0;
      return false;
    }
  }
  // Needs its own pass because a free entry can lie before the name's own: with entry 2 free and
  // the name in entry 5, a single pass would store it twice.
  for (debug_filter_entry& entry : debug_filter_table) {
    if (entry.name[0] == '\0') {
      copy_string(entry.name, sizeof entry.name, kept);
      entry.hash = hash;
      return true;
    }
  }
  return false;
}

void debug_filter_reset_all() { memset(debug_filter_table, 0, sizeof debug_filter_table); }

// A free entry is returned too, with an empty name. The pointer leads into the live table, so
// later changes show through it.
const debug_filter_entry* debug_filter_at(int index) {
  if (index < 0 || index >= DEBUG_FILTER_COUNT) return nullptr;
  return &debug_filter_table[index];
}
