// The run's settings: strict exit status, verbose, version, response files and the
// machine-readable listings.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool/list_format.h"

namespace {

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

// The tool with one environment variable ("NAME=value") set; it is inherited from the test.
run_result qtool_with(const std::string& variable, const std::vector<std::string>& arguments,
                      const std::string& folder) {
  // variable must contain an equals sign: QTOOL_STRICT=1 splits at index 12 into the name and 1.
  // Without one, the whole text would serve as both name and value.
  size_t equals = variable.find('=');
  std::string name = variable.substr(0, equals);
  const char* previous = getenv(name.c_str());
  // Copied, because setting the variable may invalidate the pointer getenv gave. A variable that
  // was unset is handed back as nullptr, not as an empty value, so that later runs in this process
  // start from the same environment.
  std::string saved = previous ? previous : "";
  set_environment(name.c_str(), variable.substr(equals + 1).c_str());
  run_result r = run_program(QTOOL_PATH, arguments, folder);
  set_environment(name.c_str(), previous ? saved.c_str() : nullptr);
  return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A folder holding a.txt, b.txt and the packfile good.qpp_pc of both, a damaged copy, and
// unsafe.qpp_pc whose entry "a/txt" would leave the working folder.
void make_packfiles(const temp_folder& folder) {
  write_file(folder.file("a.txt"), "alpha");
  write_file(folder.file("b.txt"), std::string(3000, 'b'));
  ASSERT_EQ(qtool({"-build_packfile", "good.qpp_pc", "a.txt", "b.txt"}, folder.path()).status, 0);
  std::string bytes = read_file(folder.file("good.qpp_pc"));
  // 3000 bytes end in the sector after the header, so the header is whole and what lies behind
  // that sector is cut off.
  write_file(folder.file("bad.qpp_pc"), bytes.substr(0, 3000));
  size_t name = bytes.find("a.txt");
  ASSERT_NE(name, std::string::npos);
  // One byte is swapped for another, turning a.txt into a/txt, so the sizes and offsets in the
  // file still hold.
  bytes[name + 1] = '/';
  write_file(folder.file("unsafe.qpp_pc"), bytes);
}

}  // namespace

TEST(run_options, strict_status_for_each_outcome_and_output_unchanged) {
  temp_folder folder;
  make_packfiles(folder);
  // The length is given because the text holds a NUL at index 9, where a plain literal would end.
  write_file(folder.file("binary.rsp"), std::string("-version\n\0\n", 11));
  // Status 0 means the work was done, 1 that an entry was skipped or a pattern matched nothing, 2
  // that something failed and 64 that no command was recognised: -verbose and -progress are
  // settings, so they do not count as one.
  struct {
    std::vector<std::string> arguments;
    int strict_status;
  } cases[] = {
      {{}, 64},
      {{"unknown", "-verbose", "-progress"}, 64},
      {{"-version"}, 0},
      {{"-working_dir", "made"}, 0},
      {{"-list_packfile", "good.qpp_pc"}, 0},
      {{"-list_packfile", "missing.qpp_pc", "-version"}, 2},
      {{"-list_packfile", "bad.qpp_pc"}, 2},
      {{"-list_packfile", "x.qpp_mac"}, 2},
      {{"@missing.rsp", "-version"}, 2},
      {{"@binary.rsp", "-version"}, 2},
      {{"-list_format", "xml", "-version"}, 2},
      {{"-build_packfile", "new.qpp_pc", "a.txt", "b.txt"}, 0},
      {{"-build_packfile", "new.qpp_pc", "none*.txt"}, 2},
      {{"-working_dir", "x", "-extract_packfile", "good.qpp_pc"}, 0},
      {{"-working_dir", "x", "-extract_packfile", "unsafe.qpp_pc"}, 1},
      {{"-extract_packfile", "missing.qpp_pc"}, 2},
      {{"-working_dir", "x", "-extract_entries", "good.qpp_pc", "z*"}, 1},
      {{"-verify_packfile", "good.qpp_pc"}, 0},
      {{"-verify_packfile", "bad.qpp_pc"}, 2},
      {{"-build_vehicle", "car", "car.ccar_pc"}, 2},
      // The worst outcome of the run counts.
      {{"-working_dir", "x", "-extract_packfile", "unsafe.qpp_pc", "-list_packfile", "missing.qpp_pc"}, 2},
  };
  for (const auto& c : cases) {
    // Without strict mode each of these outcomes exits with 0. The three runs of a case share the
    // folder, so the later ones meet the files that the first one wrote and must still come out
    // alike.
    run_result plain = qtool(c.arguments, folder.path());
    EXPECT_EQ(plain.status, 0) << c.arguments.size();
    std::vector<std::string> flagged = c.arguments;
    // In capitals and last on the line: the option is matched without regard to case, and the
    // setting covers commands given before it.
    flagged.push_back("-STRICT");
    run_result strict = qtool(flagged, folder.path());
    run_result environment = qtool_with("QTOOL_STRICT=1", c.arguments, folder.path());
    std::string what;
    for (const std::string& argument : c.arguments) what += argument + " ";
    EXPECT_EQ(strict.status, c.strict_status) << what;
    EXPECT_EQ(environment.status, c.strict_status) << what;
    EXPECT_EQ(strict.output, plain.output) << what;
    EXPECT_EQ(environment.output, plain.output) << what;
  }
  // Only "1" switches the variable on.
  EXPECT_EQ(qtool_with("QTOOL_STRICT=0", {}, folder.path()).status, 0);
}

// A command without its operands prints the usage text as it always did, and a bad count of
// threads is told; neither is a run that did its work.
TEST(run_options, missing_operands_and_bad_settings_fail_a_strict_run) {
  temp_folder folder;
  make_packfiles(folder);
  struct {
    std::vector<std::string> arguments;
    const char* variable;  // "NAME=value" set for the run, or ""
    bool usage;
  } cases[] = {
      {{"-extract_packfile"}, "", true},
      {{"-build_packfile"}, "", true},
      {{"-build_packfile", "p.qpp_pc", "-combine_asms"}, "", true},
      {{"-list_packfile"}, "", true},
      {{"-verify_packfile"}, "", true},
      {{"-extract_entries", "good.qpp_pc"}, "", true},
      {{"-build_vehicle"}, "", true},
      {{"-build_item"}, "", true},
      {{"-threads", "0", "-version"}, "", false},
      {{"-threads", "abc", "-version"}, "", false},
      {{"-version"}, "QTOOL_THREADS=-3", false},
  };
  for (const auto& c : cases) {
    std::string what = c.variable;
    for (const std::string& argument : c.arguments) what += " " + argument;
    // Here the flag goes first, so that the line still ends as the case gives it, with nothing
    // added behind a command that lacks its operands.
    std::vector<std::string> strict = {"-strict"};
    strict.insert(strict.end(), c.arguments.begin(), c.arguments.end());
    run_result plain = c.variable[0] ? qtool_with(c.variable, c.arguments, folder.path()) : qtool(c.arguments, folder.path());
    run_result r = c.variable[0] ? qtool_with(c.variable, strict, folder.path()) : qtool(strict, folder.path());
    EXPECT_EQ(plain.status, 0) << what;
    // Status 2 holds although -version in the same run does its work: a bad count of threads is
    // enough to fail the run.
    EXPECT_EQ(r.status, 2) << what << "\n" << r.errors;
    EXPECT_EQ(r.output, plain.output) << what;
    EXPECT_EQ(contains(r.output, "USAGE: "), c.usage) << what;
  }
}

TEST(run_options, strict_mode_answers_the_error_box_without_waiting) {
  if (on_windows()) GTEST_SKIP() << "the terminal is one that script(1) of the POSIX machine makes";
  temp_folder folder;
  make_packfiles(folder);
  // Under a pseudo-terminal whose input stays open and never answers: a prompt would wait
  // for ever, so the run only ends because strict mode answers No itself.
  std::string done = folder.file("done");
  // timeout ends a run that hangs for 60 seconds and then gives status 124, and -e makes script
  // pass on the tool's own status.
  std::string command = "cd '" + folder.path() + "' && timeout 60 script -q -e -c '" + QTOOL_PATH +
                        " -strict -list_packfile bad.qpp_pc' /dev/null > pty.txt 2>&1; echo $? > '" + done + "'";
  // The test holds the writing end of the pipe and sends nothing, so the input of script neither
  // brings an answer nor ends.
  FILE* input = popen(command.c_str(), "w");
  ASSERT_NE(input, nullptr);
  // Looks every tenth of a second, 600 times at most, which makes about 60 seconds.
  for (int i = 0; i < 600 && !file_exists(done); ++i) usleep(100000);
  // Recorded before pclose, which closes the input: a waiting prompt would then see its end, and
  // the run could finish for the wrong reason. pclose also waits for the shell, so the status file
  // is complete when it is read below.
  bool finished = file_exists(done);
  pclose(input);
  ASSERT_TRUE(finished);
  EXPECT_EQ(read_file(done), "2\n");
  std::string shown = read_file(folder.file("pty.txt"));
  EXPECT_TRUE(contains(shown, "Q_ERROR!")) << shown;
  EXPECT_FALSE(contains(shown, "[y]es")) << shown;
}

TEST(run_options, verbose_sends_the_library_warnings_to_standard_error) {
  temp_folder folder;
  // A lone "*" goes to the writer as a name, which finds no such file.
  std::vector<std::string> line = {"-build_packfile", "p.qpp_pc", "*"};
  run_result plain = qtool(line, folder.path());
  EXPECT_FALSE(contains(plain.errors, "UNABLE TO FIND FILE"));
  line.push_back("-verbose");
  run_result verbose = qtool(line, folder.path());
  // The same line once more with the variable in place of the option; both ways have to send the
  // warning to standard error and leave the output and status alone.
  run_result environment = qtool_with("QTOOL_VERBOSE=1", {"-build_packfile", "p.qpp_pc", "*"},
                                      folder.path());
  for (const run_result& r : {verbose, environment}) {
    EXPECT_TRUE(contains(r.errors, " *** UNABLE TO FIND FILE * ***")) << r.errors;
    EXPECT_EQ(r.output, plain.output);
    EXPECT_EQ(r.status, 0);
  }
}

TEST(run_options, version_is_one_line_and_a_recognised_command) {
  temp_folder folder;
  run_result r = qtool({"-VERSION"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(contains(r.output, "USAGE:"));
  size_t at = r.output.find("qtool ");
  ASSERT_NE(at, std::string::npos) << r.output;
  std::string line = r.output.substr(at);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Index 6 is the character after the word qtool and its space; the cast keeps high bytes from
  // reaching isdigit as negative values, for which it is undefined.
  EXPECT_TRUE(isdigit(static_cast<unsigned char>(line[6]))) << line;
}

TEST(run_options, response_files_stand_for_their_lines) {
  if (on_windows()) GTEST_SKIP() << "part of it runs through a POSIX shell";
  temp_folder folder;
  write_file(folder.file("a.txt"), "alpha");
  write_file(folder.file("b.txt"), "beta");
  write_file(folder.file("c.txt"), "gamma");
  // An empty entries list marks the case where a line beginning with @ stays a plain name; the
  // checks then look for its message instead of a packfile.
  struct {
    std::string contents;
    std::vector<std::string> entries;
  } cases[] = {
      {"-build_packfile\np.qpp_pc\na.txt\nb.txt\n", {"a.txt", "b.txt"}},
      {"-build_packfile\r\n\r\np.qpp_pc\r\n\n\na.txt\r\nc.txt", {"a.txt", "c.txt"}},  // CRs, blanks, no last newline
      {"-build_packfile\np.qpp_pc\n@inner.rsp\nb.txt\n", {}},  // "@inner.rsp" is a name, not read
  };
  write_file(folder.file("inner.rsp"), "a.txt\n");
  for (const auto& c : cases) {
    write_file(folder.file("list.rsp"), c.contents);
    // Removed so that a packfile of the previous case cannot pass for the result of this one.
    std::filesystem::remove(folder.file("p.qpp_pc"));
    run_result r = qtool({"@list.rsp"}, folder.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.output, "USAGE:"));
    if (c.entries.empty()) {
      EXPECT_TRUE(contains(r.output, "Unable to find file @inner.rsp!")) << r.output;
      EXPECT_FALSE(contains(r.errors, "response file inner.rsp")) << r.errors;
      continue;
    }
    EXPECT_EQ(packfile_entry_names(read_file(folder.file("p.qpp_pc"))), c.entries) << c.contents;
  }
  // An argument after the response file still runs; so does one before it.
  write_file(folder.file("list.rsp"), "a.txt\nb.txt");
  // The lines take the place of the argument, giving a.txt, b.txt, c.txt in that order. list.rsp
  // has no newline at its end, yet b.txt stays apart from c.txt.
  run_result r = qtool({"-build_packfile", "q.qpp_pc", "@list.rsp", "c.txt"}, folder.path());
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("q.qpp_pc"))),
            (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  // A pipe, as a shell's process substitution gives, claims no size: it is read to its end.
  std::string command = std::string(QTOOL_PATH) + " -build_packfile s.qpp_pc @<(printf 'c.txt\\na.txt\\n')";
  r = run_program("/bin/bash", {"-c", command}, folder.path());
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("s.qpp_pc"))), (std::vector<std::string>{"c.txt", "a.txt"}));
}

TEST(run_options, unreadable_response_files_are_named_and_the_run_goes_on) {
  temp_folder folder;
  write_file(folder.file("binary.rsp"), std::string("-version\0", 9));
  write_file(folder.file("huge.rsp"), "");
  // Grown to 65 MiB, one above the limit. The added bytes are all zero, so the expected message
  // also shows that the size is judged before the contents are searched for a NUL.
  std::filesystem::resize_file(folder.file("huge.rsp"), 65ull * 1024 * 1024);
  std::filesystem::create_directory(folder.file("folder.rsp"));
  struct {
    const char* argument;
    const char* told;
  } cases[] = {
      {"@missing.rsp", "cannot read response file missing.rsp: No such file or directory"},
      {"@folder.rsp", "cannot read response file folder.rsp: it is a folder\n"},
      {"@binary.rsp", "response file binary.rsp holds a NUL byte"},
      {"@huge.rsp", "response file huge.rsp is over the 64 MiB limit"},
      {"@", "cannot read response file :"},
  };
  for (const auto& c : cases) {
    run_result r = qtool({c.argument, "-version"}, folder.path());
    // The reason is the system's own text, which Windows words its own way.
    std::string told = c.told;
    // Cuts the text behind the colon and space, which leaves "cannot read response file
    // missing.rsp: " to be looked for.
    if (on_windows() && told.find(": No such") != std::string::npos) told.erase(told.find(": No such") + 2);
    EXPECT_TRUE(contains(r.errors, std::string("qtool: ") + told)) << r.errors;
    EXPECT_TRUE(contains(r.output, "qtool ")) << c.argument;
    EXPECT_EQ(r.status, 0);
  }
}

namespace {

// Names with the bytes that need escaping in one form or the other.
const std::vector<std::string> AWKWARD_NAMES = {"plain.txt", "quote\"d.txt", "comma,name.txt", "tab\tname.txt",
                                                "line\nbreak.txt", "ctl\x01.txt", "high\xe9\xff.txt"};

std::string hex_of(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string text;
  // Read as unsigned so that high bytes give valid indexes: 0xe9 splits into 14 and 9, hence e9.
  // With a signed char the shift would yield a negative index.
  for (unsigned char c : bytes) {
    text += DIGITS[c >> 4];
    text += DIGITS[c & 15];
  }
  return text;
}

// The listing read back by Python's own parser: the entry names' bytes, one hex line each.
std::string parsed_names(const temp_folder& folder, const std::string& file, const char* format) {
  // Latin-1 maps the code points 0 to 255 onto the same byte values, so encoding a name gives its
  // original bytes back. JSON is read as ASCII with one object on each line, so an unescaped high
  // byte fails; for CSV, newline='' keeps line breaks inside quoted fields, and the first row must
  // be the header.
  std::string script = std::string(format) == "json"
                           ? "import json,sys\n"
                             "for line in open(sys.argv[1], encoding='ascii'):\n"
                             "  for e in json.loads(line)['entries']: print(e['name'].encode('latin-1').hex())\n"
                           : "import csv,sys\n"
                             "rows = list(csv.reader(open(sys.argv[1], newline='', encoding='latin-1'), strict=True))\n"
                             "assert rows[0] == ['packfile','name','size','stored_size','position'], rows[0]\n"
                             "for row in rows[1:]: print(row[1].encode('latin-1').hex())\n";
  run_result r = run_program("/usr/bin/python3", {"-c", script, file}, folder.path());
  EXPECT_EQ(r.status, 0) << r.errors;
  return r.output;
}

}  // namespace

TEST(run_options, machine_listings_parse_back_and_own_standard_output) {
  if (on_windows()) GTEST_SKIP() << "the listings are parsed back by python3 of the POSIX machine";
  temp_folder folder;
  std::vector<std::string> line = {"-build_packfile", "p.qpp_pc"};
  for (const std::string& name : AWKWARD_NAMES) {
    write_file(folder.file(name), name);
    line.push_back(name);
  }
  ASSERT_EQ(qtool(line, folder.path()).status, 0);
  std::string expected;
  for (const std::string& name : AWKWARD_NAMES) expected += hex_of(name) + "\n";
  for (const char* format : {"json", "csv"}) {
    // Two listings in one run, and a failing one between them whose line must not land in
    // the listing.
    run_result r = qtool({"-list_format", format, "-list_packfile", "p.qpp_pc", "-list_packfile", "none.qpp_pc",
                          "-version", "-list_packfile", "p.qpp_pc"},
                         folder.path());
    // The missing packfile fails its command, but the run is not strict, so the status stays 0.
    EXPECT_EQ(r.status, 0);
    write_file(folder.file("listing"), r.output);
    // Both listings, one after the other. For CSV this also requires a single header: a second one
    // would come out as a row of its own.
    EXPECT_EQ(parsed_names(folder, folder.file("listing"), format), expected + expected) << format;
    EXPECT_TRUE(contains(r.errors, "unable to open packfile none.qpp_pc!")) << format;
    // With a machine format chosen, messages that have nothing to do with the listing go to
    // standard error too.
    EXPECT_TRUE(contains(r.errors, "qdir_restore:")) << format;
    EXPECT_TRUE(contains(r.errors, "qtool 1.")) << format;
  }
  // The text form stays the default, and a later -list_format text switches back.
  run_result text = qtool({"-list_packfile", "p.qpp_pc"}, folder.path());
  run_result back = qtool({"-list_format", "csv", "-list_format", "text", "-list_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(text.output, "Packfile p.qpp_pc: version 6, pc, 7 entries, plain"));
  EXPECT_TRUE(contains(back.output, "Packfile p.qpp_pc: version 6, pc, 7 entries, plain"));
}

TEST(run_options, json_and_csv_escaping) {
  // JSON writes control characters below 0x20 and bytes from 0x80 up as escapes, while 0x7f passes
  // as it is. CSV leaves the bytes alone and puts a field in quotes for a comma, quote, CR or LF,
  // doubling the quotes inside: q"q becomes "q""q".
  struct {
    const char* name;
    const char* json;
    const char* csv;
  } cases[] = {
      {"plain", "\"plain\"", "plain"},
      {"back\\slash", "\"back\\\\slash\"", "back\\slash"},
      {"q\"q", "\"q\\\"q\"", "\"q\"\"q\""},
      {"a,b", "\"a,b\"", "\"a,b\""},
      {"cr\rlf\n", "\"cr\\rlf\\n\"", "\"cr\rlf\n\""},
      {"\x1f\x7f\x80\xff", "\"\\u001f\x7f\\u0080\\u00ff\"", "\x1f\x7f\x80\xff"},
      {"", "\"\"", ""},
  };
  for (const auto& c : cases) {
    stream_capture capture;
    FILE* out = capture.stream();
    write_json_string(out, c.name);
    fputc('|', out);
    write_csv_field(out, c.name);
    EXPECT_EQ(capture.text(), std::string(c.json) + "|" + c.csv) << c.name;
  }
}

TEST(run_options, a_listing_cut_short_by_a_full_disk_fails_the_run) {
  if (on_windows()) GTEST_SKIP() << "the full disk is a file-size limit set by a POSIX shell";
  temp_folder folder;
  std::vector<std::string> line = {"-build_packfile", "p.qpp_pc"};
  // The names alone take 28 to 30 bytes each, 8890 together, which is more than the 8 KiB that the
  // limit below allows.
  for (int i = 0; i < 300; ++i) {
    std::string name = "entry_with_a_long_name_" + std::to_string(i) + ".bin";
    write_file(folder.file(name), "x");
    line.push_back(name);
  }
  ASSERT_EQ(qtool(line, folder.path()).status, 0);
  // A file-size limit with its signal ignored stands in for a full disk.
  for (const char* form : {"json", "text"}) {
    for (const char* strict : {"", "-strict"}) {
      // An ignored signal stays ignored across exec, so a write beyond the limit returns an error
      // to the tool instead of killing it. An empty strict leaves only a blank, which the shell
      // drops.
      std::string command = std::string("trap '' XFSZ; ulimit -f 8; exec ") + QTOOL_PATH + " " + strict +
                            " -list_format " + form + " -list_packfile p.qpp_pc > listing";
      run_result r = run_program("/bin/bash", {"-c", command}, folder.path());
      EXPECT_TRUE(contains(r.errors, "could not be written whole: File too large")) << form << strict << r.errors;
      EXPECT_EQ(r.status, strict[0] ? 2 : 0) << form << strict;
    }
  }
}

TEST(run_options, an_entry_without_a_name_lists_as_null) {
  if (on_windows()) GTEST_SKIP() << "the listing is parsed back by python3 of the POSIX machine";
  temp_folder folder;
  write_file(folder.file("a.txt"), "alpha");
  write_file(folder.file("b.txt"), "beta");
  ASSERT_EQ(qtool({"-build_packfile", "p.qpp_pc", "a.txt", "b.txt"}, folder.path()).status, 0);
  std::string bytes = read_file(folder.file("p.qpp_pc"));
  // Four bytes replace four at the start of the directory, so nothing else in the file moves.
  bytes.replace(2048, 4, "\xff\xff\xff\xff");  // the first entry's name offset: none
  write_file(folder.file("p.qpp_pc"), bytes);
  run_result r = qtool({"-list_format", "json", "-list_packfile", "p.qpp_pc"}, folder.path());
  write_file(folder.file("listing"), r.output);
  // json.load accepts a single value, so the listing of the one packfile must be all of standard
  // output; None is how Python shows null.
  run_result parsed = run_program("/usr/bin/python3",
                                  {"-c", "import json,sys; print([e['name'] for e in json.load(open(sys.argv[1]))['entries']])",
                                   folder.file("listing")},
                                  folder.path());
  EXPECT_EQ(parsed.output, "[None, 'b.txt']\n") << r.output << parsed.errors;
}
