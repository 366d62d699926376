/*
 * Drives the log's global functions and its file, stdio and Incredibuild listeners, and compares
 * what arrives with the exact expected text. A recording listener turns the calls it receives into
 * strings, so order, slot, mute flag, channel and formatted text are checked in one vector
 * comparison. The log's state is global to the process: the registry, the counts, the folded
 * message and the two switches outlive a test. The fixture therefore starts from an empty registry
 * and resets the switches afterwards, and counts are compared with values read at the start of a
 * test. Listeners are mostly locals whose destruction takes them out of the registry.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qlib/util/log.h"
#include "qlib/util/log_listeners.h"
#include "support/test_support.h"

namespace {

// Writes down every call it receives, one entry per call.
class recording_listener : public qlog_user_listener {
 public:
  // Without a shared vector the entries go to the listener's own one, which is what tests reading
  // own_calls rely on; with a shared one own_calls stays empty. Taking the address of own_calls
  // before that member is constructed is fine, because nothing is written through it yet.
  explicit recording_listener(std::vector<std::string>* shared = nullptr)
      : calls(shared ? shared : &own_calls) {}

  void on_info(bool is_mutable, const char* channel, const char* format,
               va_list args) override {
    record("info", is_mutable, channel, format, args);
  }
  void on_error(bool is_mutable, const char* channel, const char* format,
                va_list args) override {
    record("error", is_mutable, channel, format, args);
  }
  void on_warning(bool is_mutable, const char* channel, const char* format,
                  va_list args) override {
    record("warning", is_mutable, channel, format, args);
  }
  void begin_group() override { calls->push_back(name + "begin"); }
  void on_status(const char* text) override { calls->push_back(name + "status|" + text); }
  void on_progress(int percent) override {
    calls->push_back(name + "progress|" + std::to_string(percent));
  }
  void on_tick() override { calls->push_back(name + "tick"); }
  void end_group() override { calls->push_back(name + "end"); }

  // Not null after construction; a shared vector belongs to the caller and must outlive the
  // listener.
  std::vector<std::string>* calls;
  std::vector<std::string> own_calls;
  std::string name;  // prefix that tells listeners apart in a shared record

 protected:
  // The three message slots meet here, so a derived listener changes the output of all of them by
  // overriding this one method.
  virtual void record(const char* slot, bool is_mutable, const char* channel,
                      const char* format, va_list args) {
    // Longer texts are cut to 2047 characters and still terminated.
    char text[2048];
    vsnprintf(text, sizeof(text), format, args);
    // Gives entries such as "2:error|-|always_on|loud": prefix and slot, "m" or "-" for mutable,
    // channel, text. A null channel is spelled out because a std::string cannot be built from a
    // null pointer.
    calls->push_back(name + slot + "|" + (is_mutable ? "m" : "-") + "|" +
                     (channel ? channel : "(null)") + "|" + text);
  }
};

// Restores the log's switches and forgets any folded message around each test.
class log_test : public ::testing::Test {
 protected:
  // The flush comes first so that the first message of the test cannot be folded into an earlier
  // one. A listener left registered would receive this test's messages too, so the assertion stops
  // the test before its body runs.
  void SetUp() override {
    qlog_flush_duplicates();
    ASSERT_EQ(qlog_listener_count(), 0);
  }
  // The locals of the test body are gone by now, its listeners included, so a notice still pending
  // reaches none of them. Both switches are global and would otherwise carry over into the next
  // test.
  void TearDown() override {
    qlog_flush_duplicates();
    fold_duplicates = 0;
    warnings_as_errors = 0;
  }
};

// Calls a listener slot directly with a variadic list.
void call_error(qlog_user_listener* listener, const char* format, ...) {
  // A va_list can only be started inside a variadic function, hence this helper. The call bypasses
  // qlog_error, so no registration is needed and neither the error count nor folding is involved.
  va_list args;
  va_start(args, format);
  listener->on_error(false, "c", format, args);
  va_end(args);
}

TEST_F(log_test, without_listeners_only_the_counts_move) {
  // The counts run on for the whole process, so only their differences mean anything here.
  int infos = qlog_info_count();
  int warnings = qlog_warning_count();
  int errors = qlog_error_count();
  stdout_capture capture;
  qlog_info(false, "always_on", "info %d\n", 1);
  qlog_warning(true, "qlib", "warning\n");
  qlog_error(false, "qlib", "error\n");
  qlog_status("status");
  qlog_tick();
  EXPECT_EQ(capture.stop(), "");
  EXPECT_EQ(qlog_info_count(), infos + 1);
  EXPECT_EQ(qlog_warning_count(), warnings + 1);
  EXPECT_EQ(qlog_error_count(), errors + 1);
}

// The last registered listener hears a call first, so the "2:" entry stands before the "1:" entry
// for each call that both receive.
TEST_F(log_test, broadcast_runs_from_last_registered_and_muting_skips_only_mutable) {
  std::vector<std::string> calls;
  recording_listener first(&calls), second(&calls);
  first.name = "1:";
  second.name = "2:";
  ASSERT_TRUE(qlog_register_listener(&first));
  ASSERT_TRUE(qlog_register_listener(&second));

  qlog_info(true, "qlib", "a %s", "b");
  // From here the first listener misses only the mutable error. The error sent with false still
  // arrives, and so do status, progress, group and tick calls, which carry no mutable flag.
  first.set_muted(true);
  qlog_error(true, "qlib", "muted");
  qlog_error(false, "always_on", "loud");
  qlog_status("st");
  qlog_progress(40);
  qlog_begin_group();
  qlog_tick();
  qlog_end_group();

  std::vector<std::string> expected = {
      "2:info|m|qlib|a b",   "1:info|m|qlib|a b",  "2:error|m|qlib|muted",
      "2:error|-|always_on|loud", "1:error|-|always_on|loud",
      "2:status|st",         "1:status|st",        "2:progress|40", "1:progress|40",
      "2:begin",             "1:begin",            "2:tick",        "1:tick",
      "2:end",               "1:end"};
  EXPECT_EQ(calls, expected);
}

TEST_F(log_test, mute_requests_nest_and_never_go_below_zero) {
  recording_listener listener;
  struct step {
    bool muted;
    int count;
  };
  // Two requests to mute need two to unmute: after true, true, false the count is 1 and the
  // listener is still muted. The surplus false at 0 leaves no debt behind, so the last true gives
  // 1 and not 0.
  const step steps[] = {{false, 0}, {true, 1}, {true, 2}, {false, 1},
                        {false, 0}, {false, 0}, {true, 1}};
  for (const step& s : steps) {
    EXPECT_EQ(listener.set_muted(s.muted), s.count);
    EXPECT_EQ(listener.is_muted(), s.count > 0);
  }
}

TEST_F(log_test, folding_counts_repeats_and_sends_the_notice_through_the_previous_slot) {
  recording_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  fold_duplicates = 1;
  int errors = qlog_error_count();

  // The first call goes out at once, the other two are held back as repeats. The error count still
  // rises by 3, because folding affects what is sent and not what is counted.
  for (int i = 0; i < 3; ++i) qlog_error(true, "qlib", "bad %d", 7);
  EXPECT_EQ(listener.own_calls, std::vector<std::string>({"error|m|qlib|bad 7"}));
  EXPECT_EQ(qlog_error_count(), errors + 3);

  // A different message releases the notice before it is sent itself. The notice uses the slot,
  // flag and channel of the folded error, not those of this info call, and its number leaves out
  // the copy already sent: 3 calls give 2.
  qlog_info(false, "qlib", "next");
  std::vector<std::string> expected = {
      "error|m|qlib|bad 7",
      "error|m|qlib|...Previous message duplicated 2 additional times.",
      "info|-|qlib|next"};
  EXPECT_EQ(listener.own_calls, expected);
}

TEST_F(log_test, folding_flush_sends_a_pending_notice_once) {
  recording_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  fold_duplicates = 1;
  for (int i = 0; i < 3; ++i) qlog_error(false, "qlib", "same");
  qlog_flush_duplicates();
  // Nothing is pending any more, so this second flush adds no entry.
  qlog_flush_duplicates();
  qlog_error(false, "qlib", "same");  // the record was cleared: sent again
  std::vector<std::string> expected = {
      "error|-|qlib|same",
      "error|-|qlib|...Previous message duplicated 2 additional times.",
      "error|-|qlib|same"};
  EXPECT_EQ(listener.own_calls, expected);
}

TEST_F(log_test, folding_needs_the_same_slot_channel_and_text) {
  recording_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  fold_duplicates = 1;
  // Each call differs from the one before it in a single respect: the case of the channel, the
  // slot, a trailing space, the slot again. None is folded, which makes five entries and no
  // notice.
  qlog_error(false, "qlib", "text");
  qlog_error(false, "QLIB", "text");
  qlog_warning(false, "QLIB", "text");
  qlog_warning(false, "QLIB", "text ");
  qlog_info(false, "QLIB", "text ");
  EXPECT_EQ(listener.own_calls.size(), 5u);

  // With the switch off, even an exact repeat of the last call is sent.
  fold_duplicates = 0;
  qlog_info(false, "QLIB", "text ");
  EXPECT_EQ(listener.own_calls.size(), 6u);
}

TEST_F(log_test, warnings_as_errors_sends_and_counts_warnings_as_errors) {
  recording_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  int warnings = qlog_warning_count();
  int errors = qlog_error_count();

  // The switch is looked at when the message is sent, so it affects w1 and not w2. A converted
  // warning raises only the error count, which is why each count moves by one.
  warnings_as_errors = 1;
  qlog_warning(false, "qlib", "w1");
  warnings_as_errors = 0;
  qlog_warning(false, "qlib", "w2");

  EXPECT_EQ(listener.own_calls,
            std::vector<std::string>({"error|-|qlib|w1", "warning|-|qlib|w2"}));
  EXPECT_EQ(qlog_warning_count(), warnings + 1);
  EXPECT_EQ(qlog_error_count(), errors + 1);
}

TEST_F(log_test, registry_refuses_a_33rd_entry_and_null) {
  std::vector<std::unique_ptr<recording_listener>> listeners;
  for (int i = 0; i < QLOG_MAX_LISTENERS; ++i) {
    // The registry is handed raw pointers, so the listeners live on the heap, where growth of the
    // vector does not move them.
    listeners.push_back(std::make_unique<recording_listener>());
    ASSERT_TRUE(qlog_register_listener(listeners.back().get()));
  }
  recording_listener extra;
  EXPECT_FALSE(qlog_register_listener(&extra));
  EXPECT_FALSE(qlog_register_listener(nullptr));
  EXPECT_EQ(qlog_listener_count(), QLOG_MAX_LISTENERS);

  qlog_info(false, "qlib", "x");
  EXPECT_TRUE(extra.own_calls.empty());
  EXPECT_EQ(listeners.front()->own_calls.size(), 1u);
  // Destroying the listeners empties the registry without a single unregister call.
  listeners.clear();
  EXPECT_EQ(qlog_listener_count(), 0);
}

TEST_F(log_test, destroyed_listener_leaves_every_place_in_the_registry) {
  std::vector<std::string> calls;
  recording_listener kept(&calls);
  kept.name = "kept:";
  auto gone = std::make_unique<recording_listener>(&calls);
  gone->name = "gone:";
  // The same listener may be registered more than once and takes an entry each time. Its two
  // entries lie on both sides of the kept one, so the removal has to search the whole registry and
  // close the gaps: 3 entries become 1.
  ASSERT_TRUE(qlog_register_listener(gone.get()));
  ASSERT_TRUE(qlog_register_listener(&kept));
  ASSERT_TRUE(qlog_register_listener(gone.get()));
  EXPECT_EQ(qlog_listener_count(), 3);

  gone.reset();
  EXPECT_EQ(qlog_listener_count(), 1);
  qlog_info(false, "qlib", "after");
  EXPECT_EQ(calls, std::vector<std::string>({"kept:info|-|qlib|after"}));
}

// Writes the duplicate notice to standard error, where a death test can see it.
class stderr_listener : public recording_listener {
 protected:
  // Only the text is written, without slot or channel, because the death test matches its pattern
  // against standard error. The newline separates the message from the notice that follows it.
  void record(const char*, bool, const char*, const char* format, va_list args) override {
    vfprintf(stderr, format, args);
    fputs("\n", stderr);
  }
};

TEST_F(log_test, pending_repeats_are_flushed_at_process_exit) {
  // The block runs in a child process, so its exit, its registered listener and its fold switch do
  // not touch the other tests. Two of the three calls are still pending when std::exit is reached,
  // and no flush is called by hand.
  EXPECT_EXIT(
      {
        // Not destroyed: exit does not unwind, so it is still registered when the flush runs.
        stderr_listener listener;
        qlog_register_listener(&listener);
        fold_duplicates = 1;
        for (int i = 0; i < 3; ++i) qlog_error(false, "qlib", "again");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "again\n\\.\\.\\.Previous message duplicated 2 additional times\\.");
}

TEST_F(log_test, file_listener_builds_lines_by_depth_tag_and_channel) {
  temp_folder folder;
  std::string path = folder.file("log.txt");
  qlog_file_listener listener;
  qlog_info(false, "qlib", "before open");  // not registered yet: nothing anywhere
  // Called directly on a listener without an open file: the text is discarded, not kept for the
  // later open.
  listener.on_status("dropped while closed");
  ASSERT_TRUE(listener.open(path.c_str(), "w"));
  ASSERT_TRUE(qlog_register_listener(&listener));

  qlog_info(false, "qlib", "hello %d", 1);
  qlog_begin_group();
  // Line breaks inside a message become dots and the listener ends the line itself, so one message
  // stays one line: "two\nlines\n" is written as "two.lines.".
  qlog_error(false, "ch", "two\nlines\n");
  // A status leaves its line open, and each tick inside the group adds a tab and a dot to it. The
  // warning that follows has to end that line before writing its own.
  qlog_status("working");
  qlog_tick();
  qlog_tick();
  // A null channel leaves out the channel tag, just as the empty one does in the last message
  // below.
  qlog_warning(false, nullptr, "no channel");
  qlog_end_group();
  qlog_end_group();  // one too many: depth stays 0
  // At depth 0 a tick is a bare dot without a tab. The next status ends that line, and the
  // progress call after it leaves no trace in the file.
  qlog_tick();
  qlog_status("s2\nend");
  qlog_progress(50);
  qlog_info(false, "", "last");
  listener.close();

  EXPECT_EQ(read_text_file(path),
            "[info][qlib]hello 1\n"
            "\t[error][ch]two.lines.\n"
            "\t[status]working\t.\t.\n"
            "\t[warning]no channel\n"
            ".\n"
            "[status]s2.end\n"
            "[info]last\n");
}

TEST_F(log_test, file_listener_replaces_unprintable_messages_and_cuts_long_lines) {
  temp_folder folder;
  std::string path = folder.file("log.txt");
  qlog_file_listener listener;
  ASSERT_TRUE(listener.open(path.c_str(), "w"));
  ASSERT_TRUE(qlog_register_listener(&listener));

  // An unpaired surrogate has no valid encoding, so the formatting of %ls fails. The line then
  // shows the error marker and the format string itself, with its conversion not expanded.
  const wchar_t unencodable[] = {static_cast<wchar_t>(0xD800), 0};
  qlog_info(false, "c", "bad %ls", unencodable);
  // The C runtime of Windows prints an unpaired surrogate instead of failing on it.
  if (!on_windows()) {
    // Read while the listener still has the file open, so the line must have reached the file when
    // qlog_info returns.
    EXPECT_EQ(read_file(path), "[info][c]!!error_printing_message!! bad %ls\n");
  }

  std::string huge(2 * qlog_file_listener::LINE_BUFFER_SIZE, 'x');
  // Opening again with "w" empties the file, so the size checked below is that of the long line
  // alone.
  ASSERT_TRUE(listener.open(path.c_str(), "w"));
  qlog_info(false, "c", "%s", huge.c_str());
  listener.close();
  std::string line = read_text_file(path);
  // One character of the buffer is left for the terminator. The tag "[info][c]" takes 9 characters
  // and the newline 1, so the message is what gets cut, to LINE_BUFFER_SIZE - 11 characters, and
  // the line still ends properly.
  ASSERT_EQ(line.size(), qlog_file_listener::LINE_BUFFER_SIZE - 1);
  EXPECT_EQ(line.substr(0, 10), "[info][c]x");
  EXPECT_EQ(line.back(), '\n');
}

TEST_F(log_test, stdio_listener_indents_and_shows_status_and_ticks_at_top_level) {
  qlog_stdio_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture capture;
  qlog_info(false, "qlib", "one %d", 1);
  // Inside a group messages are indented by a tab, while status and ticks are not shown at all.
  qlog_begin_group();
  qlog_error(false, "qlib", "nested");
  qlog_status("hidden");
  qlog_tick();
  qlog_end_group();
  // Ticks share one line, and the next message first ends it: two ticks and a warning give "..", a
  // line break and the text.
  qlog_tick();
  qlog_tick();
  qlog_warning(false, "qlib", "after ticks");
  qlog_tick();
  // Status text is printed as it is and not used as a format, so the %s survives. The progress
  // call after it prints nothing.
  qlog_status("100%s");
  qlog_progress(3);
  EXPECT_EQ(capture.stop(), "one 1\n\tnested\n..\nafter ticks\n.\n100%s\n");
}

TEST_F(log_test, muted_stdio_listener_still_prints_messages_that_are_not_mutable) {
  qlog_stdio_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  listener.set_muted(true);
  stdout_capture capture;
  qlog_info(true, "qlib", "quiet");
  qlog_error(false, "always_on", "loud");
  EXPECT_EQ(capture.stop(), "loud\n");
}

TEST_F(log_test, stdio_listener_directed_elsewhere_keeps_only_warnings_and_errors) {
  qlog_stdio_listener listener;
  stream_capture elsewhere_capture;
  FILE* elsewhere = elsewhere_capture.stream();
  ASSERT_NE(elsewhere, nullptr);
  // The second argument drops information; warnings, errors and status still go to the given
  // stream, and standard output stays empty.
  listener.direct(elsewhere, true);
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture capture;
  qlog_info(false, "qlib", "dropped %d", 1);
  qlog_warning(false, "qlib", " *** UNABLE TO FIND FILE %s ***", "x.tga");
  qlog_error(false, "always_on", "broken");
  qlog_status("status");
  EXPECT_EQ(capture.stop(), "");
  EXPECT_EQ(elsewhere_capture.text(), " *** UNABLE TO FIND FILE x.tga ***\nbroken\nstatus\n");
}

// A run without -verbose hears only the channel that must always be heard, information
// included; with the others heard too, the kept channel's information survives drop_info.
TEST_F(log_test, stdio_listener_keeps_one_channel_whatever_else_it_drops) {
  // With the others not heard, status and ticks are silent too. With them heard, information from
  // "qlib" is still dropped, and the final dot has no line break because nothing follows the tick.
  struct {
    bool others;
    const char* expected;
  } cases[] = {
      {false, "kept info\nkept warning\nkept error\n"},
      {true, "kept info\nwarning\nkept warning\nerror\nkept error\nstatus\n."},
  };
  for (const auto& c : cases) {
    qlog_stdio_listener listener;
    stream_capture elsewhere_capture;
    listener.direct(elsewhere_capture.stream(), true);
    listener.keep_channel("always_on", c.others);
    ASSERT_TRUE(qlog_register_listener(&listener));
    qlog_info(false, "qlib", "info");
    qlog_info(false, "always_on", "kept info");
    qlog_warning(false, "qlib", "warning");
    qlog_warning(false, "always_on", "kept warning");
    qlog_error(false, "qlib", "error");
    qlog_error(false, "always_on", "kept %s", "error");
    // The kept name is compared with case, so this counts as another channel and its information
    // is dropped in both rounds.
    qlog_info(false, "Always_On", "the name is exact");
    qlog_status("status");
    qlog_tick();
    qlog_unregister_listener(&listener);
    EXPECT_EQ(elsewhere_capture.text(), c.expected) << c.others;
  }
}

TEST_F(log_test, incredibuild_listener_tags_errors_and_warnings) {
  qlog_incredibuild_listener listener;
  ASSERT_TRUE(qlog_register_listener(&listener));
  stdout_capture capture;
  qlog_info(false, "qlib", "plain %d", 1);
  // The group adds no indentation here: the tagged lines inside it start at the first column. Its
  // tick and progress call print nothing.
  qlog_begin_group();
  qlog_error(false, "qlib", "broken %s", "file");
  qlog_warning(false, "qlib", "odd");
  // The tag follows the slot that receives the message, so a converted warning is shown as an
  // error.
  warnings_as_errors = 1;
  qlog_warning(false, "qlib", "strict");
  qlog_tick();
  qlog_status("50%d done");
  qlog_progress(5);
  qlog_end_group();
  EXPECT_EQ(capture.stop(),
            "plain 1\n"
            ": error : broken file\n"
            ": warning : odd\n"
            ": error : strict\n"
            "50%d done\n");
}

TEST_F(log_test, incredibuild_listener_drops_a_conversion_cut_by_the_format_limit) {
  qlog_incredibuild_listener listener;
  // ": error : " takes 10 of the 1023 characters; the cut falls between '%' and 'd'.
  std::string format = std::string(1012, 'a') + "%d";
  stdout_capture capture;
  call_error(&listener, format.c_str(), 5);
  EXPECT_EQ(capture.stop(), ": error : " + std::string(1012, 'a') + "\n");
}

}  // namespace
