// Help and version as people type them: the full help, the lone option answered before
// start-up, and the usage text left as it was for lines without a command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool/help_internal.h"

namespace {

// Runs the built tool with the given folder as its own, so relative names on the command line,
// such as p.qpp_pc, land in the test's temporary folder.
run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Standard output without the CR that the Windows C runtime puts before each line end.
std::string lines_of(const std::string& output) {
  // Every CR is dropped, not just those before a line end, so patterns holding "\n" match alike on
  // each platform: "a\r\nb" becomes "a\nb".
  std::string lines;
  for (char c : output) {
    if (c != '\r') lines += c;
  }
  return lines;
}

}  // namespace

TEST(help, every_spelling_prints_the_whole_help_alone_and_succeeds) {
  temp_folder folder;
  size_t count = 0;
  // The expected text comes from the section table linked into this test, so a section or row
  // added there is checked here without an edit.
  const help_section* sections = help_sections(&count);
  for (const char* option : {"-h", "-help", "--help", "/?", "-HELP", "--Help"}) {
    for (bool strict : {false, true}) {
      std::vector<std::string> line = {option};
      // The setting goes in front of the option, giving {"-strict", "-h"}; the same checks then
      // show that a setting does not count as a command beside the help.
      if (strict) line.insert(line.begin(), "-strict");
      run_result r = qtool(line, folder.path());
      std::string output = lines_of(r.output);
      EXPECT_EQ(r.status, 0) << option << strict;
      EXPECT_FALSE(contains(output, "USAGE:")) << option;
      // With nothing but settings beside it, nothing comes before the help's first line.
      EXPECT_EQ(output.rfind("qtool ", 0), 0u) << option << "\n" << output;
      EXPECT_EQ(r.errors, "") << option;
      for (size_t s = 0; s < count; ++s) {
        EXPECT_TRUE(contains(output, std::string(sections[s].title) + ":\n")) << sections[s].title;
        for (size_t row = 0; row < sections[s].count; ++row) {
          // The two leading spaces tie the match to a name set off as a row, rather than the same
          // word inside a sentence.
          EXPECT_TRUE(contains(output, std::string("  ") + sections[s].rows[row].name)) << sections[s].rows[row].name;
          EXPECT_TRUE(contains(output, sections[s].rows[row].text)) << sections[s].rows[row].name;
        }
      }
      EXPECT_TRUE(contains(output, "README.md")) << option;
    }
  }
}

TEST(help, a_lone_version_option_prints_one_line_and_nothing_before_it) {
  temp_folder folder;
  for (const char* option : {"-version", "--version", "--VERSION"}) {
    run_result r = qtool({option}, folder.path());
    std::string output = lines_of(r.output);
    EXPECT_EQ(r.status, 0) << option;
    // This has to stop the test on empty output: size() - 1 would wrap to npos below, equal to
    // what find returns, and the one-line check would pass.
    ASSERT_EQ(output.rfind("qtool ", 0), 0u) << option << "\n" << output;
    // The first line end must also be the last character, which means exactly one line: a
    // 10-character output has its only '\n' at index 9.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    EXPECT_EQ(r.errors, "") << option;
  }
  // Beside a command it runs in its place as before, after the start-up's lines.
  run_result strict = qtool({"-strict", "--version", "-working_dir", "made"}, folder.path());
  EXPECT_EQ(strict.status, 0);
  EXPECT_TRUE(contains(strict.output, "qdir_restore: ")) << strict.output;
  // The line end in front shows that other lines came first. A CR would stand before that '\n', so
  // the raw output can be searched.
  EXPECT_TRUE(contains(strict.output, "\nqtool ")) << strict.output;
  // A bad setting beside it is still told and fails a strict run.
  run_result threads = qtool({"-strict", "-threads", "0", "-version"}, folder.path());
  EXPECT_EQ(threads.status, 2);
  EXPECT_EQ(lines_of(threads.output).rfind("qtool ", 0), 0u) << threads.output;
}

TEST(help, help_runs_in_its_place_among_other_commands) {
  temp_folder folder;
  write_file(folder.file("a.txt"), "alpha");
  run_result r = qtool({"-strict", "-build_packfile", "p.qpp_pc", "a.txt", "--help", "-list_packfile", "p.qpp_pc"},
                       folder.path());
  EXPECT_EQ(r.status, 0) << r.output << r.errors;
  std::string output = lines_of(r.output);
  size_t help = output.find("\nqtool ");
  size_t listing = output.find("Packfile p.qpp_pc:");
  ASSERT_NE(help, std::string::npos) << output;
  ASSERT_NE(listing, std::string::npos) << output;
  EXPECT_LT(help, listing);
  // Searching from the listing onwards keeps an earlier mention of a.txt from satisfying the
  // check.
  EXPECT_TRUE(contains(output.substr(listing), "a.txt"));
}

TEST(help, lines_without_a_recognised_command_keep_the_usage_text) {
  temp_folder folder;
  const std::string usage_tail =
      "           <-build_vehicle [filename, ...]>\n"
      "           <-build_character [filename, ...]>\n"
      "           <-build_item [filename, ...]>\n"
      "           <-build_packfile [packfile filename] <-combine_asms asm_filename> [filename, ...]>\n"
      "           <-extract_packfile filename>\n";
  // The first line has no arguments at all; the others are near misses of accepted spellings, such
  // as "-hel" with a letter short and "---help" with a dash too many.
  for (const std::vector<std::string>& line :
       std::vector<std::vector<std::string>>{{}, {"-?"}, {"-hel"}, {"---help"}, {"help"}, {"/h"}}) {
    run_result r = qtool(line, folder.path());
    std::string output = lines_of(r.output);
    EXPECT_EQ(r.status, 0);
    // Without this stop, a shorter output would make the subtraction below wrap and substr throw.
    ASSERT_GE(output.size(), usage_tail.size()) << output;
    EXPECT_EQ(output.substr(output.size() - usage_tail.size()), usage_tail) << output;
    EXPECT_FALSE(contains(output, "Commands (")) << output;
  }
  std::vector<std::string> strict = {"-strict", "-hel"};
  // The same unrecognised option that ends with 0 in a plain run ends with 64 under -strict, apart
  // from the 2 that a failed setting or output gives.
  EXPECT_EQ(qtool(strict, folder.path()).status, 64);
}

TEST(help, a_lone_answer_that_cannot_be_written_fails_a_strict_run) {
  if (on_windows()) GTEST_SKIP() << "the always-full device /dev/full is a POSIX machine's";
  temp_folder folder;
  for (const char* option : {"--help", "-version"}) {
    for (const char* strict : {"", "QTOOL_STRICT=1 "}) {
      // Each write to /dev/full fails with "no space left". The assignment before exec reaches the
      // tool's environment, and exec puts the tool in the shell's place, so the status read is the
      // tool's own.
      std::string command = std::string(strict) + "exec " + QTOOL_PATH + " " + option + " > /dev/full";
      run_result r = run_program("/bin/bash", {"-c", command}, folder.path());
      EXPECT_TRUE(contains(r.errors, "qtool: standard output could not be written whole: No space left on device")) << option << r.errors;
      // strict[0] is the terminating zero for the empty prefix, giving 0, and 'Q' for the other,
      // giving 2; the line on standard error is expected in both cases.
      EXPECT_EQ(r.status, strict[0] ? 2 : 0) << option << strict;
    }
  }
}
