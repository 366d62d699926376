#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool/driver.h"
#include "tool/packfile_platform_internal.h"
#include "tool/run_outcome_internal.h"
#include "tool/tool_settings.h"

namespace {

const std::string USAGE_TAIL =
    "\n           <-build_vehicle [filename, ...]>\n"
    "           <-build_character [filename, ...]>\n"
    "           <-build_item [filename, ...]>\n"
    "           <-build_packfile [packfile filename] <-combine_asms asm_filename> [filename, ...]>\n"
    "           <-extract_packfile filename>\n";

// The usage names the program by the path it was started with, so the expected text is put
// together from the same QTOOL_PATH that qtool() runs.
std::string usage() { return std::string("USAGE: ") + QTOOL_PATH + USAGE_TAIL; }

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

// What the tool prints on every start-up, before any command's own lines.
std::string startup_lines(const run_result& r) {
  // Without a usage text the whole output is returned, so a caller searching it then covers the
  // commands' lines as well.
  size_t usage_at = r.output.find("USAGE: ");
  return usage_at == std::string::npos ? r.output : r.output.substr(0, usage_at);
}

}  // namespace

TEST(driver, usage_when_nothing_is_recognised) {
  temp_folder folder;
  // The last case is an option cut one letter short: a prefix is not accepted as an abbreviation.
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{}, {"hello", "-unknown", "x"}, {"-working_di"}}) {
    run_result r = qtool(arguments, folder.path());
    EXPECT_EQ(r.status, 0);
    // Guards the subtraction below: the sizes are unsigned, so a shorter output would wrap round
    // to a huge offset. Only the end is compared because start-up lines come before the usage.
    ASSERT_GE(r.output.size(), usage().size());
    EXPECT_EQ(r.output.substr(r.output.size() - usage().size()), usage());
  }
}

TEST(driver, working_dir_in_any_case_creates_the_folder) {
  temp_folder folder;
  run_result r = qtool({"-WORKING_DIR", "out_dir"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("USAGE:"), std::string::npos);
  EXPECT_TRUE(file_exists(folder.file("out_dir")));
  // An existing folder is fine, and so is one that cannot be made.
  write_file(folder.file("plain_file"), "");
  // plain_file is a file, so plain_file/sub cannot be made. The option still counts as recognised,
  // with status 0 and no usage.
  r = qtool({"-working_dir", "out_dir", "-Working_Dir", "plain_file/sub"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("USAGE:"), std::string::npos);
}

TEST(driver, working_dir_as_last_argument_keeps_the_current_folder) {
  temp_folder folder;
  // A missing folder name is not treated like the missing operands of a build command: no usage is
  // printed.
  run_result r = qtool({"-working_dir"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("USAGE:"), std::string::npos);
}

// Run in the test's own process so that no case can ever write at the root of the volume:
// only the folder the names are composed under is looked at.
TEST(driver, empty_working_dir_keeps_the_current_folder_and_fails) {
  // Run once with the empty name alone and once after a valid -working_dir, to show that an
  // earlier folder does not change the result.
  for (const char* earlier : {"", "made"}) {
    temp_folder folder;
    std::string made = folder.file("made");
    std::string empty;
    std::vector<char*> argv = {const_cast<char*>("qtool")};
    if (earlier[0]) {
      argv.push_back(const_cast<char*>("-working_dir"));
      argv.push_back(&made[0]);
    }
    argv.push_back(const_cast<char*>("-working_dir"));
    // An empty std::string still has a terminating null at index 0, so this is a valid empty C
    // string. The strings are declared before argv and outlive its use.
    argv.push_back(&empty[0]);
    // The outcome is global, so it is cleared first; the level read below then comes from this
    // scan alone.
    run_outcome_reset();
    EXPECT_TRUE(driver_scan_arguments(static_cast<int>(argv.size()), argv.data()));
    // Even after "made" the result is ".": an empty name goes back to the current folder, not to
    // the one set before.
    EXPECT_STREQ(tool_settings.working_dir, ".") << earlier;
    EXPECT_EQ(run_outcome_level_now(), RUN_OUTCOME_FAILED) << earlier;
    char path[256];
    ASSERT_TRUE(extraction_path("probe.txt", path, sizeof path));
    // The folder and the name are joined with a backslash on every platform. An empty folder would
    // give "\probe.txt", which on Windows lies at the root of the current drive.
    EXPECT_STREQ(path, ".\\probe.txt") << earlier;
    // working_dir is a plain pointer that outlives this test, so it is set to a literal before the
    // strings of this round are destroyed.
    tool_settings.working_dir = ".";
    run_outcome_reset();
  }
}

TEST(driver, commands_consume_their_operands) {
  temp_folder folder;
  // Every command is followed by an option the scan must still reach: "-working_dir made".
  struct {
    std::vector<std::string> arguments;
  } cases[] = {
      {{"-build_packfile", "p.qpp_pc", "a", "b", "-working_dir", "made"}},
      {{"-BUILD_PACKFILE", "p.qpp_pc", "-combine_asms", "g.asm_pc", "x.asm_pc", "-working_dir", "made"}},
      {{"-extract_packfile", "p.qpp_pc", "-working_dir", "made"}},
      {{"-build_vehicle", "car", "car.ccar_pc", "-working_dir", "made"}},
      {{"-build_character", "hero", "-working_dir", "made"}},
      {{"-build_item", "gun", "g.rig_pc", "-working_dir", "made"}},
      {{"-build_preload_item", "pre", "-working_dir", "made"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so that "made" cannot be left over from the one before. It holds
    // none of the named inputs, so the marker must be reached even when a command has nothing to
    // work on.
    temp_folder run;
    run_result r = qtool(c.arguments, run.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(file_exists(run.file("made"))) << c.arguments[0];
    EXPECT_EQ(r.output.find("USAGE:"), std::string::npos) << c.arguments[0];
  }
}

TEST(driver, a_command_without_its_operands_prints_the_usage) {
  for (const char* option : {"-build_packfile", "-extract_packfile", "-build_item"}) {
    temp_folder run;
    run_result r = qtool({option}, run.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.output.find(usage()), std::string::npos) << option;
  }
  temp_folder run;
  // The packfile name is there, but -combine_asms lacks its own operand, and that too makes the
  // command incomplete.
  run_result r = qtool({"-build_packfile", "p.qpp_pc", "-combine_asms"}, run.path());
  EXPECT_NE(r.output.find(usage()), std::string::npos);
}

TEST(driver, arguments_of_any_length_or_content) {
  temp_folder folder;
  // A Windows command line holds at most 32 767 characters.
  std::string huge(on_windows() ? 8000 : 100000, 'a');
  // On Windows this stays under the limit: three times 8000 characters and the 5000 dashes make
  // about 29 000. "%s%n%x" would do harm if an argument were ever used as a format string.
  std::vector<std::string> arguments = {huge, "-", "", "%s%n%x", std::string(5000, '-'),
                                        "-build_packfile", huge + ".qpp_pc", huge};
  run_result r = qtool(arguments, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(startup_lines(r).find("Assertion"), std::string::npos);
}

namespace {

// A folder for one command line: two loose files, the packfile p.qpp_pc of both, a file
// really named "@x.txt", a response file with a byte-order mark, a whole vehicle (car) and
// one whose pair half is missing (van).
void make_line_fixture(const temp_folder& folder) {
  write_file(folder.file("a.txt"), "alpha");
  write_file(folder.file("b.txt"), "beta");
  write_file(folder.file("@x.txt"), "literal");
  write_file(folder.file("bom.rsp"), "\xEF\xBB\xBF-build_packfile\r\nq.qpp_pc\r\nb.txt\r\n");
  write_file(folder.file("car.ccar_pc"), std::string(100, 'c'));
  write_file(folder.file("car.gcar_pc"), std::string(300, 'g'));
  write_file(folder.file("van.ccar_pc"), std::string(100, 'v'));
  write_file(folder.file(std::string(57, 'g') + ".rig_pc"), "rig");
  ASSERT_EQ(qtool({"-build_packfile", "p.qpp_pc", "a.txt", "b.txt"}, folder.path()).status, 0);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

// Every argument is accounted for and every failure told: settings hold wherever they stand,
// what no command used is named, and what a command could not do is never a silent success.
// Each line runs as given and with -strict; standard output is the same in both.
TEST(driver, every_argument_accounted_for_and_every_failure_told) {
  const std::string long_name = std::string(300, 'n') + ".txt";
  const std::string rig = std::string(57, 'g') + ".rig_pc";
  const std::vector<std::string> both = {"a.txt", "b.txt"};
  struct {
    std::vector<std::string> arguments;
    std::string output;  // a fragment of standard output, or ""
    std::string errors;  // a fragment of standard error, or ""
    int strict_status;
    std::string packfile;  // whose entries are checked, or ""
    std::vector<std::string> entries;
    std::string absent;  // a file the run must not leave, or ""
  } cases[] = {
      // Settings inside a file list do not end it.
      {{"-build_packfile", "p.qpp_pc", "-verbose", "a.txt", "b.txt"}, "", "qtool: packed 2 files", 0, "p.qpp_pc", both, ""},
      {{"-build_packfile", "p.qpp_pc", "-threads", "4", "a.txt", "-progress", "b.txt"}, "", "", 0, "p.qpp_pc", both, ""},
      {{"-build_packfile", "p.qpp_pc", "a.txt", "-list_format", "csv", "b.txt"}, "", "", 0, "p.qpp_pc", both, ""},
      {{"-build_vehicle", "car", "-threads", "4", "car.ccar_pc", "-verbose"}, "", "built asset car: 2 files", 0, "car.str2_pc",
       {"car.ccar_pc", "car.gcar_pc"}, ""},
      // A list that ends up empty gets what it always got, but never silently.
      {{"-build_packfile", "p.qpp_pc", "-verbose"}, "", "qtool: p.qpp_pc: no file was given: the packfile is written empty\n", 2,
       "p.qpp_pc", {}, ""},
      {{"-build_item", "hat", "-progress"}, "", "qtool: hat: no file was given: the asset's container is written empty\n", 2, "",
       {}, ""},
      // What no command used is named.
      {{"-verify_packfile", "p.qpp_pc", "-extract_packfle", "p.qpp_pc"}, "2 entries verified, 0 problems",
       "qtool: ignored argument -extract_packfle\nqtool: ignored argument p.qpp_pc\n", 2, "", {}, ""},
      {{"-version", "stray"}, "qtool ", "qtool: ignored argument stray\n", 2, "", {}, ""},
      // Asset inputs: a missing pair half and a name the asm file cannot hold.
      {{"-build_vehicle", "van", "van.ccar_pc"}, "", "qtool: van.gcar_pc: input of asset van is missing", 2, "", {}, "van.asm_pc"},
      {{"-build_character", "guy", rig}, "", "qtool: " + rig + ": name " + rig + " is longer than 63 characters\n", 2, "", {},
       "guy.asm_pc"},
      // An argument longer than the search takes is told as too long; the old packfile stays.
      {{"-build_packfile", "p.qpp_pc", "a.txt", long_name}, "Unable to find file " + long_name + "!\n",
       ": too long: 304 characters where at most 255 are taken\n", 2, "p.qpp_pc", both, ""},
      // Response files: one that cannot be read is the argument it is; a byte-order mark is skipped.
      {{"-build_packfile", "q.qpp_pc", "@x.txt", "a.txt"}, "", "", 0, "q.qpp_pc", {"@x.txt", "a.txt"}, ""},
      {{"@bom.rsp"}, "", "", 0, "q.qpp_pc", {"b.txt"}, ""},
      // Summaries say what happened, also after an earlier failure of the run.
      {{"-verbose", "-extract_packfile", "none.qpp_pc"}, "", "qtool: none.qpp_pc not extracted (", 2, "", {}, ""},
      {{"-verbose", "-list_packfile", "none.qpp_pc", "-build_packfile", "z.qpp_pc", "none.txt"}, "",
       "qtool: z.qpp_pc not written (", 2, "", {}, "z.qpp_pc"},
      {{"-verbose", "-extract_packfile", "none.qpp_pc", "-build_vehicle", "van", "van.ccar_pc"}, "",
       "qtool: asset van not written (", 2, "", {}, "van.asm_pc"},
      {{"-working_dir", "a.txt", "-version"}, "qtool ", "qtool: a.txt: the working folder cannot be created: ", 2, "", {}, ""},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const std::string& argument : c.arguments) what += argument.substr(0, 40) + " ";
    std::string plain_output;
    for (bool strict : {false, true}) {
      SCOPED_TRACE(what + (strict ? "(strict)" : ""));
      temp_folder folder;
      make_line_fixture(folder);
      std::vector<std::string> arguments = c.arguments;
      if (strict) arguments.insert(arguments.begin(), "-strict");
      run_result r = qtool(arguments, folder.path());
      EXPECT_EQ(r.status, strict ? c.strict_status : 0);
      EXPECT_TRUE(contains(r.output, c.output)) << r.output;
      EXPECT_TRUE(contains(r.errors, c.errors)) << r.errors;
      EXPECT_EQ(contains(r.errors, "ignored argument"), contains(c.errors, "ignored argument")) << r.errors;
      EXPECT_EQ(contains(r.output, "USAGE:"), false);
      if (!c.packfile.empty()) {
        EXPECT_EQ(packfile_entry_names(read_file(folder.file(c.packfile))), c.entries);
      }
      if (!c.absent.empty()) {
        EXPECT_FALSE(file_exists(folder.file(c.absent)));
      }
      if (strict) {
        EXPECT_EQ(r.output, plain_output);
      }
      plain_output = r.output;
    }
  }
}
