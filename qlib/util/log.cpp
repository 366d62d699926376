#include "qlib/util/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/util/log_listeners.h"

int fold_duplicates = 0;
int warnings_as_errors = 0;

namespace {

const char* const MODULE = "util\\log";

// The listener slot a message goes through.
enum qlog_slot { SLOT_NONE = -1, SLOT_INFO = 0, SLOT_ERROR = 1, SLOT_WARNING = 2 };

const int FOLD_CHANNEL_SIZE = 256;
const int FOLD_TEXT_SIZE = 1024;

struct qlog_listener_registry {
  qlog_user_listener* entries[QLOG_MAX_LISTENERS];
  int count;
};

// The previous message, kept so that an identical successor can be counted instead of sent.
struct qlog_fold_record {
  qlog_slot slot;  // SLOT_NONE while nothing is on record
  bool is_mutable;
  char channel[FOLD_CHANNEL_SIZE];
  char text[FOLD_TEXT_SIZE];
  int repeat_count;
};

std::atomic<cs_wrapper*> Log_cs_wrapper{nullptr};
std::atomic<cs_wrapper*> Fold_cs_wrapper{nullptr};
// The registered listeners, the fold record and the counts of each kind of message. The two
// locks stay apart: the assertions that guard them name them.
struct log_state {
  qlog_listener_registry listener_registry = {};
  qlog_fold_record fold_record = {SLOT_NONE, false, {0}, {0}, 0};
  int info_count = 0;
  int warning_count = 0;
  int error_count = 0;
  bool exit_flush_registered = false;
};
log_state state;

// The log lock, made on first use; two threads racing to make it keep one.
cs_wrapper* log_lock() {
  cs_wrapper_create_once(Log_cs_wrapper);
  QLIB_ASSERT(MODULE, Log_cs_wrapper != NULL);
  return Log_cs_wrapper.load(std::memory_order_acquire);
}

cs_wrapper* fold_lock() {
  cs_wrapper_create_once(Fold_cs_wrapper);
  QLIB_ASSERT(MODULE, Fold_cs_wrapper != NULL);
  return Fold_cs_wrapper.load(std::memory_order_acquire);
}

void call_slot(qlog_user_listener* listener, qlog_slot slot, bool is_mutable,
               const char* channel, const char* format, va_list args) {
  switch (slot) {
    case SLOT_INFO:
      listener->on_info(is_mutable, channel, format, args);
      break;
    case SLOT_ERROR:
      listener->on_error(is_mutable, channel, format, args);
      break;
    case SLOT_WARNING:
      listener->on_warning(is_mutable, channel, format, args);
      break;
    case SLOT_NONE:
      break;
  }
}

// Sends one message to the listeners, newest first; each gets its own copy of the
// arguments because a listener consumes the list it is handed. Caller holds the log lock.
void broadcast_walk(qlog_slot slot, bool is_mutable, const char* channel, const char* format,
                    va_list args) {
  for (int i = state.listener_registry.count - 1; i >= 0; --i) {
    if (i >= state.listener_registry.count) continue;  // a listener left during the walk
    qlog_user_listener* listener = state.listener_registry.entries[i];
    if (!listener) break;
    if (is_mutable && listener->is_muted()) continue;
    va_list copy;
    va_copy(copy, args);
    call_slot(listener, slot, is_mutable, channel, format, copy);
    va_end(copy);
  }
}

void broadcast_formatted(qlog_slot slot, bool is_mutable, const char* channel,
                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  broadcast_walk(slot, is_mutable, channel, format, args);
  va_end(args);
}

// Sends the notice for the repeats on record, if any. Caller holds both locks.
void send_duplicate_notice() {
  if (state.fold_record.slot == SLOT_NONE || state.fold_record.repeat_count <= 0) return;
  broadcast_formatted(state.fold_record.slot, state.fold_record.is_mutable, state.fold_record.channel,
                      QLOG_DUPLICATE_NOTICE, static_cast<unsigned>(state.fold_record.repeat_count));
}

void copy_cut(char* out, size_t out_size, const char* text) {
  snprintf(out, out_size, "%s", text ? text : "");
}

// True when the message repeats the one on record (it is then only counted); otherwise
// sends the pending notice and records the message. Caller holds the log lock.
bool fold_message(qlog_slot slot, bool is_mutable, const char* channel, const char* format,
                  va_list args) {
  cs_scope hold(fold_lock());
  char text[FOLD_TEXT_SIZE];
  va_list copy;
  va_copy(copy, args);
  if (vsnprintf(text, sizeof(text), format, copy) < 0) text[0] = '\0';
  va_end(copy);
  char cut_channel[FOLD_CHANNEL_SIZE];
  copy_cut(cut_channel, sizeof(cut_channel), channel);

  if (state.fold_record.slot == slot && strcmp(state.fold_record.channel, cut_channel) == 0 &&
      strcmp(state.fold_record.text, text) == 0) {
    ++state.fold_record.repeat_count;
    return true;
  }
  send_duplicate_notice();
  state.fold_record.repeat_count = 0;
  state.fold_record.slot = slot;
  state.fold_record.is_mutable = is_mutable;
  memcpy(state.fold_record.channel, cut_channel, sizeof(cut_channel));
  memcpy(state.fold_record.text, text, sizeof(text));
  return false;
}

void broadcast(qlog_slot slot, bool is_mutable, const char* channel, const char* format,
               va_list args) {
  if (!format) format = "";
  if (fold_duplicates > 0 && fold_message(slot, is_mutable, channel, format, args)) return;
  broadcast_walk(slot, is_mutable, channel, format, args);
}

void exit_flush() { qlog_flush_duplicates(); }

}  // namespace

void qlog_info(bool is_mutable, const char* channel, const char* format, ...) {
  cs_scope hold(log_lock());
  va_list args;
  va_start(args, format);
  broadcast(SLOT_INFO, is_mutable, channel, format, args);
  va_end(args);
  ++state.info_count;
}

void qlog_warning(bool is_mutable, const char* channel, const char* format, ...) {
  cs_scope hold(log_lock());
  va_list args;
  va_start(args, format);
  if (warnings_as_errors > 0) {
    broadcast(SLOT_ERROR, is_mutable, channel, format, args);
    ++state.error_count;
  } else {
    broadcast(SLOT_WARNING, is_mutable, channel, format, args);
    ++state.warning_count;
  }
  va_end(args);
}

void qlog_error(bool is_mutable, const char* channel, const char* format, ...) {
  cs_scope hold(log_lock());
  va_list args;
  va_start(args, format);
  broadcast(SLOT_ERROR, is_mutable, channel, format, args);
  va_end(args);
  ++state.error_count;
}

int qlog_info_count() {
  cs_scope hold(log_lock());
  return state.info_count;
}

int qlog_warning_count() {
  cs_scope hold(log_lock());
  return state.warning_count;
}

int qlog_error_count() {
  cs_scope hold(log_lock());
  return state.error_count;
}

void qlog_flush_duplicates() {
  cs_scope hold_log(log_lock());
  cs_scope hold_fold(fold_lock());
  send_duplicate_notice();
  state.fold_record.slot = SLOT_NONE;
  state.fold_record.is_mutable = false;
  state.fold_record.channel[0] = '\0';
  state.fold_record.text[0] = '\0';
  state.fold_record.repeat_count = 0;
}

bool qlog_register_listener(qlog_user_listener* listener) {
  if (!listener) return false;
  cs_scope hold(log_lock());
  if (state.listener_registry.count >= QLOG_MAX_LISTENERS) return false;
  // Registered after the process-wide listeners were built, so it runs before they go.
  // qlib_exit ends the process without the C library's exit handlers, so it flushes too.
  if (!state.exit_flush_registered) {
    state.exit_flush_registered = std::atexit(exit_flush) == 0;
    qlib_add_exit_callback(qlog_flush_duplicates);
  }
  state.listener_registry.entries[state.listener_registry.count++] = listener;
  return true;
}

void qlog_unregister_listener(qlog_user_listener* listener) {
  // Nothing can be registered before the lock exists; an idle listener dying at exit
  // should not make one.
  if (Log_cs_wrapper.load(std::memory_order_acquire) == nullptr) return;
  cs_scope hold(log_lock());
  for (int i = state.listener_registry.count - 1; i >= 0; --i) {
    if (state.listener_registry.entries[i] != listener) continue;
    for (int j = i; j + 1 < state.listener_registry.count; ++j) {
      state.listener_registry.entries[j] = state.listener_registry.entries[j + 1];
    }
    state.listener_registry.entries[--state.listener_registry.count] = nullptr;
  }
}

int qlog_listener_count() {
  cs_scope hold(log_lock());
  return state.listener_registry.count;
}

namespace {

// Walks the registry like a message broadcast, for the reports that carry no message.
template <typename report_fn>
void report_walk(report_fn report) {
  cs_scope hold(log_lock());
  for (int i = state.listener_registry.count - 1; i >= 0; --i) {
    if (i >= state.listener_registry.count) continue;
    qlog_user_listener* listener = state.listener_registry.entries[i];
    if (!listener) break;
    report(listener);
  }
}

}  // namespace

void qlog_status(const char* text) {
  if (!text) text = "";
  report_walk([text](qlog_user_listener* listener) { listener->on_status(text); });
}

void qlog_progress(int percent) {
  report_walk([percent](qlog_user_listener* listener) { listener->on_progress(percent); });
}

void qlog_tick() {
  report_walk([](qlog_user_listener* listener) { listener->on_tick(); });
}

void qlog_begin_group() {
  report_walk([](qlog_user_listener* listener) { listener->begin_group(); });
}

void qlog_end_group() {
  report_walk([](qlog_user_listener* listener) { listener->end_group(); });
}
