// -extract_entries: only the entries a pattern matches, under every rule of the extraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Goes through the error_code overload, so a folder that does not exist gives an empty list
// instead of throwing; the case that extracts nothing relies on that. The names are sorted by byte
// value, as the iterator's own order is unspecified.
std::vector<std::string> files_in(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string> NAMES = {"Alpha.TXT", "beta.txt", "gamma.bin", "delta.tga", "a1.bin"};

}  // namespace

TEST(extract_entries, patterns_select_entries_without_regard_to_case) {
  temp_folder folder;
  std::vector<std::string> line = {"-build_packfile", "p.qpp_pc"};
  for (const std::string& name : NAMES) {
    write_file(folder.file(name), "bytes of " + name);
    line.push_back(name);
  }
  ASSERT_EQ(qtool(line, folder.path()).status, 0);
  // The extracted lists must be written in the byte order of files_in: capitals come first and
  // digits before small letters, hence Alpha.TXT, a1.bin, beta.txt. The pattern ?1.* takes a1.bin
  // because ? stands for the one character a.
  struct {
    std::vector<std::string> patterns;
    std::vector<std::string> extracted;
    std::vector<std::string> unmatched;
  } cases[] = {
      {{"*.txt"}, {"Alpha.TXT", "beta.txt"}, {}},
      {{"ALPHA.txt", "?1.*"}, {"Alpha.TXT", "a1.bin"}, {}},
      {{"*.*"}, {"Alpha.TXT", "a1.bin", "beta.txt", "delta.tga", "gamma.bin"}, {}},
      {{"g*", "*.png", "zeta"}, {"gamma.bin"}, {"*.png", "zeta"}},
      {{"*.png"}, {}, {"*.png"}},
  };
  int run = 0;
  for (const auto& c : cases) {
    // A fresh folder for each case, out0, out1 and so on, so that files of an earlier case cannot
    // make a later one pass or fail.
    std::string out = "out" + std::to_string(run++);
    std::vector<std::string> arguments = {"-working_dir", out, "-extract_entries", "p.qpp_pc"};
    arguments.insert(arguments.end(), c.patterns.begin(), c.patterns.end());
    // The option also ends the list of patterns, and it counts for the command before it.
    arguments.push_back("-strict");
    run_result r = qtool(arguments, folder.path());
    EXPECT_EQ(files_in(folder.file(out)), c.extracted) << c.patterns[0];
    for (const std::string& name : c.extracted) {
      EXPECT_EQ(read_file(folder.file(out + "/" + name)), "bytes of " + name);
    }
    for (const std::string& pattern : c.unmatched) {
      EXPECT_TRUE(contains(r.errors, "qtool: no entry of p.qpp_pc matches " + pattern + "\n")) << r.errors;
    }
    // One pattern without a match is enough for status 1, even when another one extracted a file,
    // as g* does beside *.png and zeta.
    EXPECT_EQ(r.status, c.unmatched.empty() ? 0 : 1) << c.patterns[0];
    EXPECT_FALSE(contains(r.output, "USAGE:"));
  }
}

TEST(extract_entries, operands_and_unreadable_packfiles) {
  temp_folder folder;
  // No pattern: the usage text, and the scan goes on at the next option.
  run_result r = qtool({"-extract_entries", "p.qpp_pc", "-version"}, folder.path());
  EXPECT_TRUE(contains(r.output, "USAGE: "));
  EXPECT_TRUE(contains(r.output, "qtool 1."));
  r = qtool({"-extract_entries"}, folder.path());
  EXPECT_TRUE(contains(r.output, "USAGE: "));
  // A packfile that cannot be opened is told once; its patterns are not blamed.
  r = qtool({"-extract_entries", "missing.qpp_pc", "*.txt", "-strict"}, folder.path());
  EXPECT_TRUE(contains(r.output, "unable to open packfile missing.qpp_pc!"));
  EXPECT_FALSE(contains(r.errors, "matches"));
  // Status 2, above the 1 that a pattern without a match gives.
  EXPECT_EQ(r.status, 2);
}
