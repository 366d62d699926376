/*
 * Drives the console through the same text lines a user would type. Nearly every test hands a line
 * to run, which executes it with stdout captured, and then compares the return value, the printed
 * text and the variables the line touched. The tests' own commands join the registry through
 * static objects and report back through variables of this namespace, which a test reads once the
 * line has returned. Registry, switches, output target and filters are shared by the whole
 * process, so the fixture puts the switches, output and filters into a known state around each
 * test, while commands registered by a test stay.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/console/console.h"
#include "qlib/console/qerror_console.h"
#include "qlib/util/qlib_system.h"
#include "support/test_support.h"

namespace {

// ---- Commands of the tests themselves ----

struct seen_argument {
  std::string text;
  std::string lower;
  uint32_t bits;
  int32_t int_value;
  float float_value;
};
std::vector<seen_argument> seen_arguments;
// Starts true so that the lock test can tell a command that ran with the lock lifted from one that
// did not run.
bool lock_seen_during_call = true;
char* scratch_seen = nullptr;
float* vector_seen = nullptr;
float test_float_value = 0.0f;

// Records every argument of its line, each read as optional with any type.
void record_arguments() {
  // Clearing first leaves just the arguments of the latest recorded line, so a test must look at
  // the vector before it runs another such line.
  seen_arguments.clear();
  // Reading as optional makes running out of arguments an ordinary end; a mandatory read would
  // abort the command with an error instead. The loop stops on a false return as well as on the
  // ARG_END bit.
  while (console_next_arg(ARG_ANY, true) && (console_arg_bits() & ARG_END) == 0) {
    seen_arguments.push_back(
        {console_arg_text(), console_arg_lower(), console_arg_bits(), console_arg_int(), console_arg_float()});
  }
}

// The state has to be noted inside the call, because the lock is back in place by the time run
// returns.
void note_sync_lock() { lock_seen_during_call = cf_sync_lock(); }
void note_scratch(char* scratch) { scratch_seen = scratch; }
void note_vector(float* vector) { vector_seen = vector; }
void test_float_command() { test_float_value = console_float_var("test_float", "Test_float", &test_float_value); }
void do_nothing() {}

// The registry works with these objects by address, so they have static storage. They are defined
// ahead of test_registrations because objects in one source file are initialised in order of
// definition.
console_command record_entry;
console_command lock_entry;
console_command scratch_entry;
console_command vector_entry;
console_command float_entry;
console_command bare_entry;
console_command disabled_entry;
console_command long_help_entry;
console_command search_alpha_entry;
console_command search_stats_entry;
console_command search_other_entry;

// The folding test rebuilds this text by joining the printed pieces with one blank, so the words
// must stay separated by single blanks.
const char* const LONG_HELP =
    "A help text long enough to need folding when the search prints it, since every console "
    "line of the window holds no more than one hundred and twenty six characters of text";

// Constructing this array registers the commands before main starts. The scratch and vector rows
// give no type, since the parameter type of their handler selects the constructor. The qsrch_
// prefix gives the search tests a word that picks out these entries.
const console_registration test_registrations[] = {
    {&record_entry, "test_record", "Records its arguments", CMD_FUNCTION, record_arguments},
    {&lock_entry, "test_lock", "Notes the sync lock", CMD_FUNCTION, note_sync_lock},
    {&scratch_entry, "test_scratch", "Gets scratch space", note_scratch},
    {&vector_entry, "test_vector", "Gets a vector", note_vector},
    {&float_entry, "test_float", "Sets Test_float", CMD_FLOAT, test_float_command},
    {&bare_entry, "test_bare", "", CMD_FUNCTION, do_nothing},
    {&disabled_entry, "test_disabled", "Never runs", CMD_FUNCTION, record_arguments},
    {&long_help_entry, "qsrch_long_help", LONG_HELP, CMD_FUNCTION, do_nothing},
    {&search_alpha_entry, "qsrch_alpha", "A stream2 switch", CMD_FUNCTION, do_nothing},
    {&search_stats_entry, "qsrch_beta", "Display stream2 stats", CMD_FUNCTION, do_nothing},
    {&search_other_entry, "qsrch_gamma", "Unrelated", CMD_FUNCTION, do_nothing},
};

// What a line prints and answers.
struct outcome {
  // 0 also covers lines that merely print usage or skip a disabled command; -1 stands for an
  // unknown command, an empty line or an argument error.
  int result;
  std::string output;
};

outcome run(const std::string& line) {
  stdout_capture capture;
  // The line goes in as data for "%s", so a percent sign inside it is not taken as a conversion.
  const int result = console_execute("%s", line.c_str());
  return {result, capture.stop()};
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line break adds no empty line: "a\nb\n" gives two lines, and empty text gives none.
  // Tests that compare counts with the number of commands rely on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class console : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. The library's entries must be in place by then,
  // because the tests look them up and count them without registering them again.
  static void SetUpTestSuite() {
    qlib_system_settings settings;
    qlib_system_init(nullptr, /*start_file_layer=*/false, &settings);
    cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
    qerror_console_register();
  }
  void SetUp() override {
    // The value found here is handed back in TearDown; forcing false afterwards gives the toggle
    // tests a known starting point.
    saved_errors_ = Suppress_errors;
    Suppress_errors = false;
    Suppress_asserts = false;
    Console_offset_x = 0;
    Debug_filtering_enable = false;
    Debug_filtering_reverse_filtering_enabled = false;
    // The entry stays in the registry and is still found by name, which is what lets a line reach
    // the "Skipping disabled command" answer.
    disabled_entry.enabled = false;
  }
  void TearDown() override {
    Suppress_errors = saved_errors_;
    Suppress_asserts = false;
    // A test that left the window as the output target would leave later stdout captures empty, so
    // target and window state are both put back.
    console_set_output(CONSOLE_OUTPUT_STDOUT);
    console_set_window_open(false);
    cf_set_sync_lock(false);
    debug_filter_reset_all();
  }
  // Writes a script into the test's folder; the name to run it by.
  std::string script(const std::string& stem, const std::string& extension, const std::string& text) {
    write_file(folder_.file(stem + extension), text);
    // Returned without the extension because the console tries the extensions itself, so the same
    // call serves .txt and .script files.
    return folder_.file(stem);
  }
  bool saved_errors_ = false;
  // The test framework builds a new fixture object for each test, so scripts written by one test
  // do not appear in the folder of the next.
  temp_folder folder_;
};

// ---- Registration ----

TEST_F(console, registry_is_sorted_and_holds_the_library_entries) {
  // Comparing neighbours is enough to prove the whole order. The strict comparison also rules out
  // two names that differ only in case.
  for (int i = 1; i < console_command_count(); ++i) {
    EXPECT_LT(compare_no_case(console_command_at(i - 1)->name, console_command_at(i)->name), 0)
        << console_command_at(i)->name;
  }
  struct expected_entry {
    const char* name;
    const char* help;
    int type;
  };
  const expected_entry entries[] = {
      {"search", "Search through console commands", CMD_FUNCTION},
      {"script", "Runs a console script file (.txt)", CMD_FUNCTION},
      {"print_to_file", "Print out console commands to the text file console_commands.txt", CMD_FUNCTION},
      {"print_to_tty", "Print out console commands to the tty window", CMD_FUNCTION},
      {"console_close", "Close the console", CMD_FUNCTION},
      {"console_set_bg_color", "Set the background color for the console", CMD_FUNCTION},
      {"console_offset_x", "Sets Console_offset_x", CMD_INT},
      {"Suppress_asserts", "Toggles Suppress_asserts", CMD_BOOL},
      {"Suppress_errors", "Toggles Suppress_errors", CMD_BOOL},
      {"log_asserts", "Enable logging of asserts to a specified file", CMD_FUNCTION},
      {"debug_filter", "Enable/disable a debug spew filter", CMD_FUNCTION},
      {"debug_filter_reset_all", "Disables all debug spew filters", CMD_FUNCTION},
      {"Debug_filtering_enable", "Toggles Debug_filtering_enable", CMD_BOOL},
      {"Debug_filtering_reverse_filtering_enabled", "Toggles Debug_filtering_reverse_filtering_enabled",
       CMD_BOOL},
  };
  for (const expected_entry& entry : entries) {
    const console_command* command = console_find_command(entry.name);
    // An assertion that ends the test, since the checks below dereference the pointer.
    ASSERT_NE(command, nullptr) << entry.name;
    EXPECT_STREQ(command->name, entry.name);
    EXPECT_STREQ(command->help, entry.help);
    EXPECT_EQ(command->type, entry.type) << entry.name;
    EXPECT_TRUE(command->enabled) << entry.name;
  }
}

TEST_F(console, the_first_registration_of_a_name_wins) {
  // Static so that the object would outlive the test if the registration were accepted after all.
  static console_command again;
  const int count = console_command_count();
  // Names clash without regard to case, so "SEARCH" meets the existing "search". The refusal must
  // leave count, help text and the new object's callback untouched.
  EXPECT_FALSE(console_register_plain(&again, "SEARCH", "another search", CMD_FUNCTION, do_nothing));
  // A null entry is refused even though its name is free.
  EXPECT_FALSE(console_register(nullptr, "anything", "", CMD_FUNCTION));
  EXPECT_EQ(console_command_count(), count);
  EXPECT_STREQ(console_find_command("search")->help, "Search through console commands");
  EXPECT_EQ(again.callback.plain, nullptr) << "a refused registration stores no callback";
}

// ---- Variables ----

TEST_F(console, a_bool_variable_toggles_sets_and_reports) {
  struct step {
    const char* line;
    bool value_after;
    const char* output;
  };
  // The rows run in order and each expected value builds on the row before. From false, the bare
  // name toggles to true and reports, then back to false; setting a value is silent. After "0x1"
  // has set true, the bad arguments and the status and help forms must leave it true.
  const step steps[] = {
      {"Suppress_errors", true, "Suppress_errors is TRUE\n"},
      {"suppress_errors", false, "Suppress_errors is FALSE\n"},
      {"Suppress_errors on", true, ""},
      {"Suppress_errors off", false, ""},
      {"Suppress_errors TRUE", true, ""},
      {"Suppress_errors 0", false, ""},
      {"Suppress_errors 0x1", true, ""},
      {"Suppress_errors maybe", true, "Usage: Suppress_errors [bool]\nSets/toggles Suppress_errors.\n"},
      {"Suppress_errors 2.5", true, "Usage: Suppress_errors [bool]\nSets/toggles Suppress_errors.\n"},
      {"? Suppress_errors", true, "Suppress_errors is TRUE\n"},
      {"help Suppress_errors", true, "Usage: Suppress_errors [bool]\nSets/toggles Suppress_errors.\n"},
      {"Suppress_errors ?", true, "Usage: Suppress_errors [bool]\nSets/toggles Suppress_errors.\n"},
  };
  for (const step& s : steps) {
    const outcome o = run(s.line);
    EXPECT_EQ(o.result, 0) << s.line;
    EXPECT_EQ(o.output, s.output) << s.line;
    EXPECT_EQ(Suppress_errors, s.value_after) << s.line;
  }
  Suppress_errors = false;
}

TEST_F(console, an_int_variable_takes_decimal_and_hex_integers_only) {
  struct step {
    const char* line;
    int value_after;
    const char* output;
  };
  const char* const usage = "Usage: console_offset_x [int]\nSets Console_offset_x.\n";
  // Rows depend on the value left by the previous one. 0xFFFFFFFF fits in 32 bits and is stored as
  // that pattern, which reads as -1; 0x100000000 needs a 33rd bit and is refused, so -1 stays. A
  // prefix without digits, a stray letter and a fraction are refused as well, with usage text but
  // result 0.
  const step steps[] = {
      {"console_offset_x 0x10", 16, ""},
      {"console_offset_x", 16, "console_offset_x is 16\n"},
      {"console_offset_x 2.5", 16, usage},
      {"console_offset_x 0x", 16, usage},
      {"console_offset_x 0x1g", 16, usage},
      {"console_offset_x on", 16, usage},
      {"console_offset_x 12", 12, ""},
      {"console_offset_x 0xFFFFFFFF", -1, ""},
      {"console_offset_x 0x100000000", -1, usage},
      {"help console_offset_x", -1, usage},
      {"? console_offset_x", -1, "console_offset_x is -1\n"},
  };
  for (const step& s : steps) {
    const outcome o = run(s.line);
    EXPECT_EQ(o.result, 0) << s.line;
    EXPECT_EQ(o.output, s.output) << s.line;
    EXPECT_EQ(Console_offset_x, s.value_after) << s.line;
  }
}

TEST_F(console, a_float_variable_takes_numbers) {
  test_float_value = 0.0f;
  EXPECT_EQ(run("test_float 2.5").output, "");
  EXPECT_FLOAT_EQ(test_float_value, 2.5f);
  EXPECT_EQ(run("test_float").output, "test_float is 2.500000\n");
  // A float variable wants ARG_NUMBER, a bit the tokenizer gives to decimal numbers but not to hex
  // ones, so 0x10 is refused while the plain integer 7 is accepted.
  EXPECT_EQ(run("test_float 0x10").output, "Usage: test_float [float]\nSets Test_float.\n");
  EXPECT_EQ(run("test_float 7").output, "");
  EXPECT_FLOAT_EQ(test_float_value, 7.0f);
}

// ---- Dispatch ----

TEST_F(console, unknown_commands_and_keywords_fail) {
  // Lookup uses the lower-cased word, and the message shows that form rather than what was typed.
  outcome o = run("NO_SUCH_Command now");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.output, "Unknown command 'no_such_command'\n");
  o = run("");
  EXPECT_EQ(o.result, -1);
  EXPECT_EQ(o.output, "Invalid keyword ''\n");
  // A disabled command counts as handled, so the result is 0. Its arguments are dropped without
  // the report of an unused tail.
  o = run("test_disabled a b");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.output, "Skipping disabled command 'test_disabled'\n");
}

TEST_F(console, a_command_runs_and_then_reports_an_unused_tail) {
  // Set to true first because SetUp leaves the switch false, and then "off" would change nothing
  // that could be seen.
  Suppress_errors = true;
  // The command takes "off" and leaves the remainder, which is reported as typed with its quotes.
  // The leftover does not turn the result into a failure.
  const outcome o = run("Suppress_errors off extra \"quoted words\" 12");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.output, "Ignoring the unused command line tail 'extra \"quoted words\" 12'\n");
  EXPECT_FALSE(Suppress_errors);
}

TEST_F(console, argument_errors_abort_the_command) {
  // A known black background, so that any channel stored by one of the aborted lines would show
  // up.
  run("console_set_bg_color 0 0 0 255");
  struct step {
    const char* line;
    const char* output;
  };
  // A missing mandatory argument and one of the wrong type give different messages, both with
  // result -1. In "1 2 x" the first two values are valid and already read when the third fails,
  // yet red must still be 0 afterwards.
  const step steps[] = {
      {"log_asserts", "Error: Not enough parameters.\n"},
      {"script", "Error: Not enough parameters.\n"},
      {"console_set_bg_color 1 2", "Error: Not enough parameters.\n"},
      {"console_set_bg_color 1 2 x", "Error: 'x' invalid type\n"},
      {"console_set_bg_color 1 2.5 3", "Error: '2.5' invalid type\n"},
  };
  for (const step& s : steps) {
    const outcome o = run(s.line);
    EXPECT_EQ(o.result, -1) << s.line;
    EXPECT_EQ(o.output, s.output) << s.line;
  }
  const console_color unchanged = console_background_color();
  EXPECT_EQ(unchanged.red, 0) << "an aborted command stores nothing";
  EXPECT_EQ(unchanged.green, 0);

  // Hex is accepted for a channel, and the fourth argument is optional. The 4 given here is what
  // the later alpha check expects to find unchanged.
  EXPECT_EQ(run("console_set_bg_color 1 2 0x3 4").result, 0);
  console_color color = console_background_color();
  EXPECT_EQ(color.red, 1);
  EXPECT_EQ(color.green, 2);
  EXPECT_EQ(color.blue, 3);
  EXPECT_EQ(color.alpha, 4);
  EXPECT_EQ(run("console_set_bg_color 300 0 0").output, "");
  color = console_background_color();
  // 300 is 256 + 44, so red becomes 44.
  EXPECT_EQ(color.red, 300 & 0xFF) << "each channel is stored as one byte";
  EXPECT_EQ(color.alpha, 4) << "alpha is kept when not given";
}

TEST_F(console, status_and_help_modes_reach_the_handler) {
  struct step {
    const char* line;
    const char* output;
  };
  const char* const usage = "Usage: script <scriptfilename>\n";
  // Asking for status or help must not demand the mandatory file name, so "? script" prints
  // nothing and still answers 0. The question mark also works behind the command, with or without
  // a blank. The last three texts end without a line break, and the comparison is exact.
  const step steps[] = {
      {"? script", ""},
      {"help script", usage},
      {"man script", usage},
      {"script ?", usage},
      {"script?", usage},
      {"help log_asserts", "Usage: log_asserts <assert_log_filename>\n"},
      {"help console_close", "Close the console window"},
      {"help print_to_file", "Print out console commands to the text file console_commands.txt"},
      {"help print_to_tty", "Print out console commands to the tty window"},
  };
  for (const step& s : steps) {
    const outcome o = run(s.line);
    EXPECT_EQ(o.result, 0) << s.line;
    EXPECT_EQ(o.output, s.output) << s.line;
  }
}

TEST_F(console, a_question_mark_or_help_alone_lists_the_commands) {
  for (const char* line : {"?", "help", "MAN"}) {
    const outcome o = run(line);
    EXPECT_EQ(o.result, 0);
    const std::vector<std::string> lines = lines_of(o.output);
    // One heading plus one line per command, so no entry may be folded here, however long its help
    // text is.
    ASSERT_EQ(lines.size(), static_cast<size_t>(console_command_count()) + 1) << line;
    EXPECT_EQ(lines[0], "Available functions:");
    // The line breaks on both sides make this match a complete line, not a part of another entry.
    EXPECT_NE(o.output.find("\n search - Search through console commands\n"), std::string::npos);
    EXPECT_NE(o.output.find("\n test_bare\n"), std::string::npos) << "no help text, no dash";
  }
}

TEST_F(console, the_tokenizer_classifies_each_argument) {
  // int_value counts only where bits holds ARG_INT; in the other rows its 0 is a filler that is
  // not compared.
  struct expected_arg {
    const char* text;
    uint32_t bits;
    int32_t int_value;
  };
  const uint32_t W = ARG_WORD;
  // Signs and commas are arguments of their own even without blanks around them, so "-5" arrives
  // as a minus followed by 5. Quotes keep blanks together, a pair of empty quotes still yields an
  // empty argument, and an open quote runs to the end of the line.
  struct step {
    const char* line;
    std::vector<expected_arg> args;
  };
  // ARG_NUMBER marks decimal numbers and ARG_INT integers in either base, so 2.5 has the first bit
  // alone and 0x1F has ARG_INT with ARG_HEX. Integers also carry a truth bit, false for zero. A
  // bare "0x" is just a word. A decimal beyond the 32-bit range is held at INT32_MAX.
  const step steps[] = {
      {"12 0 2.5", {{"12", W | ARG_NUMBER | ARG_INT | ARG_TRUE, 12},
                    {"0", W | ARG_NUMBER | ARG_INT | ARG_FALSE, 0},
                    {"2.5", W | ARG_NUMBER, 0}}},
      {"0x1F 0X0 0x", {{"0x1F", W | ARG_INT | ARG_HEX | ARG_TRUE, 31},
                       {"0X0", W | ARG_INT | ARG_HEX | ARG_FALSE, 0},
                       {"0x", W, 0}}},
      {"On off TRUE False", {{"On", W | ARG_TRUE, 0}, {"off", W | ARG_FALSE, 0},
                             {"TRUE", W | ARG_TRUE, 0}, {"False", W | ARG_FALSE, 0}}},
      {"a+b,-", {{"a", W, 0}, {"+", W | ARG_PLUS, 0}, {"b", W, 0}, {",", W | ARG_COMMA, 0},
                 {"-", W | ARG_MINUS, 0}}},
      {"-5", {{"-", W | ARG_MINUS, 0}, {"5", W | ARG_NUMBER | ARG_INT | ARG_TRUE, 5}}},
      {"\"two words\" \"\" x", {{"two words", W, 0}, {"", W, 0}, {"x", W, 0}}},
      {"\"unterminated", {{"unterminated", W, 0}}},
      {"\"", {{"", W, 0}}},
      {"\tMixed_Case.txt\t", {{"Mixed_Case.txt", W, 0}}},
      {"99999999999", {{"99999999999", W | ARG_NUMBER | ARG_INT | ARG_TRUE, INT32_MAX}}},
  };
  for (const step& s : steps) {
    const outcome o = run(std::string("test_record ") + s.line);
    EXPECT_EQ(o.result, 0) << s.line;
    // Empty output shows that the recorder consumed the whole line, as a remainder would be
    // reported as an unused tail.
    EXPECT_EQ(o.output, "") << s.line;
    ASSERT_EQ(seen_arguments.size(), s.args.size()) << s.line;
    for (size_t i = 0; i < s.args.size(); ++i) {
      EXPECT_EQ(seen_arguments[i].text, s.args[i].text) << s.line;
      EXPECT_EQ(seen_arguments[i].bits, s.args[i].bits) << s.line << " / " << s.args[i].text;
      if (s.args[i].bits & ARG_INT) {
        EXPECT_EQ(seen_arguments[i].int_value, s.args[i].int_value) << s.line;
      }
    }
  }
  run("test_record Mixed");
  ASSERT_EQ(seen_arguments.size(), 1u);
  EXPECT_EQ(seen_arguments[0].lower, "mixed");
  run("test_record 2.5");
  EXPECT_FLOAT_EQ(seen_arguments[0].float_value, 2.5f);
}

TEST_F(console, a_line_longer_than_255_characters_is_cut) {
  const std::string word(300, 'a');
  run("test_record " + word);
  ASSERT_EQ(seen_arguments.size(), 1u);
  // "test_record " takes 12 characters, so 243 of the 300 letters survive the cut.
  EXPECT_EQ(seen_arguments[0].text.size(), 255u - strlen("test_record "));
}

TEST_F(console, the_command_types_get_what_they_need) {
  cf_set_sync_lock(true);
  // Set to true again so that a false value afterwards can come only from the command.
  lock_seen_during_call = true;
  EXPECT_EQ(run("test_lock").result, 0);
  EXPECT_FALSE(lock_seen_during_call) << "plain commands run with the sync lock lifted";
  EXPECT_TRUE(cf_sync_lock()) << "and it is put back afterwards";
  cf_set_sync_lock(false);

  scratch_seen = nullptr;
  vector_seen = nullptr;
  run("test_scratch");
  run("test_vector");
  EXPECT_NE(scratch_seen, nullptr);
  EXPECT_NE(vector_seen, nullptr);
}

TEST_F(console, debug_mode_traces_the_dispatch) {
  const outcome o = run("debug Suppress_errors off");
  EXPECT_EQ(o.result, 0);
  // Position 0 matters: the trace must be the first output, and the line it shows no longer
  // contains the word "debug".
  EXPECT_EQ(o.output.find("Command line: Suppress_errors off\n"), 0u) << o.output;
  EXPECT_NE(o.output.find("next arg is 'suppress_errors', was originally 'Suppress_errors'\n"), std::string::npos);
  EXPECT_NE(o.output.find("Rest of the command line is off\n"), std::string::npos);
  EXPECT_NE(o.output.find("Searching for command 'suppress_errors'\n"), std::string::npos);
  EXPECT_NE(o.output.find("Calling function 'suppress_errors'\n"), std::string::npos);
  EXPECT_NE(run("debug test_record 0x1F").output.find("Found hex number! 1f\n"), std::string::npos);
}

// ---- search ----

std::set<std::string> listed_names(const std::string& output) {
  // Turns search output back into command names: "qsrch_gamma: Unrelated" becomes "qsrch_gamma". A
  // line without a colon is taken whole, as happens when a name is so long that it is folded
  // itself.
  std::set<std::string> names;
  for (const std::string& line : lines_of(output)) {
    if (line.rfind("   ", 0) == 0) continue;  // a continuation
    names.insert(line.substr(0, line.find(':')));
  }
  return names;
}

bool has_word(const console_command* command, const char* word) {
  // A null help text counts as empty. Name and help are lower-cased below but word is not, so
  // callers must pass it in lower case.
  std::string name = command->name, help = command->help ? command->help : "";
  for (auto* text : {&name, &help}) {
    for (char& c : *text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  }
  return name.find(word) != std::string::npos || help.find(word) != std::string::npos;
}

TEST_F(console, search_combines_words_with_and_or_not) {
  // The expected set is worked out from the registry because commands outside this test may match
  // too. The two checks after the loop make sure that the sample entries fall on opposite sides of
  // the "not".
  std::set<std::string> expected;
  for (int i = 0; i < console_command_count(); ++i) {
    const console_command* command = console_command_at(i);
    if (has_word(command, "stream2") && !has_word(command, "stats")) expected.insert(command->name);
  }
  EXPECT_TRUE(expected.count("qsrch_alpha"));
  EXPECT_FALSE(expected.count("qsrch_beta"));
  EXPECT_EQ(listed_names(run("search stream2 not stats").output), expected);

  EXPECT_EQ(listed_names(run("search qsrch_alpha or QSRCH_GAMMA").output),
            (std::set<std::string>{"qsrch_alpha", "qsrch_gamma"}));
  // qsrch_gamma has the prefix but not "stream2", so the first half rejects it, and it contains
  // "qsrch", so the second half does too.
  EXPECT_EQ(listed_names(run("search qsrch_ and stream2 or not qsrch").output).count("qsrch_gamma"), 0u);
  // qsrch_alpha gets in by its own name and search by lacking the prefix; qsrch_beta meets neither
  // condition.
  const std::set<std::string> or_not = listed_names(run("search qsrch_alpha or not qsrch_").output);
  EXPECT_TRUE(or_not.count("qsrch_alpha"));
  EXPECT_TRUE(or_not.count("search")) << "OR-NOT selects what lacks the word";
  EXPECT_FALSE(or_not.count("qsrch_beta"));
  EXPECT_EQ(run("search qsrch_gamma").output, "qsrch_gamma: Unrelated\n");
}

TEST_F(console, search_folds_long_lines) {
  const std::string blank_folded = run("search qsrch_long_help").output;
  const std::vector<std::string> lines = lines_of(blank_folded);
  ASSERT_GE(lines.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 126u) << lines[i];
    if (i > 0) {
      // Ends the test on a mismatch because the next two statements index and cut at position 3.
      ASSERT_EQ(lines[i].rfind("   ", 0), 0u) << "continuations start with three blanks";
      EXPECT_NE(lines[i][3], ' ') << "the blank at the cut is dropped";
      // The blank put back here stands for the one dropped at the cut. If a line had been cut
      // inside a word, the joined text would differ from the original.
      joined += " " + lines[i].substr(3);
    } else {
      joined = lines[i];
    }
  }
  EXPECT_EQ(joined, std::string("qsrch_long_help: ") + LONG_HELP);

  EXPECT_EQ(run("help search").output,
            "Usage: search <one or more words>\nThis command will allow you to search through the list "
            "of available console commands,\noutputting all commands containing any of the search terms "
            "specified either in the\ncommand itself or in the command's help text.");
}

TEST_F(console, search_cuts_before_the_last_underscore_when_no_blank_fits) {
  static console_command underscore_entry;
  // 6 + 118 + 5 makes 129 characters, so the first blank, the one behind the colon, lies beyond
  // the 126-character limit. The cut therefore falls before the last underscore and leaves a first
  // piece of 124 characters.
  static const std::string name = "qsrch_" + std::string(118, 'u') + "_tail";
  // Static, so a repeated run of this test in one process does not register again; the second
  // attempt would be refused as a duplicate and fail the assertion. The name is static too because
  // it is passed as a plain pointer.
  static bool registered = console_register_plain(&underscore_entry, name.c_str(), "", CMD_FUNCTION, do_nothing);
  ASSERT_TRUE(registered);
  const std::vector<std::string> pieces = lines_of(run("search _tail").output);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0], "qsrch_" + std::string(118, 'u'));
  EXPECT_EQ(pieces[1], "   _tail: ");
}

TEST_F(console, search_cuts_a_piece_without_blank_or_underscore) {
  static console_command hyphen_entry;
  static const std::string name(140, 'q');
  static bool registered = console_register_plain(&hyphen_entry, name.c_str(), "", CMD_FUNCTION, do_nothing);
  ASSERT_TRUE(registered);
  const std::vector<std::string> pieces = lines_of(run("search " + std::string(140, 'q')).output);
  ASSERT_EQ(pieces.size(), 2u);
  // With nowhere better to cut, 125 letters and a hyphen fill the 126 characters of a line, and
  // the other 15 letters follow on the next.
  EXPECT_EQ(pieces[0], std::string(125, 'q') + "-");
  EXPECT_EQ(pieces[1], "   " + std::string(15, 'q') + ": ");
}

// ---- Output ----

TEST_F(console, output_goes_to_the_ring_while_the_window_is_open) {
  console_ring_clear();
  console_set_output(CONSOLE_OUTPUT_WINDOW);
  // Choosing the window as target is not enough: until the window is open the text is discarded
  // and no slot is used.
  console_print("dropped while the window is closed\n");
  EXPECT_EQ(console_ring_next_slot(), 0);

  console_set_window_open(true);
  {
    stdout_capture capture;
    // The text is split at its line breaks into separate slots. The 200 letters exceed a slot,
    // which holds 126.
    console_printf("first\nsecond\n%s", std::string(200, 'x').c_str());
    EXPECT_EQ(capture.stop(), "");
  }
  EXPECT_STREQ(console_ring_line(0), "first");
  EXPECT_STREQ(console_ring_line(1), "second");
  EXPECT_EQ(std::string(console_ring_line(2)), std::string(126, 'x'));
  // The long text sits in slot 2, so 254 more lines move the next slot from 3 to 257, which wraps
  // to 1 in 256 slots. The last filler has then replaced "first" in slot 0.
  for (int i = 0; i < 254; ++i) console_print("filler\n");
  EXPECT_EQ(console_ring_next_slot(), 1) << "slot 255 is followed by slot 0";
  EXPECT_STREQ(console_ring_line(0), "filler");

  console_set_input_line("typed");
  // Closing has several effects, checked below: output returns to stdout, the window counts as
  // closed and the typed input is cleared.
  EXPECT_EQ(run("console_close").result, 0);
  EXPECT_EQ(console_output(), CONSOLE_OUTPUT_STDOUT);
  EXPECT_FALSE(console_window_open());
  EXPECT_STREQ(console_input_line(), "") << "option byte A has its console bit by default";
}

// ---- Scripts ----

TEST_F(console, scripts_skip_other_platforms_builds_and_comments) {
  // The values 200, 300, 400 and 500 stand after the line that sets 2, so a wrong final value
  // points to the line that ran when it should have been skipped. The text behind the closing
  // comment mark is skipped with its line. Both line endings, blank lines and padding around a
  // command are mixed in.
  const std::string name = script("sections", ".txt",
                                  "console_offset_x 1\r\n"
                                  "##PS3\n"
                                  "console_offset_x 100\n"
                                  "##END\n"
                                  "##PC\n"
                                  "console_offset_x 2\n"
                                  "##END\n"
                                  "\n\n\r\n"
                                  "#DEBUG\n"
                                  "console_offset_x 200\n"
                                  "#END\n"
                                  "#RELEASE\n"
                                  "  Suppress_asserts on  \t\n"
                                  "#END\n"
                                  "// console_offset_x 300\n"
                                  "note /* a block\n"
                                  "console_offset_x 400\n"
                                  "still inside */ console_offset_x 500\n"
                                  "/* closed on its own line */\n"
                                  "Debug_filtering_enable on\n");
  Debug_filtering_enable = false;
  const outcome o = run("script " + name);
  EXPECT_EQ(o.result, 0);
  // Empty output is a check of its own: had "note" been executed, it would have been reported as
  // an unknown command.
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(Console_offset_x, 2);
  EXPECT_TRUE(Suppress_asserts) << "a release section runs";
  EXPECT_TRUE(Debug_filtering_enable) << "a one-line block comment leaves the next line alone";
  Debug_filtering_enable = false;
}

TEST_F(console, a_failing_script_line_is_reported_and_the_script_goes_on) {
  const std::string name = script("errors", ".script",
                                  "console_offset_x 1\n"
                                  "// not counted as a command\n"
                                  "no_such_thing\n"
                                  "console_offset_x 2 extra\n"
                                  "log_asserts\n"
                                  "console_offset_x 3\n");
  const outcome o = run("script " + name);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.output,
            "Unknown command 'no_such_thing'\n"
            "Error processing script line 2 (3): 'no_such_thing'\n"
            "Ignoring the unused command line tail 'extra '\n"
            "Error: Not enough parameters.\n"
            "Error processing script line 4 (5): 'log_asserts'\n");
  EXPECT_EQ(Console_offset_x, 3) << "found by its .script name";
}

TEST_F(console, a_line_of_256_characters_ends_the_script) {
  // The 255-letter line is still executed and fails as an unknown command, after which 2 is set.
  // The 256-letter line stops the script, so the value 3 is not reached.
  const std::string name = script("long", ".txt",
                                  "console_offset_x 1\n" + std::string(255, 'a') + "\n" +
                                      "console_offset_x 2\n" + std::string(256, 'b') + "\n" +
                                      "console_offset_x 3\n");
  const outcome o = run("script " + name);
  EXPECT_NE(o.output.find("Error processing script line 2 (2)"), std::string::npos) << "255 is still a line";
  EXPECT_EQ(Console_offset_x, 2);
}

TEST_F(console, script_arguments_keep_unterminated_quotes_whole) {
  const std::string name = script("quotes", ".txt", "test_record \"open quote\n");
  run("script " + name);
  ASSERT_EQ(seen_arguments.size(), 1u);
  // The argument must end with the last letter, without the line break or a blank behind it.
  EXPECT_EQ(seen_arguments[0].text, "open quote");
}

TEST_F(console, a_missing_script_is_reported_with_the_last_name_tried) {
  // The message shows the name in lower case, so the folder part has to be lowered here as well,
  // while the command below gets the original spelling. A missing script still answers 0.
  std::string lowered = folder_.file("absent");
  for (char& c : lowered) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const outcome o = run("script " + folder_.file("absent"));
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.output, "Couldn't find script file '" + lowered +
                          ".script'\n This could mean that you're looking for a filenames/extensions "
                          "that are not \"legal\"\n");
}

TEST_F(console, a_script_cannot_start_another) {
  // The inner script exists, so the refusal comes from the nesting and not from a missing file.
  // The outer script treats it like other failing lines and goes on to set 4.
  const std::string inner = script("inner", ".txt", "console_offset_x 9\n");
  const std::string outer = script("outer", ".txt", "script " + inner + "\nconsole_offset_x 4\n");
  const outcome o = run("script " + outer);
  EXPECT_EQ(o.output, "Error processing script line 1 (1): 'script " + inner + "'\n");
  EXPECT_EQ(Console_offset_x, 4);

  // A script that names itself is refused in the same way, which keeps it from calling itself
  // without end.
  const std::string self = script("self", ".txt", "script " + folder_.file("self") + "\n");
  EXPECT_NE(run("script " + self).output.find("Error processing script line 1 (1)"), std::string::npos);
}

TEST_F(console, the_temp_pool_is_given_back_after_a_script) {
  const std::string name = script("mark", ".txt", "console_offset_x 5\n");
  // Called directly rather than through a command line, so the pool usage before and after belongs
  // to the script run alone.
  const size_t used = qlib_temp_mempool()->private_get_used();
  EXPECT_TRUE(console_run_script(name.c_str()));
  EXPECT_EQ(qlib_temp_mempool()->private_get_used(), used);
  EXPECT_EQ(Console_offset_x, 5);
}

// ---- Listings ----

TEST_F(console, print_to_file_writes_every_command) {
  const std::filesystem::path saved = std::filesystem::current_path();
  // The listing is written into the current directory, so the test moves into its own folder. That
  // directory belongs to the whole process and is put back before the checks.
  std::filesystem::current_path(folder_.path());
  const outcome o = run("print_to_file");
  std::filesystem::current_path(saved);
  EXPECT_EQ(o.result, 0);
  const std::string text = read_file(folder_.file("console_commands.txt"));
  EXPECT_EQ(lines_of(text).size(), static_cast<size_t>(console_command_count()));
  EXPECT_NE(text.find("search - Search through console commands\n"), std::string::npos);
  EXPECT_NE(text.find("\ntest_bare\n"), std::string::npos);
}

TEST_F(console, print_to_tty_pads_names_and_folds_help) {
  size_t width = 0;
  for (int i = 0; i < console_command_count(); ++i) width = std::max(width, strlen(console_command_at(i)->name));
  // Names longer than 40 characters do not widen the column, which keeps the long names registered
  // by other tests from pushing the help text off the line.
  width = std::min<size_t>(width, 40);
  const outcome o = run("print_to_tty");
  std::set<std::string> starts;
  for (const std::string& line : lines_of(o.output)) {
    if (line[0] == ' ') {
      // The 3 is the " - " between name column and help text.
      EXPECT_EQ(line.find_first_not_of(' '), width + 3) << "continuations line up under the help";
      EXPECT_LE(line.size(), 78u);
    } else {
      starts.insert(line.substr(0, line.find(' ')));
    }
  }
  for (int i = 0; i < console_command_count(); ++i) EXPECT_TRUE(starts.count(console_command_at(i)->name));
  // "search" has 6 letters, so a column of 40 puts 34 blanks before the dash.
  EXPECT_NE(o.output.find("\nsearch" + std::string(width - 6, ' ') + " - Search through console commands\n"),
            std::string::npos);
}

// ---- Error reporting's entries ----

TEST_F(console, debug_filters_toggle_by_name) {
  // The name is stored in lower case, so the second line with "NET" finds the same filter and
  // switches it off. An empty name marks the slot as free again.
  EXPECT_EQ(run("debug_filter Net").output, "net filter enabled");
  EXPECT_STREQ(debug_filter_at(0)->name, "net");
  EXPECT_EQ(run("debug_filter NET").output, "net filter disabled");
  EXPECT_STREQ(debug_filter_at(0)->name, "");
  const char* const usage = "Usage: debug_enable_filter <filtername>\n";
  EXPECT_EQ(run("debug_filter").output, usage);
  EXPECT_EQ(run("help debug_filter").output, usage);
  EXPECT_EQ(run("debug_filter \"\"").output, usage);

  // Takes up the whole table with distinct names. The next new name finds no slot, cannot be
  // switched on and is reported as disabled.
  for (int i = 0; i < DEBUG_FILTER_COUNT; ++i) run("debug_filter f" + std::to_string(i));
  EXPECT_EQ(run("debug_filter one_too_many").output, "one_too_many filter disabled") << "the table is full";
  EXPECT_EQ(run("debug_filter_reset_all").output, "All filters disabled");
  for (int i = 0; i < DEBUG_FILTER_COUNT; ++i) EXPECT_STREQ(debug_filter_at(i)->name, "");
  // This needs the reset above, as the full table would have no room for the name. Of the 40
  // letters 31 are kept.
  EXPECT_EQ(run("debug_filter " + std::string(40, 'n')).output, std::string(31, 'n') + " filter enabled");
}

TEST_F(console, the_filtering_switches_are_bool_variables) {
  // SetUp leaves both filtering switches false, so the bare name toggles to TRUE and reports it,
  // while a given value is stored without output.
  EXPECT_EQ(run("Debug_filtering_enable").output, "Debug_filtering_enable is TRUE\n");
  EXPECT_TRUE(Debug_filtering_enable);
  EXPECT_EQ(run("Debug_filtering_enable off").output, "");
  EXPECT_EQ(run("Debug_filtering_reverse_filtering_enabled").output,
            "Debug_filtering_reverse_filtering_enabled is TRUE\n");
  EXPECT_TRUE(Debug_filtering_reverse_filtering_enabled);
  Debug_filtering_reverse_filtering_enabled = false;
  EXPECT_EQ(run("Suppress_asserts on").output, "");
  EXPECT_TRUE(Suppress_asserts);
}

}  // namespace
