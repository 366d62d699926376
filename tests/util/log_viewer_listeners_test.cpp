#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "qlib/os/os_named_mutex.h"
#include "qlib/os/os_process.h"
#include "qlib/os/os_socket.h"
#include "qlib/util/log.h"
#include "qlib/util/log_viewer_listeners_internal.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// Bounds the waits of the server thread, so a listener that never connects makes a test fail
// instead of hanging in join.
const uint32_t SERVE_WAIT_MS = 10000;

// Waits (up to ten seconds) for a file that a started stand-in viewer writes.
bool wait_for_file(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Waits (up to ten seconds) for a file to hold exactly text; what it holds at the end.
std::string wait_for_text(const std::string& path, const std::string& text) {
  std::string held;
  // The file is read before each comparison, and the last content is returned so that a failed
  // check can show it. Waiting for the text and not just the file matters because a shell creates
  // the file before echo fills it.
  for (int i = 0; i < 1000 && (held = read_file(path)) != text; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

// A log viewer stand-in: a TCP server on a free port of 127.0.0.1 that takes one connection
// and keeps what arrives until the listener hangs up. While it is not listening, connects
// to its port are refused, as when no viewer runs.
// The socket library, started for as long as a stand-in uses it (Windows needs it started).
struct socket_library {
  socket_library() { os_socket_startup(2, 2); }
  ~socket_library() { os_socket_cleanup(); }
};

class test_viewer {
 public:
  // Port 0 lets the system pick a free port, which stays taken by this socket even while it does
  // not listen.
  explicit test_viewer(bool listening = true) : listen_socket(os_socket_bind_local(0)) {
    if (listening) os_socket_listen(listen_socket);
  }
  ~test_viewer() {
    // The thread still uses listen_socket, so it has to end before the socket is closed.
    // Destroying a joinable std::thread would also terminate the process.
    if (server.joinable()) server.join();
    os_socket_close(listen_socket);
  }
  uint16_t port() const { return os_socket_local_port(listen_socket); }

  // Serves one connection on a thread; listens first once started_file exists (when given),
  // and hangs up after hang_up_after bytes (when not 0).
  void serve(const std::string& started_file = "", size_t hang_up_after = 0) {
    // The lambda copies both arguments because the thread outlives this call; a reference to a
    // temporary marker name would dangle.
    server = std::thread([this, started_file, hang_up_after] {
      if (!started_file.empty()) {
        if (!wait_for_file(started_file)) return;
        os_socket_listen(listen_socket);
      }
      os_socket peer = os_socket_accept(listen_socket, SERVE_WAIT_MS);
      if (peer == OS_INVALID_SOCKET) return;
      os_socket_set_receive_timeout(peer, SERVE_WAIT_MS);
      char buffer[4096];
      // With 0 the loop runs until the peer closes, an error occurs or the receive times out. With
      // 10 it stops once at least 10 bytes have arrived, and this side hangs up.
      while (hang_up_after == 0 || bytes.size() < hang_up_after) {
        int64_t got = os_socket_recv(peer, buffer, sizeof(buffer));
        if (got <= 0) break;
        bytes.append(buffer, static_cast<size_t>(got));
      }
      os_socket_close(peer);
    });
  }

  // Waits for the served connection to end; everything it carried.
  std::string received() {
    // The join is what makes bytes readable here, as the thread appends to it without a lock.
    // While the listener stays connected and silent, the join lasts until the receive times out.
    if (server.joinable()) server.join();
    return bytes;
  }

  void start_listening() { os_socket_listen(listen_socket); }

  // True when another connection is waiting to be accepted.
  bool connection_pending() {
    // A wait of 0 takes a connection that has already arrived and gives up at once otherwise, so a
    // listener that tried again is noticed without delay.
    os_socket extra = os_socket_accept(listen_socket, 0);
    os_socket_close(extra);
    return extra != OS_INVALID_SOCKET;
  }

 private:
  // Declared first so that the library is started before listen_socket is made and stopped after
  // the destructor has closed it.
  socket_library library;
  os_socket listen_socket;
  std::thread server;
  std::string bytes;
};

// Each test runs in a fresh current folder with PATH holding only its bin folder, so that
// no real viewer can be found and the listed viewer folders are the test's own; the
// temporary folder, where named mutexes keep their lock files, is the test's folder too.
class viewer_listener_test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qlog_listener_count(), 0);
    saved_folder = fs::current_path();
    const char* path = getenv("PATH");
    // Copied into a string because the next change to the environment may invalidate the pointer
    // from getenv.
    saved_path = path ? path : "";
    const char* temp = getenv("TMPDIR");
    saved_temp = temp ? temp : "";
    // An unset TMPDIR differs from an empty one; this flag lets TearDown remove the variable
    // instead of leaving it empty.
    had_temp = temp != nullptr;
    fs::create_directory(bin());
    fs::current_path(folder.path());
    set_environment("PATH", bin().c_str());
    set_environment("TMPDIR", folder.path().c_str());
  }
  void TearDown() override {
    set_environment("PATH", saved_path.c_str());
    if (had_temp) {
      set_environment("TMPDIR", saved_temp.c_str());
    } else {
      set_environment("TMPDIR", nullptr);
    }
    fs::current_path(saved_folder);
    EXPECT_EQ(qlog_listener_count(), 0);
  }

  std::string bin() const { return folder.file("bin"); }
  std::string marker() const { return folder.file("started"); }

  // A stand-in viewer program: a shell script that writes its arguments to the marker.
  void write_stand_in(const std::string& path, bool executable = true) {
    fs::create_directories(fs::path(path).parent_path());
    // The script echoes its arguments, so the marker shows both that it ran and what it was given.
    // Without the execute permission the file can be found but not started.
    write_file(path, "#!/bin/sh\necho \"$@\" > '" + marker() + "'\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }

  temp_folder folder;
  fs::path saved_folder;
  std::string saved_path;
  std::string saved_temp;
  bool had_temp = false;
};

// What each listener sends for a message kind, and how its commands end.
struct listener_kind {
  const char* name;
  std::unique_ptr<qlog_user_listener> (*make)(uint16_t port, int retries);
  // The state queries are reached through the concrete class, while the tests hold a base pointer,
  // so each row carries functions that cast back.
  bool (*connected)(qlog_user_listener* listener);
  bool (*given_up)(qlog_user_listener* listener);
  char end;
  const char* warning_word;
  const char* error_word;
  size_t command_size;
};

template <typename listener_type>
std::unique_ptr<qlog_user_listener> make_listener(uint16_t port, int retries) {
  auto listener = std::make_unique<listener_type>();
  listener->set_port(port);
  listener->set_connect_retries(retries);
  return listener;
}

template <typename listener_type>
bool is_connected(qlog_user_listener* listener) {
  return static_cast<listener_type*>(listener)->is_connected();
}

template <typename listener_type>
bool has_given_up(qlog_user_listener* listener) {
  return static_cast<listener_type*>(listener)->has_given_up();
}

// The functions in a row come from one listener_type, which is what makes the static_casts in
// is_connected and has_given_up valid. Passing a listener from another row would be undefined
// behaviour.
template <typename listener_type>
listener_kind kind(const char* name, char end, const char* warning_word, const char* error_word,
                   size_t command_size) {
  return {name,         make_listener<listener_type>, is_connected<listener_type>,
          has_given_up<listener_type>, end, warning_word, error_word, command_size};
}

// The windows row has the two words the other way round: its warnings go out as UHOH and its
// errors as WARN. The narv row ends commands with the bell character instead of a newline and
// allows them 2176 bytes.
const listener_kind KINDS[] = {
    kind<qlog_windows_listener>("windows", '\n', "UHOH", "WARN", 1024),
    kind<qlog_lumen_listener>("lumen", '\n', "WARN", "UHOH", 1024),
    kind<qlog_narv_listener>("narv", '\a', "WARN", "UHOH", 2176),
};

std::string commands(char end, std::initializer_list<std::string> list) {
  std::string joined;
  for (const std::string& command : list) joined += command + end;
  return joined;
}

// The whole conversation of each listener with its viewer, from connect to "BYE!".
TEST_F(viewer_listener_test, each_listener_speaks_its_protocol) {
  for (const listener_kind& k : KINDS) {
    SCOPED_TRACE(k.name);
    test_viewer viewer;
    viewer.serve();
    std::unique_ptr<qlog_user_listener> listener = k.make(viewer.port(), 0);
    ASSERT_TRUE(qlog_register_listener(listener.get()));
    stdout_capture output;

    qlog_info(false, "always_on", "info %d", 1);
    qlog_warning(false, "qlib", "warning %s", "two");
    qlog_error(true, "qlib", "error %c", '3');
    // Outside any group status, progress and tick go out as STAT, GPRO and GTIK. One group deep
    // they become LSTA, LPRO and LTIK, and two deep they are not sent, so "deep", 30 and its tick
    // are missing from the expected list.
    qlog_status("outer");
    qlog_progress(10);
    qlog_tick();
    qlog_begin_group();
    qlog_status("inner");
    qlog_progress(20);
    qlog_tick();
    qlog_begin_group();
    qlog_status("deep");
    qlog_progress(30);
    qlog_tick();
    qlog_info(false, "qlib", "messages go at any depth");
    qlog_end_group();
    qlog_end_group();
    qlog_status("back");

    qlog_unregister_listener(listener.get());
    EXPECT_TRUE(k.connected(listener.get()));
    // Destruction sends "BYE!" and hangs up, which lets received return.
    listener.reset();
    EXPECT_EQ(output.stop(), "");
    EXPECT_EQ(viewer.received(),
              commands(k.end, {"SPAMinfo 1", std::string(k.warning_word) + "warning two",
                               std::string(k.error_word) + "error 3", "STATouter", "GPRO 10",
                               "GTIK", "LSTAinner", "LPRO 20", "LTIK",
                               "SPAMmessages go at any depth", "STATback", "BYE!"}));
  }
}

// A message is cut to its 2048-byte buffer and a command to its own size, but the
// terminator always goes, so the next command is not run into the cut one.
TEST_F(viewer_listener_test, long_texts_are_cut_and_keep_their_terminator) {
  for (const listener_kind& k : KINDS) {
    SCOPED_TRACE(k.name);
    test_viewer viewer;
    viewer.serve();
    std::unique_ptr<qlog_user_listener> listener = k.make(viewer.port(), 0);
    ASSERT_TRUE(qlog_register_listener(listener.get()));
    std::string long_text(3000, 'x');
    qlog_info(false, "qlib", "%s", long_text.c_str());
    qlog_status(long_text.c_str());
    qlog_unregister_listener(listener.get());
    listener.reset();

    // The message is first cut to 2047 characters, so with its tag it is 2051 long. A command size
    // of 1024 leaves room for 1022 characters and both texts are cut; narv's 2176 leaves 2174, so
    // its message goes whole and just the 3004-character status is cut.
    std::string message = "SPAM" + long_text.substr(0, QLOG_VIEWER_TEXT_SIZE - 1);
    std::string status = "STAT" + long_text;
    size_t room = k.command_size - 2;
    EXPECT_EQ(viewer.received(), commands(k.end, {message.substr(0, room),
                                                  status.substr(0, room), "BYE!"}));
  }
}

// After the viewer hangs up, a failed send drops the connection for good: nothing tries to
// connect again or to start a viewer.
TEST_F(viewer_listener_test, a_failed_send_ends_the_conversation) {
  for (const listener_kind& k : KINDS) {
    SCOPED_TRACE(k.name);
    std::string first = std::string("SPAMfirst") + k.end;
    test_viewer viewer;
    // The viewer hangs up after exactly the first command, which is 9 characters and the end
    // character.
    viewer.serve("", first.size());
    std::unique_ptr<qlog_user_listener> listener = k.make(viewer.port(), 0);
    ASSERT_TRUE(qlog_register_listener(listener.get()));
    stdout_capture output;

    qlog_info(false, "qlib", "first");
    EXPECT_EQ(viewer.received(), first);
    // The hang-up reaches the listener's side with the first send after it.
    for (int i = 0; i < 100 && k.connected(listener.get()); ++i) {
      qlog_info(false, "qlib", "after");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(k.connected(listener.get()));
    if (strcmp(k.name, "lumen") != 0) {
      EXPECT_TRUE(k.given_up(listener.get()));
    }
    qlog_error(false, "qlib", "later");
    qlog_status("later");
    qlog_unregister_listener(listener.get());
    listener.reset();
    // The viewer's socket still listens, so a new attempt would be waiting here. The empty output
    // shows that the spawning line was not printed either.
    EXPECT_FALSE(viewer.connection_pending());
    EXPECT_EQ(output.stop(), "");
  }
}

TEST_F(viewer_listener_test, lumen_names_the_tool_and_status_follows_with_the_name) {
  test_viewer viewer;
  viewer.serve();
  qlog_lumen_listener listener;
  listener.set_port(viewer.port());
  ASSERT_TRUE(qlog_register_listener(&listener));
  // The text after "TOOLNAME:" goes out as HELO at any of the three depths. The name then follows
  // as an ordinary status where depth allows one: STAT outside, LSTA one group deep, nothing two
  // deep. The bare "TOOLNAME" two deep sends nothing at all.
  qlog_status("TOOLNAME:qtool");
  qlog_begin_group();
  qlog_status("TOOLNAME:inner");
  qlog_begin_group();
  qlog_status("TOOLNAME:deep");
  qlog_status("TOOLNAME");
  qlog_unregister_listener(&listener);
  listener.close();
  EXPECT_EQ(viewer.received(), commands('\n', {"HELOqtool", "STATqtool", "HELOinner", "LSTAinner",
                                               "HELOdeep", "BYE!"}));
}

TEST_F(viewer_listener_test, lumen_client_asks_for_the_front_only_when_told) {
  for (bool front : {true, false}) {
    test_viewer viewer;
    viewer.serve();
    {
      // The block ends the client's life before received is called; its destructor sends the
      // "BYE!" and hangs up.
      lumen_client client(viewer.port());
      EXPECT_EQ(client.connect(front, 0), QLOG_CONNECTED);
      EXPECT_TRUE(client.send_command("SPAMhi"));
    }
    EXPECT_EQ(viewer.received(), std::string(front ? "FRNT\n" : "") + "SPAMhi\nBYE!\n");
  }
}

TEST_F(viewer_listener_test, narv_quiet_drops_only_mutable_messages) {
  test_viewer viewer;
  viewer.serve();
  qlog_narv_listener listener;
  listener.set_port(viewer.port());
  // Quiet looks at the mutable flag and not at the kind of message: an info and an error get
  // through when they are not mutable. A status carries no such flag and is still sent.
  listener.set_quiet(true);
  ASSERT_TRUE(qlog_register_listener(&listener));
  qlog_info(true, "qlib", "dropped");
  qlog_warning(true, "qlib", "dropped");
  qlog_error(true, "qlib", "dropped");
  qlog_info(false, "always_on", "kept");
  qlog_error(false, "always_on", "kept");
  qlog_status("status is not a message");
  qlog_unregister_listener(&listener);
  listener.close();
  EXPECT_FALSE(listener.is_connected());
  EXPECT_EQ(viewer.received(),
            commands('\a', {"SPAMkept", "UHOHkept", "STATstatus is not a message", "BYE!"}));
}

// ---------------------------------------------------------------------------------------------
// Starting the viewer when nothing answers.

TEST_F(viewer_listener_test, windows_gives_up_when_no_viewer_is_found) {
  // The port is taken but refuses connections, and neither PATH nor the listed folders hold a
  // viewer, so the first message uses up the listener's one attempt.
  test_viewer viewer(false);
  qlog_windows_listener listener;
  listener.set_port(viewer.port());
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture output;
  qlog_info(false, "qlib", "one");
  qlog_begin_group();
  qlog_status("two");
  // From here on a connection would succeed. That "three" leaves nothing pending shows that the
  // listener has stopped trying.
  viewer.start_listening();
  qlog_info(false, "qlib", "three");
  qlog_unregister_listener(&listener);
  EXPECT_EQ(output.stop(), "Failed to connect, spawning lumenui\nCould not find UI executable!\n");
  EXPECT_TRUE(listener.has_given_up());
  EXPECT_FALSE(viewer.connection_pending());
}

TEST_F(viewer_listener_test, windows_starts_the_viewer_from_a_listed_folder_and_connects) {
  if (on_windows()) GTEST_SKIP() << "the stand-in viewer is a POSIX shell script";
  write_stand_in(folder.file("qlib/tools/qlib_log_ui.exe"));
  test_viewer viewer(false);
  // The server starts listening after the script has written the marker. So the first connect must
  // fail, the script must run, and a later attempt by the listener must succeed.
  viewer.serve(marker());
  qlog_windows_listener listener;
  listener.set_port(viewer.port());
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture output;
  qlog_info(false, "qlib", "hello");
  qlog_unregister_listener(&listener);
  listener.close();
  EXPECT_EQ(output.stop(), "Failed to connect, spawning lumenui\n");
  EXPECT_EQ(viewer.received(), "SPAMhello\nBYE!\n");
  EXPECT_TRUE(file_exists(marker()));
}

TEST_F(viewer_listener_test, windows_gives_up_when_the_viewer_cannot_run) {
  if (on_windows()) GTEST_SKIP() << "a file without the execute permission is a POSIX notion";
  // The file lies on PATH, so the search succeeds and the start fails, which prints another line
  // than a missing viewer does. The second message adds no output.
  write_stand_in(bin() + "/qlib_log_ui.exe", false);
  test_viewer viewer(false);
  qlog_windows_listener listener;
  listener.set_port(viewer.port());
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture output;
  qlog_info(false, "qlib", "hello");
  qlog_info(false, "qlib", "again");
  qlog_unregister_listener(&listener);
  EXPECT_EQ(output.stop(),
            "Failed to connect, spawning lumenui\nqlib_log_ui.exe could not be run.\n");
  EXPECT_TRUE(listener.has_given_up());
}

TEST_F(viewer_listener_test, retries_end_with_a_line_when_the_started_viewer_never_answers) {
  if (on_windows()) GTEST_SKIP() << "the stand-in viewer is a POSIX shell script";
  write_stand_in(bin() + "/qlib_log_ui.exe");
  test_viewer viewer(false);
  qlog_windows_listener listener;
  listener.set_port(viewer.port());
  // The script runs but nothing ever listens, so the retries run out. The expected text joins a
  // literal with QLOG_VIEWER_GAVE_UP_LINE at compile time, so that macro has to stay a string
  // literal.
  listener.set_connect_retries(2);
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture output;
  qlog_info(false, "qlib", "hello");
  qlog_info(false, "qlib", "again");
  qlog_unregister_listener(&listener);
  EXPECT_EQ(output.stop(), "Failed to connect, spawning lumenui\n" QLOG_VIEWER_GAVE_UP_LINE);
  EXPECT_TRUE(listener.has_given_up());
  // The script runs alongside the test and may not have written its marker yet, so the file is
  // waited for.
  EXPECT_TRUE(wait_for_file(marker()));
}

// The lumen viewer is looked for along PATH, then at its fixed install path; whatever
// happens, the listener connects only once.
TEST_F(viewer_listener_test, lumen_falls_back_to_its_install_path_and_tries_once) {
  if (on_windows()) GTEST_SKIP() << "the stand-in viewer is a POSIX shell script";
  {
    // Nothing lies on PATH or at the install path. The install path is tried without being found
    // first, so the printed line says the program could not be run, not that it is missing.
    test_viewer viewer(false);
    qlog_lumen_listener listener;
    listener.set_port(viewer.port());
    ASSERT_TRUE(qlog_register_listener(&listener));
    stdout_capture output;
    qlog_info(false, "qlib", "hello");
    viewer.start_listening();
    qlog_info(false, "qlib", "again");
    qlog_unregister_listener(&listener);
    EXPECT_EQ(output.stop(), "Failed to connect, spawning lumenui\nlumenui.exe could not be run.\n");
    EXPECT_TRUE(listener.has_given_up());
    EXPECT_FALSE(viewer.connection_pending());
  }
  {
    // Outside Windows this is a relative path, so a folder named "C:" below the test's current
    // folder answers for the fixed install path.
    write_stand_in(folder.file("C:/Lumen/lumenui.exe"));
    test_viewer viewer(false);
    viewer.serve(marker());
    qlog_lumen_listener listener;
    listener.set_port(viewer.port());
    ASSERT_TRUE(qlog_register_listener(&listener));
    stdout_capture output;
    qlog_info(false, "qlib", "hello");
    qlog_unregister_listener(&listener);
    listener.close();
    EXPECT_EQ(output.stop(), "Failed to connect, spawning lumenui\n");
    EXPECT_EQ(viewer.received(), "SPAMhello\nBYE!\n");
  }
}

TEST_F(viewer_listener_test, narv_starts_its_script_with_the_interpreter) {
  if (on_windows()) GTEST_SKIP() << "the stand-in interpreter is a POSIX shell script";
  write_file(folder.file("NARV_OutputWindow.py"), "");
  write_stand_in(bin() + "/pythonw.exe");
  test_viewer viewer(false);
  viewer.serve(marker());
  qlog_narv_listener listener;
  listener.set_port(viewer.port());
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture output;
  qlog_warning(false, "qlib", "hello");
  qlog_unregister_listener(&listener);
  listener.close();
  EXPECT_EQ(output.stop(), "Failed to connect to NARV UI.  Trying to spawn UI client.\n");
  EXPECT_EQ(viewer.received(), "WARNhello\aBYE!\a");
  EXPECT_EQ(wait_for_text(marker(), "./NARV_OutputWindow.py\n"), "./NARV_OutputWindow.py\n");

  // The machine-wide mutex was taken for the connect and is free again.
  EXPECT_TRUE(file_exists(folder.file("NARV_UI.lock")));
  // A second handle that gets the mutex with a wait of 0 shows that the listener has let go of it.
  // The lock file alone is no sign of that, because it stays behind after a release.
  os_named_mutex* mutex = os_named_mutex_open("NARV_UI");
  ASSERT_NE(mutex, nullptr);
  EXPECT_TRUE(os_named_mutex_wait(mutex, 0));
  os_named_mutex_close(mutex);
}

TEST_F(viewer_listener_test, narv_failure_lines) {
  struct step {
    bool script;
    const char* lines;
  };
  // The order matters, since the script file stays once written. First there is no script to find;
  // then it is found, but the bin folder holds no interpreter to run it.
  const step steps[] = {
      {false, "Could not find UI executable!\n"},
      {true, "./NARV_OutputWindow.py could not be run.\n"},
  };
  // The system's search on Windows answers with the whole path of what it found.
  const std::string found_here = on_windows() ? folder.path() + "\\" : "./";
  for (const step& s : steps) {
    SCOPED_TRACE(s.lines);
    std::string lines = s.lines;
    // Swaps the leading "./" for the folder that the search reports on this system. Outside
    // Windows the two are equal and the line stays as it was.
    if (s.script) lines.replace(0, 2, found_here);
    if (s.script) write_file(folder.file("NARV_OutputWindow.py"), "");
    test_viewer viewer(false);
    qlog_narv_listener listener;
    listener.set_port(viewer.port());
    ASSERT_TRUE(qlog_register_listener(&listener));
    stdout_capture output;
    qlog_info(false, "qlib", "hello");
    qlog_tick();
    qlog_unregister_listener(&listener);
    EXPECT_EQ(output.stop(),
              std::string("Failed to connect to NARV UI.  Trying to spawn UI client.\n") + lines);
    EXPECT_TRUE(listener.has_given_up());
  }
}

// ---------------------------------------------------------------------------------------------
// The platform services under the listeners.

TEST_F(viewer_listener_test, search_path_takes_the_first_file_and_skips_folders) {
  if (on_windows()) GTEST_SKIP() << "PATH is searched by the system on Windows, with its own folders first";
  // The first match on PATH is a folder with the wanted name, so the search must pass over it,
  // take the file in b and stop before c.
  fs::create_directories(folder.file("a/tool.exe"));
  fs::create_directories(folder.file("b"));
  fs::create_directories(folder.file("c"));
  write_file(folder.file("b/tool.exe"), "");
  write_file(folder.file("c/tool.exe"), "");
  write_file(folder.file("here.exe"), "");
  set_environment("PATH", (folder.file("a") + ":" + folder.file("b") + ":" + folder.file("c")).c_str());
  char found[1024];
  ASSERT_TRUE(os_search_path("tool.exe", found, sizeof(found)));
  EXPECT_EQ(std::string(found), folder.file("b/tool.exe"));
  // The file lies in the current folder, which PATH does not list here. In the next check a 4-byte
  // buffer cannot hold the path, and the call fails instead of returning a cut one.
  EXPECT_FALSE(os_search_path("here.exe", found, sizeof(found)));
  EXPECT_FALSE(os_search_path("tool.exe", found, 4));

  // An empty entry stands for the current folder.
  set_environment("PATH", (folder.file("a") + "::").c_str());
  ASSERT_TRUE(os_search_path("here.exe", found, sizeof(found)));
  EXPECT_EQ(std::string(found), "./here.exe");
}

TEST_F(viewer_listener_test, search_folder_takes_backslashes_and_any_case) {
  if (on_windows()) GTEST_SKIP() << "the found path is spelled by the system on Windows";
  fs::create_directories(folder.file("b"));
  write_file(folder.file("b/Tool.EXE"), "");
  char found[1024];
  // "B" matches the folder b and "tool.exe" the file Tool.EXE. The result is spelled as on disk,
  // with forward slashes, so it can be opened where letter case counts.
  ASSERT_TRUE(os_search_folder((folder.path() + "\\B\\").c_str(), "tool.exe", found,
                               sizeof(found)));
  EXPECT_EQ(std::string(found), folder.file("b/Tool.EXE"));
  EXPECT_FALSE(os_search_folder("b", "missing.exe", found, sizeof(found)));
  // The name exists in the current folder but belongs to a folder, which is not accepted as a
  // file.
  EXPECT_FALSE(os_search_folder(".", "b", found, sizeof(found)));
}

TEST_F(viewer_listener_test, settings_store_and_station_name_are_absent) {
  if (on_windows()) GTEST_SKIP() << "Windows has the settings store and window stations";
  char text[256];
  EXPECT_FALSE(os_registry_read_string("Software\\NARV", "InstallLocation", text, sizeof(text)));
  EXPECT_FALSE(os_window_station_name(text, sizeof(text)));
}

TEST_F(viewer_listener_test, named_mutex_excludes_other_handles_until_released) {
  // The second name holds a slash and a backslash. Both become underscores in the lock file's
  // name, giving qtool_test_mutex.lock, so the name does not lead into another folder.
  for (const char* name : {"qtool_test", "qtool/test\\mutex"}) {
    SCOPED_TRACE(name);
    os_named_mutex* first = os_named_mutex_open(name);
    // Both handles belong to this one process and still exclude each other, so ownership goes with
    // the handle and not with the process.
    os_named_mutex* second = os_named_mutex_open(name);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(os_named_mutex_wait(first, 0));
    EXPECT_FALSE(os_named_mutex_wait(second, 0));
    EXPECT_FALSE(os_named_mutex_wait(second, 20));
    os_named_mutex_release(first);
    EXPECT_TRUE(os_named_mutex_wait(second, 0));
    // Closing the owner frees the mutex too.
    os_named_mutex_close(second);
    EXPECT_TRUE(os_named_mutex_wait(first, 0));
    os_named_mutex_close(first);
  }
  // POSIX keeps the mutex as a lock file in the temporary folder; Windows in the system.
  if (!on_windows()) {
    EXPECT_TRUE(file_exists(folder.file("qtool_test.lock")));
    EXPECT_TRUE(file_exists(folder.file("qtool_test_mutex.lock")));
  }
  EXPECT_EQ(os_named_mutex_open(""), nullptr);
}

TEST_F(viewer_listener_test, process_start_reports_what_cannot_run) {
  if (on_windows()) GTEST_SKIP() << "the stand-in program is a POSIX shell script";
  // The list ends with a null pointer and leaves out the program's own name.
  const char* arguments[] = {"one", "two", nullptr};
  EXPECT_FALSE(os_process_start("no_such_program.exe", arguments));
  write_stand_in(bin() + "/stand_in.exe");
  EXPECT_TRUE(os_process_start("stand_in.exe", arguments));
  // A program that cannot be started is reported by the call itself, but a started one runs on its
  // own, so its output has to be waited for.
  EXPECT_EQ(wait_for_text(marker(), "one two\n"), "one two\n");
}

}  // namespace
