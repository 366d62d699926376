// The log: messages with a severity and a channel, broadcast to registered listeners,
// with optional folding of repeated messages, plus status, progress, tick and group reports.
#pragma once

#include <cstdarg>

#include "qlib/base/compiler.h"

class qlog_user_listener;

// Capacity of the listener registry.
const int QLOG_MAX_LISTENERS = 32;

// The notice that replaces a run of identical messages once a different one arrives.
#define QLOG_DUPLICATE_NOTICE "...Previous message duplicated %u additional times."

// Repeated-message folding is on when greater than 0.
extern int fold_duplicates;
// Warnings are broadcast and counted as errors when greater than 0.
extern int warnings_as_errors;

// An information message; a muted listener skips it when is_mutable is set.
// Every call counts, including one folded into its predecessor.
void qlog_info(bool is_mutable, const char* channel, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);

// A warning; goes out and counts as an error while warnings_as_errors > 0.
void qlog_warning(bool is_mutable, const char* channel, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);

// An error message.
void qlog_error(bool is_mutable, const char* channel, const char* format, ...)
    Q_PRINTF_FORMAT(3, 4);

// Messages of each kind since process start.
int qlog_info_count();
int qlog_warning_count();
int qlog_error_count();

// Sends the duplicate notice of a pending run of repeats and forgets the last message.
// Runs by itself at normal process exit once a listener has been registered.
void qlog_flush_duplicates();

// Appends a listener to the registry; false for null or when all 32 entries are taken.
bool qlog_register_listener(qlog_user_listener* listener);

// Removes every occurrence of a listener from the registry, closing the gaps.
void qlog_unregister_listener(qlog_user_listener* listener);

// Number of registered entries (a listener registered twice counts twice).
int qlog_listener_count();

// Status, progress, tick and group reports, sent to every listener, muted or not,
// from the last registered to the first.
void qlog_status(const char* text);
void qlog_progress(int percent);
void qlog_tick();
void qlog_begin_group();
void qlog_end_group();
