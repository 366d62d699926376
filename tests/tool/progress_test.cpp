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


// What a terminal shows of a stream of bytes: '\r' returns to the row's start, "\x1b[K"
// erases to its end, '\n' ends the row. Rows longer than the terminal are kept whole.
std::vector<std::string> screen_rows(const std::string& shown) {
  std::vector<std::string> rows;
  std::string row;
  size_t column = 0;
  for (size_t i = 0; i < shown.size(); ++i) {
    char c = shown[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      rows.push_back(row);
      row.clear();
      column = 0;
    } else if (shown.compare(i, 3, "\x1b[K") == 0) {
      row.resize(column);
      i += 2;
    } else {
      if (column < row.size()) {
        row[column] = c;
      } else {
        row += c;
      }
      ++column;
    }
  }
  if (!row.empty()) rows.push_back(row);
  return rows;
}

// Every progress line as drawn: from the return that starts it to the erase that ends it.
std::vector<std::string> drawn_lines(const std::string& shown) {
  std::vector<std::string> lines;
  for (size_t at = shown.find("\rqtool: "); at != std::string::npos; at = shown.find("\rqtool: ", at + 1)) {
    size_t end = shown.find("\x1b[K", at);
    size_t newline = shown.find('\n', at);
    if (end == std::string::npos || (newline != std::string::npos && newline < end)) continue;
    lines.push_back(shown.substr(at + 1, end - at - 1));
  }
  return lines;
}

// script run.sh under a pseudo-terminal of the given width that both standard output and
// standard error are; what the terminal was sent.
std::string on_shared_terminal(const temp_folder& folder, int columns) {
  std::string command = "stty cols " + std::to_string(columns) + "; exec /bin/bash run.sh";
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

// Typed at a terminal: the progress is drawn, steps aside for every line of the tool's own
// and comes back below it, and what stays on the screen is exactly the lines of a run whose
// streams are files, the failure lines included.
TEST(progress, on_a_terminal_both_streams_share_it_steps_aside_for_the_tools_lines) {
  if (on_windows()) GTEST_SKIP() << "the terminal is one that script(1) of the POSIX machine makes";
  temp_folder folder;
  make_packfile(folder);
  write_file(folder.file("large.bin"), std::string(1000000, 'x'));
  struct {
    const char* commands;
    bool drawn_again;  // a line of the tool's own stands while the progress is drawn
  } cases[] = {
      {"-build_packfile q.qpp_pc file*.bin -working_dir out -extract_packfile p.qpp_pc", false},
      // The data pass writes its first entry and fails at the large one: its line, then the
      // diagnostic.
      {"-build_packfile big.qpp_pc file1.bin large.bin", true},
  };
  for (const auto& c : cases) {
    write_file(folder.file("run.sh"), std::string("trap '' XFSZ; ulimit -f 400; exec ") + QTOOL_PATH + " " +
                                          c.commands + "\n");
    run_result plain = run_program("/bin/bash", {"run.sh"}, folder.path());
    std::string shown = on_shared_terminal(folder, 80);
    ASSERT_FALSE(drawn_lines(shown).empty()) << c.commands << "\n" << shown;
    // The last line drawn is erased before anything else reaches the terminal.
    size_t last = shown.rfind(" MB/s\x1b[K");
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(shown.substr(last + 8, 4), "\r\x1b[K") << c.commands;
    std::vector<std::string> own, told;
    for (const std::string& row : screen_rows(shown)) (row.rfind("qtool: ", 0) == 0 ? told : own).push_back(row);
    EXPECT_EQ(own, screen_rows(plain.output)) << c.commands << "\n" << shown;
    EXPECT_EQ(told, screen_rows(plain.errors)) << c.commands << "\n" << shown;
    if (c.drawn_again) {
      EXPECT_TRUE(contains(shown, " MB/s\x1b[K\r\x1b[KERROR: Unable to write output!\r\n\rqtool: 1/2 files, "))
          << shown;
    }
  }
}

// A redraw that wraps leaves a row behind each time: every drawn line keeps short of the
// terminal's last column.
TEST(progress, kept_within_the_terminals_width) {
  if (on_windows()) GTEST_SKIP() << "the terminal is one that script(1) of the POSIX machine makes";
  temp_folder folder;
  make_packfile(folder);
  write_file(folder.file("run.sh"), std::string("exec ") + QTOOL_PATH + " -working_dir out -extract_packfile p.qpp_pc\n");
  for (int columns : {40, 24}) {
    std::string shown = on_shared_terminal(folder, columns);
    std::vector<std::string> drawn = drawn_lines(shown);
    ASSERT_FALSE(drawn.empty()) << shown;
    for (const std::string& line : drawn) EXPECT_LT(line.size(), static_cast<size_t>(columns)) << line;
    EXPECT_EQ(drawn[0].rfind("qtool: 1/40 files,", 0), 0u) << drawn[0];
  }
}

// The first line comes at once, before any rate can be measured: it tells none rather than
// the first entry's bytes over a moment; a plain log ends at the final counts.
TEST(progress, plain_lines_start_without_a_rate_and_end_at_the_final_counts) {
  temp_folder folder;
  make_packfile(folder);
  struct {
    std::vector<std::string> arguments;
    const char* last;
  } cases[] = {
      {{"-progress", "-working_dir", "a", "-extract_packfile", "p.qpp_pc"}, "qtool: 40/40 files, 0.2/0.2 MB, "},
      {{"-progress", "-build_packfile", "q.qpp_pc", "file*.bin"}, "qtool: 40/40 files, 0.2/0.2 MB, "},
      // One entry: its first line is its last, and is not told twice.
      {{"-progress", "-build_packfile", "one.qpp_pc", "file1.bin"}, "qtool: 1/1 files, 0.0/0.0 MB, "},
  };
  for (const auto& c : cases) {
    run_result r = qtool(c.arguments, folder.path());
    std::vector<std::string> lines;
    for (const std::string& line : screen_rows(r.errors)) {
      if (contains(line, " files, ")) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty()) << r.errors;
    EXPECT_TRUE(contains(lines.front(), " MB, -- MB/s")) << lines.front();
    EXPECT_EQ(lines.back().rfind(c.last, 0), 0u) << r.errors;
    EXPECT_EQ(lines.size(), c.last[7] == '1' ? 1u : 2u) << r.errors;
    EXPECT_FALSE(contains(r.output, "files, "));
  }
}
