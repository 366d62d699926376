// Log listeners: each renders the log's messages and reports its own way.
// A listener does nothing until a host registers it with qlog_register_listener.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "qlib/base/compiler.h"

struct qlog_line_builder;

// The interface every listener implements; the slots are called under the log lock.
class qlog_user_listener {
 public:
  qlog_user_listener() : mute_count(0) {}
  qlog_user_listener(const qlog_user_listener&) = delete;
  qlog_user_listener& operator=(const qlog_user_listener&) = delete;

  virtual void on_info(bool is_mutable, const char* channel, const char* format,
                       va_list args) = 0;
  virtual void on_error(bool is_mutable, const char* channel, const char* format,
                        va_list args) = 0;
  virtual void on_warning(bool is_mutable, const char* channel, const char* format,
                          va_list args) = 0;
  virtual void begin_group() = 0;
  virtual void on_status(const char* text) = 0;
  virtual void on_progress(int percent) = 0;
  virtual void on_tick() = 0;
  virtual void end_group() = 0;

  // Mute requests nest: true adds one, false takes one away (never below 0); the new count.
  virtual int set_muted(bool muted);
  // True while at least one mute request is outstanding.
  virtual bool is_muted();
  // Releases what the listener holds; the base holds nothing.
  virtual void close();
  // Takes the listener out of the registry wherever it appears.
  virtual ~qlog_user_listener();

 protected:
  int mute_count;
};

// Writes one line per message to a file: tabs per group depth, "[level]", "[channel]", text.
class qlog_file_listener : public qlog_user_listener {
 public:
  static const uint32_t LINE_BUFFER_SIZE = 0x100000;

  qlog_file_listener();
  ~qlog_file_listener() override;

  // Opens (fopen mode) the file that receives the lines, closing any previous one;
  // false when it cannot be opened.
  bool open(const char* path, const char* mode);
  // Closes the file and frees the line buffer; later messages are dropped.
  void close() override;
  // True while a file is open.
  bool is_open() const { return file != nullptr; }

  void on_info(bool is_mutable, const char* channel, const char* format, va_list args) override;
  void on_error(bool is_mutable, const char* channel, const char* format,
                va_list args) override;
  void on_warning(bool is_mutable, const char* channel, const char* format,
                  va_list args) override;
  void begin_group() override;
  void on_status(const char* text) override;
  void on_progress(int percent) override;
  void on_tick() override;
  void end_group() override;

 private:
  bool ensure_line_buffer();
  bool start_line(qlog_line_builder* line, bool after_open_line, const char* tag,
                  const char* channel);
  void finish_line(qlog_line_builder* line, uint32_t text_start, bool ends_line);
  void write_message(const char* tag, const char* channel, const char* format, va_list args);

  FILE* file;
  int depth;
  bool line_open;
  char* line_buffer;          // allocated on the first line, so an idle listener costs nothing
  uint32_t line_buffer_size;  // 0 until allocated
};

// Prints messages on standard output, indented by group depth; status and ticks at depth 0.
class qlog_stdio_listener : public qlog_user_listener {
 public:
  qlog_stdio_listener() : depth(0), line_open(false), stream(stdout), warnings_only(false), kept_channel(nullptr),
                          others_heard(true) {}

  // Sends every later line to `to` (standard output until then); with drop_info set the
  // information messages are dropped, for runs that want to hear only what went wrong.
  void direct(FILE* to, bool drop_info);
  // Every message of the channel (exact name, not copied; null for none) is printed
  // whatever else is dropped; with others false every other message, status and tick is
  // dropped, for runs that want only the lines that must always be heard.
  void keep_channel(const char* channel, bool others);

  void on_info(bool is_mutable, const char* channel, const char* format, va_list args) override;
  void on_error(bool is_mutable, const char* channel, const char* format,
                va_list args) override;
  void on_warning(bool is_mutable, const char* channel, const char* format,
                  va_list args) override;
  void begin_group() override;
  void on_status(const char* text) override;
  void on_progress(int percent) override;
  void on_tick() override;
  void end_group() override;

 protected:
  // One message line: closes an open line, indents, prints, ends the line, flushes.
  void print_message(const char* format, va_list args);
  void print_formatted(const char* format, ...) Q_PRINTF_FORMAT(2, 3);

  int depth;
  bool line_open;
  // True when a message of the channel is to be printed; info tells an information message.
  bool hears(const char* channel, bool info) const;

  FILE* stream;
  bool warnings_only;
  const char* kept_channel;
  bool others_heard;
};

// Standard output in the form a distributed build system picks up: errors and warnings
// start with ": error :" / ": warning :"; status texts become plain lines.
class qlog_incredibuild_listener : public qlog_stdio_listener {
 public:
  void on_error(bool is_mutable, const char* channel, const char* format,
                va_list args) override;
  void on_warning(bool is_mutable, const char* channel, const char* format,
                  va_list args) override;
  void begin_group() override;
  void on_status(const char* text) override;
  void on_progress(int percent) override;
  void on_tick() override;
  void end_group() override;

 private:
  void print_tagged(const char* tag, const char* format, va_list args);
};

// The process-wide listeners; none is registered at start-up.
extern qlog_file_listener Log_file_listener;
extern qlog_stdio_listener Log_stdio_listener;
extern qlog_incredibuild_listener Log_incredibuild_listener;
