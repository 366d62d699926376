// Progress on standard error while packfiles are written and extracted, and the closing
// summaries of a verbose run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Forty files of a few KiB each, and the packfile of them.
void make_packfile(const temp_folder& folder) {
  std::vector<std::string> line = {"-build_packfile", "p.qpp_pc"};
  for (int i = 0; i < 40; ++i) {
    std::string name = "file" + std::to_string(i) + ".bin";
    write_file(folder.file(name), std::string(3000 + i, static_cast<char>('a' + i % 26)));
    line.push_back(name);
  }
  ASSERT_EQ(qtool(line, folder.path()).status, 0);
}

// The tool under a pseudo-terminal that is its standard error; standard output goes to a
// file. What the terminal showed.
std::string on_terminal(const temp_folder& folder, const std::string& arguments) {
  std::string command = std::string(QTOOL_PATH) + " " + arguments + " > stdout.txt";
  run_result r = run_program("/usr/bin/script", {"-q", "-e", "-c", command, "/dev/null"}, folder.path());
  EXPECT_EQ(r.status, 0) << r.errors;
  return r.output;
}

}  // namespace

TEST(progress, drawn_in_place_on_a_terminal_and_cleared) {
  if (on_windows()) GTEST_SKIP() << "the terminal is one that script(1) of the POSIX machine makes";
  temp_folder folder;
  make_packfile(folder);
  struct {
    const char* arguments;
    const char* last_count;
  } cases[] = {
      {"-build_packfile q.qpp_pc file*.bin", "/40 files, "},
      {"-working_dir out -extract_packfile p.qpp_pc", "/40 files, "},
      {"-working_dir some -extract_entries p.qpp_pc file1*", "/40 files, "},
  };
  for (const auto& c : cases) {
    std::string shown = on_terminal(folder, c.arguments);
    EXPECT_TRUE(contains(shown, "\rqtool: 1/40 files, ")) << c.arguments << "\n" << shown;
    EXPECT_TRUE(contains(shown, c.last_count)) << c.arguments;
    EXPECT_TRUE(contains(shown, " MB/s\x1b[K")) << c.arguments;
    // Cleared at the end: the last thing on the line is the erase, at its start.
    ASSERT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\x1b[K") << c.arguments;
    EXPECT_FALSE(contains(read_file(folder.file("stdout.txt")), "files, ")) << c.arguments;
  }
}

TEST(progress, a_diagnostic_meanwhile_gets_a_line_of_its_own) {
  if (on_windows()) GTEST_SKIP() << "the terminal is one that script(1) of the POSIX machine makes";
  temp_folder folder;
  make_packfile(folder);
  write_file(folder.file("limited.sh"), std::string("trap '' XFSZ; ulimit -f 2; exec ") + QTOOL_PATH +
                                            " -working_dir lim -extract_packfile p.qpp_pc > stdout.txt\n");
  run_result r = run_program("/usr/bin/script", {"-q", "-c", "/bin/bash limited.sh", "/dev/null"}, folder.path());
  // The drawn line is erased before the diagnostic, which starts at the line's start; the
  // path is spelled as this platform spells it.
  EXPECT_TRUE(contains(r.output, " MB/s\x1b[K\r\x1b[Kqtool: lim/file0.bin: not written: File too large")) << r.output;
}

TEST(progress, absent_when_standard_error_is_a_file_unless_asked_for) {
  temp_folder folder;
  make_packfile(folder);
  run_result quiet = qtool({"-working_dir", "a", "-extract_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_FALSE(contains(quiet.errors, "files, ")) << quiet.errors;
  run_result asked = qtool({"-progress", "-working_dir", "b", "-extract_packfile", "p.qpp_pc"}, folder.path());
  // A plain line, no terminal controls, the first one at once.
  EXPECT_TRUE(contains(asked.errors, "qtool: 1/40 files, 0.0/0.2 MB, ")) << asked.errors;
  EXPECT_FALSE(contains(asked.errors, "\r")) << asked.errors;
  EXPECT_FALSE(contains(asked.output, "files, "));
  EXPECT_EQ(asked.output, quiet.output);
}

TEST(progress, verbose_closes_each_command_with_a_summary) {
  temp_folder folder;
  make_packfile(folder);
  write_file(folder.file("bad_name.qpp_pc"), "");
  // Only the entries asked for are counted; a folder in the way of one of them skips it.
  std::filesystem::create_directories(folder.file("out/file2.bin"));
  run_result r = qtool({"-verbose", "-build_packfile", "q.qpp_pc", "file1*.bin", "-working_dir", "out",
                        "-extract_packfile", "q.qpp_pc", "-extract_entries", "p.qpp_pc", "file2.bin", "file3*",
                        "-list_packfile", "q.qpp_pc", "-build_packfile", "r.qpp_pc", "missing.bin", "-version"},
                       folder.path());
  EXPECT_TRUE(contains(r.errors, "qtool: packed 11 files (0.0 MB) into q.qpp_pc in ")) << r.errors;
  EXPECT_TRUE(contains(r.errors, "qtool: extracted 11 of 11 entries (0 skipped) into out in ")) << r.errors;
  EXPECT_TRUE(contains(r.errors, "qtool: extracted 11 of 12 entries (1 skipped) into out in ")) << r.errors;
  EXPECT_TRUE(contains(r.errors, "qtool: -list_packfile q.qpp_pc done in ")) << r.errors;
  EXPECT_TRUE(contains(r.errors, "qtool: r.qpp_pc not written (")) << r.errors;
  EXPECT_FALSE(contains(r.errors, "-version"));
  run_result plain = qtool({"-build_packfile", "q2.qpp_pc", "file1*.bin"}, folder.path());
  EXPECT_FALSE(contains(plain.errors, "packed"));
}
