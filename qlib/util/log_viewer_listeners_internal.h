// Log listeners that send the log as short text commands over TCP to a log-viewer process
// on the local machine, starting the viewer when nothing answers.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "qlib/base/compiler.h"
#include "qlib/os/os_socket.h"
#include "qlib/util/log_listeners.h"

// Sizes of the text of one message and of one command (the narv viewer takes longer ones).
const int QLOG_VIEWER_TEXT_SIZE = 2048;
const int QLOG_VIEWER_COMMAND_SIZE = 1024;
const int QLOG_NARV_COMMAND_SIZE = 2176;

// After starting a viewer, the connect is tried again this many times, this far apart.
const int QLOG_VIEWER_CONNECT_RETRIES = 50;
const uint32_t QLOG_VIEWER_RETRY_MS = 100;

// The lines printed when a started viewer never answered.
#define QLOG_VIEWER_GAVE_UP_LINE "Gave up connecting to lumenui\n"
#define QLOG_NARV_GAVE_UP_LINE "Gave up connecting to NARV UI.\n"

// How a connect attempt ended.
enum qlog_connect_result {
  QLOG_CONNECTED = 0,
  QLOG_CONNECT_FAILED = 1,  // the socket could not be set up; a later attempt may work
  QLOG_CONNECT_GAVE_UP = 2, // no viewer could be found, started or reached
};

// What sets one viewer apart from the others; everything else of a viewer listener is shared.
enum qlog_connect_policy {
  QLOG_CONNECT_UNTIL_GIVEN_UP = 0, // connects again after a drop; a failed send gives up
  QLOG_CONNECT_ONCE = 1,           // one connect on first use, never another whatever came of it
};

struct qlog_viewer_profile {
  uint16_t default_port;
  char terminator;                 // ends every command
  size_t command_size;             // a command and its terminator fit in command_size - 1 bytes
  const char* error_word;          // the command word of an error message
  const char* warning_word;        // the command word of a warning message
  qlog_connect_policy policy;
  const char* machine_mutex;       // held across the connect (null: none)
  bool interactive_only;           // no connect outside the interactive window station
  bool waits_for_hang_up;          // close reads until the viewer hangs up
  const char* refused_line;        // printed when nothing answers, before starting the viewer
  bool (*start_viewer)();          // finds and starts the viewer, printing why it could not
  const char* gave_up_line;        // printed when a started viewer never answered
};

// A listener that speaks the viewers' text protocol by its profile: messages as a severity
// word and the text, status, progress and ticks of the outermost two group levels.
class qlog_viewer_listener : public qlog_user_listener {
 public:
  ~qlog_viewer_listener() override;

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
  // Says "BYE!" and drops the connection (waiting for the hang-up when the profile says so).
  void close() override;

  // The port connected to from the next connect on.
  void set_port(uint16_t new_port) { port = new_port; }
  // Retries after starting the viewer (0 gives up at once when it does not answer).
  void set_connect_retries(int retries) { connect_retries = retries; }
  bool is_connected() const { return socket != OS_INVALID_SOCKET; }
  bool has_given_up() const { return given_up; }

 protected:
  explicit qlog_viewer_listener(const qlog_viewer_profile& viewer_profile);
  // Connects when the policy allows it; true while connected.
  bool ready();
  // Sends one command; a failed send drops the connection.
  void send_command(const char* format, ...) Q_PRINTF_FORMAT(2, 3);
  // Sends a status text under the word of the current group depth.
  void send_status(const char* text);

  int depth;
  bool quiet;  // while set, messages sent with is_mutable set are dropped

 private:
  bool has_stopped_trying() const;
  void send_message(bool is_mutable, const char* word, const char* format, va_list args);

  const qlog_viewer_profile& profile;
  os_socket socket;
  uint16_t port;
  bool given_up;
  bool tried;
  int connect_retries;
};

// The viewer that takes "\n"-terminated commands on port 14282. Its viewer reads the two
// severity words the other way round: warnings go as "UHOH", errors as "WARN".
class qlog_windows_listener : public qlog_viewer_listener {
 public:
  static const uint16_t DEFAULT_PORT = 14282;

  qlog_windows_listener();
};

// The connection of the lumen listener to its viewer (port 31337, "\n"-terminated commands).
class lumen_client {
 public:
  static const uint16_t DEFAULT_PORT = 31337;

  explicit lumen_client(uint16_t viewer_port = DEFAULT_PORT);
  ~lumen_client();
  lumen_client(const lumen_client&) = delete;
  lumen_client& operator=(const lumen_client&) = delete;

  // Connects, starting the viewer when nothing answers; with bring_to_front the viewer is
  // then asked to come to the front. Does nothing and fails outside the interactive session.
  qlog_connect_result connect(bool bring_to_front, int retries = QLOG_VIEWER_CONNECT_RETRIES);
  // Sends one command and its terminator; a failed send drops the connection.
  bool send_command(const char* command);
  // Says "BYE!" and drops the connection.
  void close();
  bool is_connected() const { return socket != OS_INVALID_SOCKET; }

 private:
  os_socket socket;
  uint16_t port;
};

// The lumen viewer; it connects once, on first use, and never again whatever came of it.
class qlog_lumen_listener : public qlog_viewer_listener {
 public:
  qlog_lumen_listener();

  // A status "TOOLNAME:<name>" also tells the viewer the tool's name.
  void on_status(const char* text) override;
};

// The narv viewer: BEL-terminated commands on port 19882; one process at a time of the
// machine connects (and so starts the viewer), under the system-wide mutex "NARV_UI".
class qlog_narv_listener : public qlog_viewer_listener {
 public:
  static const uint16_t DEFAULT_PORT = 19882;

  qlog_narv_listener();

  // While quiet, messages sent with is_mutable set are dropped.
  void set_quiet(bool quiet_on) { quiet = quiet_on; }
  bool is_quiet() const { return quiet; }
};

// The process-wide viewer listeners; none is registered at start-up.
extern qlog_windows_listener Log_windows_listener;
extern qlog_lumen_listener Log_lumen_listener;
extern qlog_narv_listener Log_narv_listener;
