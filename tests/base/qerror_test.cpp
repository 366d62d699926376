#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qlib/base/debug_print.h"
#include "qlib/base/qerror.h"
#include "qlib/os/os_debug.h"
#include "support/test_support.h"

namespace {

struct recorded {
  std::string text, file;
  int line = 0;
  int calls = 0;
};

bool recording_handler(const char* text, const char* file, int line, void* user) {
  recorded* r = static_cast<recorded*>(user);
  r->text = text;
  r->file = file;
  r->line = line;
  ++r->calls;
  return false;
}

bool yes_handler(const char*, const char*, int, void*) { return true; }

// Swaps the message box for recording handlers while a test runs.
class qerror_fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qerror_remove_handler(qerror_message_box_handler);
    qerror_add_handler(recording_handler, &record);
  }
  void TearDown() override {
    qerror_remove_handler(recording_handler);
    qerror_remove_handler(yes_handler);
    qerror_add_handler(qerror_message_box_handler, nullptr);
    Suppress_errors = false;
  }
  recorded record;
  debugger_capture debugger;
};

}  // namespace

TEST_F(qerror_fixture, debugger_line_then_handlers) {
  EXPECT_FALSE(qerror_report("cfile\\packfile", 42, "bad %s %d", "entry", 7));
  EXPECT_EQ(debugger.text(), "cfile\\packfile(42): Q_ERROR: bad entry 7\n");
  EXPECT_EQ(record.calls, 1);
  EXPECT_EQ(record.text, "bad entry 7");
  EXPECT_EQ(record.file, "cfile\\packfile");
  EXPECT_EQ(record.line, 42);
  qerror_add_handler(yes_handler, nullptr);
  EXPECT_TRUE(qerror_report("m", 1, "x"));  // the handlers' answers are OR-ed
}

TEST_F(qerror_fixture, empty_message_shows_the_title) {
  qerror_report("m", 3, "%s", "");
  EXPECT_EQ(record.text, "Error");
  EXPECT_EQ(debugger.text(), "m(3): Q_ERROR: \n");
}

TEST_F(qerror_fixture, suppressed_reports_stop_after_the_debugger_line) {
  Suppress_errors = true;
  EXPECT_FALSE(qerror_report("m", 5, "quiet"));
  EXPECT_EQ(record.calls, 0);
  EXPECT_EQ(debugger.text(), "m(5): Q_ERROR: quiet\n");
}

TEST_F(qerror_fixture, long_messages_are_bounded) {
  std::string huge(5000, 'x');
  qerror_report("m", 9, "%s", huge.c_str());
  EXPECT_EQ(std::string(qerror_last_text()).size(), 1022u);
  EXPECT_EQ(debugger.text().size(), 1023u);
  EXPECT_EQ(debugger.text().back(), 'x');  // no room was left for the newline
}

TEST(qerror_message_box, without_a_terminal_the_answer_is_no) {
  // Tests run with no terminal on standard input: the box text goes to standard error.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(qerror_report("util\\test", 11, "continue please"));
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Q_ERROR!\nQ_ERROR! \"continue please\"\nFile: util\\test - Line: 11\n\n"
                       "Do you wish to debug?  Use YES to break into debugger, NO to continue.\n"
                       "and CANCEL to quit\n"),
            std::string::npos)
      << shown;
}

TEST(qlib_assert_death, prints_its_line_and_stops) {
  // GoogleTest's own expressions on Windows know \\d but no brackets.
  const std::string digits = on_windows() ? "\\d+" : "[0-9]+";
  EXPECT_EXIT(QLIB_ASSERT("util\\test", 1 + 1 == 3), ::testing::ExitedWithCode(3),
              "Assertion Failed! \\(1 \\+ 1 == 3\\)\nFile: util.test - Line:" + digits + "\n");
  EXPECT_EXIT(QLIB_ASSERT_FAIL("util\\test", "Out of records!"), ::testing::ExitedWithCode(3),
              "Assertion Failed! \\(!\"Out of records!\"\\)");
}

namespace {
void first_callback() { debug_print("first\n"); }
void second_callback() { debug_print("second\n"); }
}  // namespace

TEST(qlib_exit_death, runs_callbacks_last_first_then_exits) {
  EXPECT_EXIT(
      {
        qlib_add_exit_callback(first_callback);
        qlib_add_exit_callback(second_callback);
        qlib_exit(4);
      },
      ::testing::ExitedWithCode(4), "second\nfirst\n\n\nqlib_exit: Calling _exit\\(4\\)...\n\n");
}

TEST(assert_log, entries_and_the_clean_run_marker) {
  // On Windows the child of a death test runs the test again from its start: the log goes
  // to a folder both find, not to a fresh one of each process.
  temp_folder fresh;
  std::string shared = (std::filesystem::temp_directory_path() / "qtool_assert_log_test").string();
  if (on_windows()) {
    std::filesystem::remove_all(shared);
    std::filesystem::create_directories(shared);
  }
  const std::string base = on_windows() ? shared : fresh.path();
  std::string log = base + "/Asserts.TXT";
  EXPECT_EXIT(
      {
        Suppress_errors = true;
        assert_log_enable(("\"" + log + "\"").c_str());
        qerror_report("cfile\\cfile", 12, "could not open %s", "x.tga");
        qlib_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The name is stored in lower case and opened without its quotes.
  std::string text = read_file(base + "/asserts.txt");
  if (on_windows()) std::filesystem::remove_all(shared);
  EXPECT_EQ(text.substr(0, 1), "[");
  EXPECT_NE(text.find("]:\r\nAssert/Error: Error, \"could not open x.tga\"\r\nLocation: cfile\\cfile, line 12\r\n"),
            std::string::npos)
      << text;
}
