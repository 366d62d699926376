#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class build_packfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Longer than one 2048-byte block, so the size check in the first test sees an entry that
    // needs two. It is also written before a.tga, so finding a.tga first in a packfile does not
    // come from the order of creation.
    write_file(folder.file("b.tga"), std::string(3000, 'b'));
    write_file(folder.file("a.tga"), "aaaa");
    write_file(folder.file("notes.txt"), "notes");
  }
  temp_folder folder;
};

}  // namespace

TEST_F(build_packfile, patterns_in_search_order_and_directories_skipped) {
  // The folder's name matches *.tga, so it would show up among the entries if the search did not
  // pass over folders.
  ASSERT_TRUE(std::filesystem::create_directory(folder.file("dir.tga")));
  run_result r = qtool({"-build_packfile", "out.qpp_pc", "*.tga", "notes.txt"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.output, "WRITING PACKFILE HEADER...\n\nWRITING PACKFILE DIRECTORY BLOCK...\n\n"));
  std::string bytes = read_file(folder.file("out.qpp_pc"));
  EXPECT_EQ(packfile_entry_names(bytes), (std::vector<std::string>{"a.tga", "b.tga", "notes.txt"}));
  // Three blocks of 2048 bytes, 6144 in all, come before the data. Then a.tga's 4 bytes fill one
  // block and b.tga's 3000 fill two, another 6144. The last entry is not padded, so notes.txt adds
  // just its 5 bytes.
  EXPECT_EQ(bytes.size(), 6144u + 6144u + 5u);
  EXPECT_EQ(bytes.substr(3 * 2048, 4), "aaaa");
}

TEST_F(build_packfile, failures_keep_an_empty_packfile_and_the_scan_goes_on) {
  // The message tells which stage failed. A.TGA is found, as the search ignores case, and it is
  // the add that refuses a second entry of the same name; the two middle cases fail in the search
  // itself.
  struct {
    std::vector<std::string> files;
    std::string message;
  } cases[] = {
      {{"a.tga", "A.TGA"}, "Unable to add files to packfile out.qpp_pc!\n"},
      {{"missing.tga"}, "Unable to find file missing.tga!\n"},  // plain names are searched too
      {{"*.none"}, "Unable to find file *.none!\n"},
      {{"*"}, "Unable to add files to packfile out.qpp_pc!\n"},  // not searched: a file named "*"
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = {"-build_packfile", "out.qpp_pc"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());
    // The folder "after" is made only if the scan gets past the failed build to this option, so
    // its existence is the proof that the scan went on.
    arguments.insert(arguments.end(), {"-working_dir", "after"});
    run_result r = qtool(arguments, folder.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.output, c.message)) << r.output;
    EXPECT_EQ(read_file(folder.file("out.qpp_pc")), "") << c.files[0];
    EXPECT_TRUE(file_exists(folder.file("after")));
    // Both outputs go before the next case, or its checks could be met by what this one left
    // behind.
    std::filesystem::remove_all(folder.file("after"));
    std::filesystem::remove(folder.file("out.qpp_pc"));
  }
}

// The file the search found is packed, under its bare name; a different file of that name in
// the current folder is not taken instead.
// A name the search finds is handed on whatever it holds: one with '\\' cannot be opened on
// this platform, and the add fails as it always did, with its reason. A folder named outright
// is no file to pack: it is told and skipped, the rest packed.
TEST_F(build_packfile, names_the_search_finds_and_folders_named_outright) {
  if (on_windows()) GTEST_SKIP() << "'\\' cannot stand in a name on Windows";
  write_file(folder.file("a\\b.txt"), "x");
  run_result r = qtool({"-strict", "-build_packfile", "out.qpp_pc", "*.txt"}, folder.path());
  EXPECT_TRUE(contains(r.output, "Unable to add files to packfile out.qpp_pc!\n")) << r.output;
  // Told as the platform spells the name it tried.
  EXPECT_TRUE(contains(r.errors, "qtool: a/b.txt: ")) << r.errors;
  // With -strict the exit status carries the outcome: 2 for the failed add here, 1 below for a
  // file that was merely skipped. Without the option the failing builds of the test above exit
  // with 0.
  EXPECT_EQ(r.status, 2);
  ASSERT_TRUE(std::filesystem::create_directory(folder.file("sub.tga")));
  // The same build without -strict gives the output to compare with: the option may change the
  // status and what goes to the error stream, but not the normal output.
  run_result plain = qtool({"-build_packfile", "out.qpp_pc", "a.tga", "sub.tga"}, folder.path());
  r = qtool({"-strict", "-build_packfile", "out.qpp_pc", "a.tga", "sub.tga"}, folder.path());
  EXPECT_EQ(r.output, plain.output);
  EXPECT_TRUE(contains(r.errors, "qtool: skipped sub.tga: it is a folder, not a file\n")) << r.errors;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("out.qpp_pc"))), (std::vector<std::string>{"a.tga"}));
}

TEST_F(build_packfile, a_path_with_folders_packs_the_file_the_search_found) {
  std::filesystem::create_directory(folder.file("sub"));
  write_file(folder.file("sub/only_here.txt"), "x");
  for (const char* pattern : {"sub/only_here.txt", "sub/*.txt", "sub\\only_*.txt"}) {
    SCOPED_TRACE(pattern);
    for (bool stale_copy : {false, true}) {
      // The copy in the current folder has the same bare name but ends in 'p', so the last byte of
      // the packfile tells which of the two files was packed.
      if (stale_copy) write_file(folder.file("only_here.txt"), "top");
      run_result r = qtool({"-build_packfile", "out.qpp_pc", pattern}, folder.path());
      EXPECT_FALSE(contains(r.output, "Unable to add files"));
      std::string bytes = read_file(folder.file("out.qpp_pc"));
      EXPECT_EQ(packfile_entry_names(bytes), std::vector<std::string>{"only_here.txt"});
      // The only entry is also the last one and so has no padding after it: the final byte of the
      // packfile is the final byte of the source.
      EXPECT_EQ(bytes.substr(bytes.size() - 1), "x");
    }
  }
}

TEST_F(build_packfile, output_that_cannot_be_created) {
  run_result r = qtool({"-build_packfile", "no/such/out.qpp_pc", "a.tga"}, folder.path());
  EXPECT_TRUE(contains(r.output, "Unable to write packfile no/such/out.qpp_pc!\n"));
  // The command had all its operands and failed while working, which is no reason to print the
  // usage.
  EXPECT_FALSE(contains(r.output, "USAGE:"));
}

TEST_F(build_packfile, two_builds_on_one_line_and_identical_output) {
  // The second -build_packfile ends the operand list of the first, so one.qpp_pc must hold a.tga
  // alone.
  run_result r = qtool({"-build_packfile", "one.qpp_pc", "a.tga", "-build_packfile", "two.qpp_pc",
                        "a.tga", "b.tga"},
                       folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("one.qpp_pc"))), std::vector<std::string>{"a.tga"});
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("two.qpp_pc"))),
            (std::vector<std::string>{"a.tga", "b.tga"}));
  std::string first = read_file(folder.file("two.qpp_pc"));
  // Built again by a new process, over the existing file and with no other build before it, the
  // packfile must have the same bytes. Nothing from an earlier build may leak into it.
  qtool({"-build_packfile", "two.qpp_pc", "a.tga", "b.tga"}, folder.path());
  EXPECT_EQ(read_file(folder.file("two.qpp_pc")), first);
}

TEST_F(build_packfile, a_pattern_that_matches_nothing_leaves_the_next_build_free) {
  run_result r = qtool({"-build_packfile", "one.qpp_pc", "*.none", "-build_packfile", "two.qpp_pc", "a.tga"},
                       folder.path());
  EXPECT_TRUE(contains(r.output, "Unable to find file *.none!\n"));
  // A first build that was left open after its failed search would show up here, as the second one
  // being unable to start.
  EXPECT_FALSE(contains(r.output, "Unable to write packfile two.qpp_pc!\n")) << r.output;
  EXPECT_EQ(read_file(folder.file("one.qpp_pc")), "");
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("two.qpp_pc"))), std::vector<std::string>{"a.tga"});
}

// Each line in both modes: the same standard output, the strict status, a line on standard
// error, and the entries of the packfile written (none: no packfile).
TEST_F(build_packfile, own_output_folder_patterns_shared_names_and_temporaries) {
  for (const char* sub : {"d", "d/d1", "d/d2", "d1", "d2"}) std::filesystem::create_directories(folder.file(sub));
  write_file(folder.file("d1/x.txt"), "one");
  write_file(folder.file("d2/X.TXT"), "two");
  write_file(folder.file(".qtool-1-0.tmp"), "a user's file, or another run's");
  write_file(folder.file("z.tmp"), "z");
  struct {
    std::vector<std::string> files;
    std::string output, error;
    int strict;
    std::vector<std::string> entries;
  } cases[] = {
      // The packfile's own name, whether or not a file stands there yet, in any letters.
      {{"a.tga", "o.qpp_pc"}, "", "qtool: skipped o.qpp_pc: it is the packfile this command writes\n", 1, {"a.tga"}},
      // (told as given on a first run, as the search found it after)
      {{"a.tga", "O.QPP_PC"}, "", ": it is the packfile this command writes\n", 1, {"a.tga"}},
      {{"a.tga", "./o.qpp_pc"}, "", "qtool: skipped ./o.qpp_pc: it is the packfile this command writes\n", 1, {"a.tga"}},
      // A pattern whose every match is a folder matches no file.
      {{"a.tga", "d/*"}, "Unable to find file d/*!\n", "", 2, {}},
      // Stored names equal without regard to case, by patterns and named outright.
      {{"d1/*.txt", "d2/*.txt"}, "Unable to add files to packfile o.qpp_pc!\n",
       "qtool: d2/X.TXT: its name is stored already for d1/x.txt\n", 2, {}},
      {{"d1/x.txt", "d2/X.TXT"}, "Unable to add files to packfile o.qpp_pc!\n",
       "qtool: d2/X.TXT: its name is stored already for d1/x.txt\n", 2, {}},
      // A temporary name of another run: packed when named outright, told when a pattern meets it.
      {{".qtool-1-0.tmp"}, "", "", 0, {".qtool-1-0.tmp"}},
      {{"*.tmp"}, "", "qtool: skipped .qtool-1-0.tmp: it is a temporary file of another run\n", 1, {"z.tmp"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.files.back());
    std::vector<std::string> arguments = {"-build_packfile", "o.qpp_pc"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());
    for (bool first_run : {true, false}) {
      if (first_run) std::filesystem::remove(folder.file("o.qpp_pc"));
      run_result plain = qtool(arguments, folder.path());
      std::vector<std::string> strict_arguments = arguments;
      strict_arguments.insert(strict_arguments.begin(), "-strict");
      run_result strict = qtool(strict_arguments, folder.path());
      EXPECT_EQ(plain.status, 0);
      EXPECT_EQ(strict.status, c.strict) << strict.errors;
      EXPECT_EQ(strict.output, plain.output);
      EXPECT_TRUE(contains(plain.output, c.output)) << plain.output;
      EXPECT_FALSE(contains(plain.output, "Unable") && c.output.empty()) << plain.output;
      EXPECT_TRUE(contains(strict.errors, c.error)) << strict.errors;
      if (c.error.empty()) {
        EXPECT_EQ(strict.errors, "");
      }
      bool written = file_exists(folder.file("o.qpp_pc"));
      EXPECT_EQ(written, !c.entries.empty());
      if (written) {
        EXPECT_EQ(packfile_entry_names(read_file(folder.file("o.qpp_pc"))), c.entries);
      }
    }
  }
}
