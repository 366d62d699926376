#include "qlib/util/log_viewer_listeners_internal.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/base/compiler.h"
#include "qlib/os/os_named_mutex.h"
#include "qlib/os/os_process.h"
#include "qlib/os/os_sync.h"
#include "qlib/os/os_thread.h"
#include "qlib/util/log.h"

qlog_windows_listener Log_windows_listener;
qlog_lumen_listener Log_lumen_listener;
qlog_narv_listener Log_narv_listener;

namespace {

const char LINE_END = '\n';
const char NARV_LINE_END = '\a';

const char WINSOCK_FAILED_LINE[] = "Error at WSAStartup()\n";
const char SOCKET_FAILED_LINE[] = "Error at socket(): %ld\n";
const char CONNECT_FAILED_LINE[] = "Failed to connect, spawning lumenui\n";
const char NARV_CONNECT_FAILED_LINE[] =
    "Failed to connect to NARV UI.  Trying to spawn UI client.\n";
const char NOT_FOUND_LINE[] = "Could not find UI executable!\n";
const char NOT_RUN_LINE[] = "%s could not be run.\n";

const char TOOLNAME_PREFIX[] = "TOOLNAME:";
const size_t TOOLNAME_PREFIX_LENGTH = sizeof(TOOLNAME_PREFIX) - 1;

const char WINDOWS_VIEWER[] = "qlib_log_ui.exe";
const char* const WINDOWS_VIEWER_FOLDERS[] = {
    "src\\lib\\qlib\\tools",
    "..\\..\\..\\src\\lib\\qlib\\tools",
    "src\\narv\\main\\src\\lib\\qlib\\",
    "..\\..\\..\\main\\src\\lib\\qlib\\tools",
    "qlib\\tools",
    "..\\..\\..\\..\\..\\main\\src\\lib\\qlib\\tools",
    "..\\..\\..\\..\\main\\src\\lib\\qlib\\tools",
    "..\\..\\..\\main\\src\\lib\\qlib\\tools",
    "..\\..\\main\\src\\lib\\qlib\\tools",
};

const char LUMEN_VIEWER[] = "lumenui.exe";
const char LUMEN_INSTALL_PATH[] = "c:\\lumen\\lumenui.exe";

const char NARV_MUTEX_NAME[] = "NARV_UI";
const char NARV_SCRIPT[] = "NARV_OutputWindow.py";
const char NARV_INTERPRETER[] = "pythonw.exe";
const char* const NARV_SCRIPT_FOLDERS[] = {
    ".",
    "python\\narv\\scripts\\",
    "..\\..\\..\\..\\output\\win32\\tools\\python\\narv\\scripts\\",
    "..\\..\\..\\..\\..\\..\\output\\win32\\tools\\python\\narv\\scripts\\",
    "..\\narv\\publish\\win32\\tools\\Python\\narv\\scripts",
};
// Where the viewer's installer records the folder it was installed in.
const char NARV_REGISTRY_KEY[] = "Software\\NARV";
const char NARV_REGISTRY_VALUE[] = "InstallLocation";
const char NARV_INSTALL_SCRIPTS[] = "Scripts\\NARV\\";

// How long close waits for each reply of a viewer that does not hang up.
const uint32_t NARV_CLOSE_WAIT_MS = 5000;
// What close reads at a time while it waits for the hang-up.
const size_t NARV_CLOSE_READ_SIZE = 1024;

// Room for the window station's name.
const size_t STATION_NAME_SIZE = 256;

const size_t VIEWER_PATH_SIZE = 1024;

void print_line(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void print_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  fflush(stdout);
}

bool same_text_any_case(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a - 'A' + 'a') : *a;
    char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b - 'A' + 'a') : *b;
    if (ca != cb) return false;
  }
  return *a == *b;
}

// ---------------------------------------------------------------------------------------------
// Finding and starting the viewers; each prints why it failed.

bool find_in_folders(const char* name, const char* const* folders, size_t count, char* out) {
  if (os_search_path(name, out, VIEWER_PATH_SIZE)) return true;
  for (size_t i = 0; i < count; ++i) {
    if (os_search_folder(folders[i], name, out, VIEWER_PATH_SIZE)) return true;
  }
  return false;
}

bool start_windows_viewer() {
  char path[VIEWER_PATH_SIZE];
  size_t count = sizeof(WINDOWS_VIEWER_FOLDERS) / sizeof(WINDOWS_VIEWER_FOLDERS[0]);
  if (!find_in_folders(WINDOWS_VIEWER, WINDOWS_VIEWER_FOLDERS, count, path)) {
    print_line(NOT_FOUND_LINE);
    return false;
  }
  if (!os_process_start(path, nullptr)) {
    print_line(NOT_RUN_LINE, WINDOWS_VIEWER);
    return false;
  }
  return true;
}

bool start_lumen_viewer() {
  char path[VIEWER_PATH_SIZE];
  if (!os_search_path(LUMEN_VIEWER, path, sizeof(path))) {
    snprintf(path, sizeof(path), "%s", LUMEN_INSTALL_PATH);
  }
  if (!os_process_start(path, nullptr)) {
    print_line(NOT_RUN_LINE, LUMEN_VIEWER);
    return false;
  }
  return true;
}

bool start_narv_viewer() {
  char path[VIEWER_PATH_SIZE];
  size_t count = sizeof(NARV_SCRIPT_FOLDERS) / sizeof(NARV_SCRIPT_FOLDERS[0]);
  if (!find_in_folders(NARV_SCRIPT, NARV_SCRIPT_FOLDERS, count, path)) {
    char folder[VIEWER_PATH_SIZE];
    bool recorded = os_registry_read_string(NARV_REGISTRY_KEY, NARV_REGISTRY_VALUE, folder,
                                            sizeof(folder));
    int written = recorded ? snprintf(path, sizeof(path), "%s%s%s", folder,
                                      NARV_INSTALL_SCRIPTS, NARV_SCRIPT)
                           : -1;
    if (written < 0 || static_cast<size_t>(written) >= sizeof(path)) {
      print_line(NOT_FOUND_LINE);
      return false;
    }
  }
  const char* arguments[] = {path, nullptr};
  if (!os_process_start(NARV_INTERPRETER, arguments)) {
    print_line(NOT_RUN_LINE, path);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Connecting and sending.

// One connect on a fresh socket; a socket whose connect failed cannot be used again.
os_socket connect_once(uint16_t port) {
  os_socket socket = os_socket_create_tcp();
  if (socket == OS_INVALID_SOCKET || os_socket_connect_local(socket, port)) return socket;
  os_socket_close(socket);
  return OS_INVALID_SOCKET;
}

// Connects to the viewer at port; when nothing answers, prints the profile's refused line,
// starts the viewer and tries again retries times. The socket library stays started while
// connected.
qlog_connect_result connect_viewer(const qlog_viewer_profile& profile, uint16_t port,
                                   int retries, os_socket* out) {
  *out = OS_INVALID_SOCKET;
  if (!os_socket_startup(2, 2)) {
    print_line(WINSOCK_FAILED_LINE);
    return QLOG_CONNECT_FAILED;
  }
  os_socket socket = os_socket_create_tcp();
  if (socket == OS_INVALID_SOCKET) {
    print_line(SOCKET_FAILED_LINE, os_socket_last_error());
    os_socket_cleanup();
    return QLOG_CONNECT_FAILED;
  }
  if (os_socket_connect_local(socket, port)) {
    *out = socket;
    return QLOG_CONNECTED;
  }
  os_socket_close(socket);
  print_line("%s", profile.refused_line);
  if (!profile.start_viewer()) {
    os_socket_cleanup();
    return QLOG_CONNECT_GAVE_UP;
  }
  for (int attempt = 0; attempt < retries; ++attempt) {
    os_sleep_ms(QLOG_VIEWER_RETRY_MS);
    socket = connect_once(port);
    if (socket != OS_INVALID_SOCKET) {
      *out = socket;
      return QLOG_CONNECTED;
    }
  }
  print_line("%s", profile.gave_up_line);
  os_socket_cleanup();
  return QLOG_CONNECT_GAVE_UP;
}

// The lumen viewer only lives in the interactive session: elsewhere nothing can answer.
bool outside_interactive_station() {
  char station[STATION_NAME_SIZE];
  return os_window_station_name(station, sizeof(station)) &&
         !same_text_any_case(station, "winsta0");
}

// One connect as the profile asks for it. Without the machine-wide mutex the connect still
// goes ahead: at worst a second viewer starts.
qlog_connect_result connect_by_profile(const qlog_viewer_profile& profile, uint16_t port,
                                       int retries, os_socket* out) {
  *out = OS_INVALID_SOCKET;
  if (profile.interactive_only && outside_interactive_station()) return QLOG_CONNECT_FAILED;
  os_named_mutex* mutex = profile.machine_mutex ? os_named_mutex_open(profile.machine_mutex)
                                                : nullptr;
  bool owned = mutex && os_named_mutex_wait(mutex, OS_WAIT_INFINITE);
  qlog_connect_result result = connect_viewer(profile, port, retries, out);
  if (owned) os_named_mutex_release(mutex);
  if (mutex) os_named_mutex_close(mutex);
  return result;
}

void drop_connection(os_socket* socket) {
  os_socket_close(*socket);
  *socket = OS_INVALID_SOCKET;
  os_socket_cleanup();
}

// Sends body and the terminator as one command of at most command_size - 1 bytes: a long
// body is cut so that the terminator always goes, and the viewer never sees two commands
// run together. False (connection dropped) when the send failed.
bool send_terminated(os_socket* socket, size_t command_size, char terminator, const char* body) {
  char command[QLOG_NARV_COMMAND_SIZE];
  if (command_size > sizeof(command)) command_size = sizeof(command);
  size_t length = strnlen(body, command_size - 2);
  memcpy(command, body, length);
  command[length++] = terminator;
  if (os_socket_send(*socket, command, length)) return true;
  drop_connection(socket);
  return false;
}

// The body of a command, cut to what a command of command_size can carry.
void format_body(char* out, size_t command_size, const char* format, va_list args) {
  if (vsnprintf(out, command_size, format, args) < 0) out[0] = '\0';
}

// The text of one message in its 2048-byte buffer; a format that cannot be printed
// gives an empty text.
void format_text(char* out, const char* format, va_list args) {
  if (vsnprintf(out, QLOG_VIEWER_TEXT_SIZE, format ? format : "", args) < 0) out[0] = '\0';
}

// The word of a status, progress or tick report at a group depth: reports of the outermost
// two levels reach the viewer, deeper ones do not.
const char* depth_word(int depth, const char* outermost, const char* inner) {
  if (depth == 0) return outermost;
  if (depth == 1) return inner;
  return nullptr;
}

// The viewer's hang-up, once it has read everything: waiting for it keeps the last commands
// from being lost with the connection.
void wait_for_hang_up(os_socket socket) {
  os_socket_shutdown_send(socket);
  os_socket_set_receive_timeout(socket, NARV_CLOSE_WAIT_MS);
  char discard[NARV_CLOSE_READ_SIZE];
  while (os_socket_recv(socket, discard, sizeof(discard)) > 0) {
  }
}

const qlog_viewer_profile WINDOWS_PROFILE = {
    qlog_windows_listener::DEFAULT_PORT, LINE_END, QLOG_VIEWER_COMMAND_SIZE, "WARN", "UHOH",
    QLOG_CONNECT_UNTIL_GIVEN_UP, nullptr, false, false, CONNECT_FAILED_LINE,
    start_windows_viewer, QLOG_VIEWER_GAVE_UP_LINE,
};

const qlog_viewer_profile LUMEN_PROFILE = {
    lumen_client::DEFAULT_PORT, LINE_END, QLOG_VIEWER_COMMAND_SIZE, "UHOH", "WARN",
    QLOG_CONNECT_ONCE, nullptr, true, false, CONNECT_FAILED_LINE,
    start_lumen_viewer, QLOG_VIEWER_GAVE_UP_LINE,
};

const qlog_viewer_profile NARV_PROFILE = {
    qlog_narv_listener::DEFAULT_PORT, NARV_LINE_END, QLOG_NARV_COMMAND_SIZE, "UHOH", "WARN",
    QLOG_CONNECT_UNTIL_GIVEN_UP, NARV_MUTEX_NAME, false, true, NARV_CONNECT_FAILED_LINE,
    start_narv_viewer, QLOG_NARV_GAVE_UP_LINE,
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// qlog_viewer_listener

qlog_viewer_listener::qlog_viewer_listener(const qlog_viewer_profile& viewer_profile)
    : depth(0),
      quiet(false),
      profile(viewer_profile),
      socket(OS_INVALID_SOCKET),
      port(viewer_profile.default_port),
      given_up(false),
      tried(false),
      connect_retries(QLOG_VIEWER_CONNECT_RETRIES) {}

qlog_viewer_listener::~qlog_viewer_listener() {
  qlog_unregister_listener(this);
  close();
}

// True once no connect will be tried again, whether or not one succeeded.
bool qlog_viewer_listener::has_stopped_trying() const {
  return given_up || (profile.policy == QLOG_CONNECT_ONCE && tried);
}

bool qlog_viewer_listener::ready() {
  if (socket == OS_INVALID_SOCKET && !has_stopped_trying()) {
    tried = true;
    if (connect_by_profile(profile, port, connect_retries, &socket) == QLOG_CONNECT_GAVE_UP) {
      given_up = true;
    }
  }
  return socket != OS_INVALID_SOCKET;
}

void qlog_viewer_listener::send_command(const char* format, ...) {
  if (socket == OS_INVALID_SOCKET) return;
  char body[QLOG_NARV_COMMAND_SIZE];
  size_t size = profile.command_size < sizeof(body) ? profile.command_size : sizeof(body);
  va_list args;
  va_start(args, format);
  format_body(body, size, format, args);
  va_end(args);
  bool sent = send_terminated(&socket, size, profile.terminator, body);
  if (!sent && profile.policy == QLOG_CONNECT_UNTIL_GIVEN_UP) given_up = true;
}

void qlog_viewer_listener::send_message(bool is_mutable, const char* word, const char* format,
                                        va_list args) {
  if (quiet && is_mutable) return;
  if (!ready()) return;
  char text[QLOG_VIEWER_TEXT_SIZE];
  format_text(text, format, args);
  send_command("%s%s", word, text);
}

void qlog_viewer_listener::send_status(const char* text) {
  if (const char* word = depth_word(depth, "STAT", "LSTA")) send_command("%s%s", word, text);
}

void qlog_viewer_listener::on_info(bool is_mutable, const char*, const char* format,
                                   va_list args) {
  send_message(is_mutable, "SPAM", format, args);
}

void qlog_viewer_listener::on_error(bool is_mutable, const char*, const char* format,
                                    va_list args) {
  send_message(is_mutable, profile.error_word, format, args);
}

void qlog_viewer_listener::on_warning(bool is_mutable, const char*, const char* format,
                                      va_list args) {
  send_message(is_mutable, profile.warning_word, format, args);
}

// The depth follows the groups only once the listener is connected or has stopped trying,
// so that a listener whose connect may still come counts its groups from there.
void qlog_viewer_listener::begin_group() {
  if (ready() || has_stopped_trying()) ++depth;
}

void qlog_viewer_listener::end_group() {
  if (ready() || has_stopped_trying()) --depth;
}

void qlog_viewer_listener::on_status(const char* text) {
  if (!ready()) return;
  send_status(text ? text : "");
}

void qlog_viewer_listener::on_progress(int percent) {
  if (!ready()) return;
  if (const char* word = depth_word(depth, "GPRO", "LPRO")) send_command("%s %d", word, percent);
}

void qlog_viewer_listener::on_tick() {
  if (!ready()) return;
  if (const char* word = depth_word(depth, "GTIK", "LTIK")) send_command("%s", word);
}

void qlog_viewer_listener::close() {
  if (socket == OS_INVALID_SOCKET) return;
  send_command("BYE!");
  if (socket == OS_INVALID_SOCKET) return;
  if (profile.waits_for_hang_up) wait_for_hang_up(socket);
  drop_connection(&socket);
}

// ---------------------------------------------------------------------------------------------
// The three viewers

qlog_windows_listener::qlog_windows_listener() : qlog_viewer_listener(WINDOWS_PROFILE) {}

qlog_lumen_listener::qlog_lumen_listener() : qlog_viewer_listener(LUMEN_PROFILE) {}

void qlog_lumen_listener::on_status(const char* text) {
  if (!ready()) return;
  if (!text) text = "";
  if (strncmp(text, TOOLNAME_PREFIX, TOOLNAME_PREFIX_LENGTH) == 0) {
    text += TOOLNAME_PREFIX_LENGTH;
    send_command("HELO%s", text);
  }
  send_status(text);
}

qlog_narv_listener::qlog_narv_listener() : qlog_viewer_listener(NARV_PROFILE) {}

// ---------------------------------------------------------------------------------------------
// lumen_client

lumen_client::lumen_client(uint16_t viewer_port) : socket(OS_INVALID_SOCKET), port(viewer_port) {}

lumen_client::~lumen_client() { close(); }

qlog_connect_result lumen_client::connect(bool bring_to_front, int retries) {
  if (socket != OS_INVALID_SOCKET) return QLOG_CONNECTED;
  qlog_connect_result result = connect_by_profile(LUMEN_PROFILE, port, retries, &socket);
  if (result == QLOG_CONNECTED && bring_to_front) send_command("FRNT");
  return result;
}

bool lumen_client::send_command(const char* command) {
  if (socket == OS_INVALID_SOCKET || !command) return false;
  return send_terminated(&socket, LUMEN_PROFILE.command_size, LUMEN_PROFILE.terminator, command);
}

void lumen_client::close() {
  if (socket == OS_INVALID_SOCKET) return;
  send_command("BYE!");
  if (socket != OS_INVALID_SOCKET) drop_connection(&socket);
}
