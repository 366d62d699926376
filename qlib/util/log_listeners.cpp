/*
 * Renders log messages, statuses and ticks as text, into a file or onto a console stream. The file
 * listener assembles each line in one reused buffer: start_line lays down indentation and tags, an
 * append adds the text, and finish_line writes and flushes it. The console listener filters by
 * channel and prints straight to its stream; the build-system variant reuses that printing with a
 * tag in front. Group depth and the open-line flag carry over between calls, so a message can tell
 * how far to indent and whether to break a tick line first. They have no lock of their own and
 * rely on the log lock.
 */
#include "qlib/util/log_listeners.h"

#include <cstring>
#include <new>

#include "qlib/os/os_file.h"
#include "qlib/util/log.h"

qlog_file_listener Log_file_listener;
qlog_stdio_listener Log_stdio_listener;
qlog_incredibuild_listener Log_incredibuild_listener;

// ---------------------------------------------------------------------------------------------
// qlog_user_listener

int qlog_user_listener::set_muted(bool muted) {
  if (muted) {
    // Requests are counted, so two mutes followed by one unmute leave 1 and the listener still
    // muted. The slots below do not read this count.
    mute_count = mute_count <= 0 ? 1 : mute_count + 1;
  } else {
    mute_count = mute_count <= 1 ? 0 : mute_count - 1;
  }
  return mute_count;
}

bool qlog_user_listener::is_muted() { return mute_count > 0; }

void qlog_user_listener::close() {}

// The console listeners have no destructor of their own and leave the registry through this one.
qlog_user_listener::~qlog_user_listener() { qlog_unregister_listener(this); }

// ---------------------------------------------------------------------------------------------
// qlog_file_listener

namespace {
const char ERROR_PRINTING_MESSAGE[] = "!!error_printing_message!! %s";
const char ERROR_PRINTING_MESSAGE_TOO[] = "!!!error_printing_message!!!";
}  // namespace

// A line under construction in a fixed buffer; appends past the end are cut.
struct qlog_line_builder {
  char* buffer;
  uint32_t size;
  // Stays at most size - 1, which keeps a place for the terminator; size must therefore be at
  // least 1.
  uint32_t length;

  void advance(int written) {
    // The printf family returns the length the whole text needed, not what fitted, so it is
    // clamped here. With size 10, length 4 and written 20, room is 5 and length ends at 9, the
    // terminator's place.
    uint32_t room = size - 1 - length;
    length += static_cast<uint32_t>(written) < room ? static_cast<uint32_t>(written) : room;
    buffer[length] = '\0';
  }
  void append_text(const char* text) {
    int written = snprintf(buffer + length, size - length, "%s", text);
    if (written > 0) advance(written);
    buffer[length] = '\0';
  }
  // False (and nothing added) when the format cannot be printed.
  bool append_format_v(const char* format, va_list args) {
    int written = vsnprintf(buffer + length, size - length, format, args);
    if (written < 0) {
      // A failed print may have left partial characters; ending the string at the old length
      // discards them.
      buffer[length] = '\0';
      return false;
    }
    advance(written);
    return true;
  }
  bool append_format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool printed = append_format_v(format, args);
    va_end(args);
    return printed;
  }
};

qlog_file_listener::qlog_file_listener()
    : file(nullptr), depth(0), line_open(false), line_buffer(nullptr), line_buffer_size(0) {}

qlog_file_listener::~qlog_file_listener() {
  // Out of the registry before the file goes, so no broadcast reaches a closed listener.
  qlog_unregister_listener(this);
  close();
}

bool qlog_file_listener::open(const char* path, const char* mode) {
  // Closing comes first, so a failed open leaves the listener with no file rather than the
  // previous one.
  close();
  if (!path || !mode) return false;
  char native[1024];
  if (!os_native_path(path, native, sizeof(native))) return false;
  file = fopen(native, mode);
  return file != nullptr;
}

void qlog_file_listener::close() {
  if (file) fclose(file);
  file = nullptr;
  // A new file has no unfinished line to break. The depth is kept, so groups still open go on
  // indenting after a reopen.
  line_open = false;
  delete[] line_buffer;
  line_buffer = nullptr;
  line_buffer_size = 0;
}

bool qlog_file_listener::ensure_line_buffer() {
  if (line_buffer) return true;
  // When memory is short the line is dropped instead of an exception leaving the log call; the
  // next line tries again.
  line_buffer = new (std::nothrow) char[LINE_BUFFER_SIZE];
  if (!line_buffer) return false;
  line_buffer_size = LINE_BUFFER_SIZE;
  return true;
}

// Starts a line: a newline to close an open status or tick line, one tab per group depth,
// then "[tag]" and "[channel]" when given. False while no file is open.
bool qlog_file_listener::start_line(qlog_line_builder* line, bool after_open_line, const char* tag,
                                    const char* channel) {
  if (!file || !ensure_line_buffer()) return false;
  *line = {line_buffer, line_buffer_size, 0};
  line_buffer[0] = '\0';
  // With depth 0, status "Loading", two ticks and info "done" give "[status]Loading..", a newline,
  // then "[info]done". Ticks pass false here, which is what lets their dots follow on the same
  // line.
  if (after_open_line && line_open) line->append_text("\n");
  for (int i = 0; i < depth; ++i) line->append_text("\t");
  if (tag && tag[0]) line->append_format("[%s]", tag);
  if (channel && channel[0]) line->append_format("[%s]", channel);
  return true;
}

// Turns the newlines of the text (from text_start on) into '.', drops trailing newlines,
// ends the line for a message or leaves it open, and writes it.
void qlog_file_listener::finish_line(qlog_line_builder* line, uint32_t text_start, bool ends_line) {
  // Starting at text_start spares the newline that start_line may have put in front to close an
  // open line.
  for (uint32_t i = text_start; i < line->length; ++i) {
    if (line_buffer[i] == '\n') line_buffer[i] = '.';
  }
  while (line->length > 0 && line_buffer[line->length - 1] == '\n') --line->length;
  line_buffer[line->length] = '\0';
  if (ends_line) {
    // Needs room for both the newline and the terminator: with size 10, length 8 still fits, while
    // length 9 gives up its last character for the newline.
    if (line->length + 1 < line->size) {
      line_buffer[line->length++] = '\n';
      line_buffer[line->length] = '\0';
    } else {
      line_buffer[line->length - 1] = '\n';  // a full buffer still ends its line
    }
    line_open = false;
  } else {
    line_open = true;
  }
  // The finished text goes through "%s", so percent signs in it are not taken as conversions.
  fprintf(file, "%s", line_buffer);
  fflush(file);
}

void qlog_file_listener::write_message(const char* tag, const char* channel, const char* format,
                                       va_list args) {
  qlog_line_builder line;
  if (!start_line(&line, true, tag, channel)) return;
  uint32_t text_start = line.length;
  // A failed append adds nothing, so the fallback lands right after the tags. It prints the format
  // string itself as text and leaves the arguments alone, since the failed attempt may have
  // consumed them.
  if (!format || !line.append_format_v(format, args)) {
    if (!line.append_format(ERROR_PRINTING_MESSAGE, format ? format : "")) {
      line.append_text(ERROR_PRINTING_MESSAGE_TOO);
    }
  }
  finish_line(&line, text_start, true);
}

void qlog_file_listener::on_info(bool, const char* channel, const char* format,
                                 va_list args) {
  write_message("info", channel, format, args);
}

void qlog_file_listener::on_error(bool, const char* channel, const char* format,
                                  va_list args) {
  write_message("error", channel, format, args);
}

void qlog_file_listener::on_warning(bool, const char* channel, const char* format,
                                    va_list args) {
  write_message("warning", channel, format, args);
}

void qlog_file_listener::begin_group() { ++depth; }

void qlog_file_listener::end_group() {
  // An unmatched end leaves the depth at 0, so later groups still indent from the margin.
  if (depth > 0) --depth;
}

// The status text is shown as it is, never used as a format.
void qlog_file_listener::on_status(const char* text) {
  qlog_line_builder line;
  if (!start_line(&line, true, "status", nullptr)) return;
  uint32_t text_start = line.length;
  line.append_text(text ? text : "");
  finish_line(&line, text_start, false);
}

void qlog_file_listener::on_progress(int) {}

void qlog_file_listener::on_tick() {
  qlog_line_builder line;
  if (!start_line(&line, false, nullptr, nullptr)) return;
  uint32_t text_start = line.length;
  line.append_text(".");
  finish_line(&line, text_start, false);
}

// ---------------------------------------------------------------------------------------------
// qlog_stdio_listener

void qlog_stdio_listener::print_message(const char* format, va_list args) {
  if (line_open) {
    fputs("\n", stream);
    line_open = false;
  }
  for (int i = 0; i < depth; ++i) fputs("\t", stream);
  // The text goes out unaltered, so a newline inside it starts a line without indentation. A null
  // format still gives a line holding only the tabs.
  if (format) vfprintf(stream, format, args);
  fputs("\n", stream);
  fflush(stream);
}

void qlog_stdio_listener::print_formatted(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_message(format, args);
  va_end(args);
}

void qlog_stdio_listener::direct(FILE* to, bool drop_info) {
  // The stream is borrowed: the listener never closes it, so it must stay open as long as messages
  // can arrive.
  stream = to;
  warnings_only = drop_info;
}

void qlog_stdio_listener::keep_channel(const char* channel, bool others) {
  kept_channel = channel;
  others_heard = others;
}

bool qlog_stdio_listener::hears(const char* channel, bool info) const {
  // The kept channel wins over both filters. With "perf" kept, others true and warnings_only set,
  // info on "perf" prints, info on "net" is dropped and an error on "net" prints. With others
  // false that error is dropped too, as is a message with a null channel.
  if (kept_channel && channel && strcmp(channel, kept_channel) == 0) return true;
  return others_heard && !(info && warnings_only);
}

void qlog_stdio_listener::on_info(bool, const char* channel, const char* format, va_list args) {
  if (hears(channel, true)) print_message(format, args);
}

void qlog_stdio_listener::on_error(bool, const char* channel, const char* format, va_list args) {
  if (hears(channel, false)) print_message(format, args);
}

void qlog_stdio_listener::on_warning(bool, const char* channel, const char* format, va_list args) {
  if (hears(channel, false)) print_message(format, args);
}

void qlog_stdio_listener::begin_group() { ++depth; }

void qlog_stdio_listener::end_group() {
  if (depth > 0) --depth;
}

// Only top-level status reaches the console; nested ones would drown the messages.
void qlog_stdio_listener::on_status(const char* text) {
  // warnings_only is not consulted, so statuses still show when information messages are dropped.
  if (depth != 0 || !others_heard) return;
  if (line_open) {
    fputs("\n", stream);
    line_open = false;
  }
  fprintf(stream, "%s\n", text ? text : "");
  fflush(stream);
}

void qlog_stdio_listener::on_progress(int) {}

void qlog_stdio_listener::on_tick() {
  if (depth != 0 || !others_heard) return;
  fputs(".", stream);
  fflush(stream);
  // The dots stay on one line until the next message or shown status breaks it.
  line_open = true;
}

// ---------------------------------------------------------------------------------------------
// qlog_incredibuild_listener

namespace {

const size_t TAGGED_FORMAT_SIZE = 1024;

// Drops a conversion that a cut left unfinished at the end of a format, so that the cut
// format never asks the argument list for something the caller did not pass in that place.
void drop_unfinished_conversion(char* format) {
  // Flags, width, precision and length characters, those that may stand between '%' and the
  // conversion letter.
  static const char SPEC_CHARS[] = "-+ #0'123456789.*$hlLqjztI";
  for (size_t i = 0; format[i] != '\0'; ++i) {
    if (format[i] != '%') continue;
    size_t j = i + 1;
    while (format[j] != '\0' && strchr(SPEC_CHARS, format[j])) ++j;
    // Reaching the end without a conversion letter means the cut fell inside it: "100%% done %-5l"
    // becomes "100%% done ".
    if (format[j] == '\0') {
      format[i] = '\0';
      return;
    }
    // Resuming after the conversion character keeps the second '%' of "%%" from being read as a
    // new start.
    i = j;
  }
}

}  // namespace

// The tag leads the caller's format ("%s %s"), cut to 1023 characters.
void qlog_incredibuild_listener::print_tagged(const char* tag, const char* format,
                                              va_list args) {
  char tagged[TAGGED_FORMAT_SIZE];
  // The tag becomes part of a format, so it must hold no percent sign. ": error :" and the space
  // take 10 characters, leaving 1013 for the caller's format.
  int written = snprintf(tagged, sizeof(tagged), "%s %s", tag, format ? format : "");
  if (written < 0) return;
  if (static_cast<size_t>(written) >= sizeof(tagged)) drop_unfinished_conversion(tagged);
  print_message(tagged, args);
}

void qlog_incredibuild_listener::on_error(bool, const char*, const char* format,
                                          va_list args) {
  // The channel filter is not asked here, so errors print whatever direct and keep_channel have
  // set; information messages still go through the inherited filter.
  print_tagged(": error :", format, args);
}

void qlog_incredibuild_listener::on_warning(bool, const char*, const char* format,
                                            va_list args) {
  print_tagged(": warning :", format, args);
}

// Depth stays 0, so no tabs are printed ahead of the tag and it begins the line.
void qlog_incredibuild_listener::begin_group() {}

void qlog_incredibuild_listener::end_group() {}

void qlog_incredibuild_listener::on_status(const char* text) {
  // Unlike the parent, this prints statuses inside groups and when other channels are dropped.
  print_formatted("%s", text ? text : "");
}

void qlog_incredibuild_listener::on_progress(int) {}

// With no dots printed, line_open stays false and print_message never adds a leading newline.
void qlog_incredibuild_listener::on_tick() {}
