#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/base/platform.h"
#include "qlib/os/os_file.h"
#include "support/test_support.h"

namespace {

run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The i * 31 term repeats after 256 bytes; i >> 7 shifts it by one every 128, so neighbouring
// blocks differ and bytes taken from the wrong place show. The seed moves the start: index 0 is 17
// for seed 1 and 34 for seed 2.
std::string pattern_bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 7)) & 0xFF);
  return s;
}

struct sample {
  std::string name, bytes;
};

// The sizes cover an empty entry, tiny ones of 5 and 13 bytes and two above 64 KiB. 300001 is odd,
// so the entry behind it needs padding under alignment 16 and none under alignment 1.
std::vector<sample> samples() {
  return {{"first.bin", pattern_bytes(70000, 1)},
          {"empty.bin", ""},
          {"odd.txt", pattern_bytes(13, 2)},
          {"large.dat", pattern_bytes(300001, 3)},
          {"last.bin", pattern_bytes(5, 4)}};
}

// A packfile of the samples in the writer's layout, in the test's own process.
void write_packfile(const std::string& folder, const std::string& name, bool condensed,
                    uint32_t type, uint32_t alignment, int32_t platform = PLATFORM_PC) {
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  ASSERT_TRUE(layer_ready);
  std::vector<std::string> paths;
  for (const sample& s : samples()) {
    write_file(folder + "/src_" + s.name, s.bytes);
  }
  // Entries are named after the file-name part, so the sources live in their own folder.
  std::string sources = folder + "/sources";
  std::filesystem::create_directories(sources);
  for (const sample& s : samples()) write_file(sources + "/" + s.name, s.bytes);
  packfile_build_options options = packfile_build_options_for(platform);
  options.compression_type = type;
  options.condensed = condensed;
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start((folder + "/" + name).c_str(), options));
  for (const sample& s : samples()) {
    ASSERT_TRUE(packfile_build_add_file((sources + "/" + s.name).c_str(), alignment));
  }
  ASSERT_TRUE(packfile_build_finish(true));
}

void expect_extracted(const std::string& folder) {
  for (const sample& s : samples()) {
    ASSERT_TRUE(file_exists(folder + "/" + s.name)) << s.name;
    EXPECT_EQ(read_file(folder + "/" + s.name), s.bytes) << s.name;
  }
}

std::string folded(std::string name) {
  for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return name;
}

// A hand-laid plain packfile whose entries carry the given names; below a sector's alignment
// the entries carry their own.
std::string hand_made(const std::vector<std::string>& names, const std::string& bytes_each,
                      uint32_t alignment = PACKFILE_SECTOR) {
  const uint64_t step = packfile_align_up(bytes_each.size(), alignment);
  q_packfile header = {};
  header.signature = PACKFILE_SIGNATURE;
  header.version = 6;
  header.flags = alignment < PACKFILE_SECTOR ? PF_ALIGNED_ENTRIES : 0;
  header.num_files = static_cast<uint32_t>(names.size());
  header.dir_size = 24 * header.num_files;
  std::string block;
  // Offsets are kept rather than pointers, since block may move its storage while it grows;
  // pointers into it are taken only once it is complete.
  std::vector<uint32_t> name_at;
  for (const std::string& n : names) {
    name_at.push_back(static_cast<uint32_t>(block.size()));
    block += n + '\0';
  }
  header.filename_size = static_cast<uint32_t>(block.size());
  header.compressed_data_size = PACKFILE_NOT_COMPRESSED;
  uint64_t start = packfile_data_start(header.dir_size, header.filename_size);
  // The last entry has no padding behind it: three entries of 3000 bytes at alignment 16 take 2 *
  // 3008 + 3000 = 9016. names must hold at least one name, as size() - 1 wraps round on an empty
  // list.
  header.data_size = static_cast<uint32_t>(step * (names.size() - 1) + bytes_each.size());
  header.file_size = static_cast<uint32_t>(start + header.data_size);
  std::string file(header.file_size, '\0');
  uint8_t encoded[PACKFILE_SECTOR];
  packfile_header_block_encode(header, false, encoded);
  memcpy(&file[0], encoded, sizeof encoded);
  for (size_t i = 0; i < names.size(); ++i) {
    q_packfile_entry entry = {block.c_str() + name_at[i], 0, static_cast<uint32_t>(step * i),
                              static_cast<uint32_t>(bytes_each.size()), PACKFILE_NOT_COMPRESSED, nullptr};
    uint8_t e[PACKFILE_ENTRY_SIZE];
    packfile_entry_encode(entry, block.c_str(), false, e);
    memcpy(&file[2048 + 24 * i], e, sizeof e);
    memcpy(&file[start + step * i], bytes_each.data(), bytes_each.size());
  }
  memcpy(&file[packfile_name_block_offset(header.dir_size)], block.data(), block.size());
  return file;
}

}  // namespace

TEST(extract_packfile, every_layout_the_writer_produces) {
  struct {
    const char* label;
    bool condensed;
    uint32_t type;
    uint32_t alignment;
  } layouts[] = {
      {"plain", false, 0, 16},
      {"condensed", true, 0, 16},
      {"condensed_alignment_1", true, 0, 1},
      {"compressed_fast", false, 1, 16},
      {"compressed_best", false, 9, 16},
      {"condensed_compressed", true, 9, 16},
      {"condensed_compressed_alignment_1", true, 9, 1},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.label);
    temp_folder folder;
    write_packfile(folder.path(), "p.qpp_pc", layout.condensed, layout.type, layout.alignment);
    run_result r = qtool({"-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path());
    EXPECT_EQ(r.status, 0);
    expect_extracted(folder.file("out"));
  }
}

TEST(extract_packfile, round_trip_through_the_tool_alone) {
  temp_folder folder;
  for (const sample& s : samples()) write_file(folder.file(s.name), s.bytes);
  // Both commands share one line and run from left to right: the working folder is set after the
  // build, so the patterns and all.qpp_pc still refer to the starting folder.
  run_result r = qtool({"-build_packfile", "all.qpp_pc", "*.bin", "*.txt", "*.dat", "-working_dir",
                        "unpacked", "-extract_packfile", "all.qpp_pc"},
                       folder.path());
  EXPECT_EQ(r.status, 0);
  expect_extracted(folder.file("unpacked"));
}

TEST(extract_packfile, platform_from_the_extension) {
  temp_folder folder;
  // None of these files exists, so a message about the platform shows that the name is judged
  // before the file is opened. The last case gets as far as opening, which shows that capitals in
  // the extension do not matter.
  struct {
    const char* name;
    const char* message;  // "" when the command must print nothing
  } cases[] = {
      {"a.qpp_ps3", "Platform mismatch between packfile(ps3) and command line(pc)\n"},
      {"a.qpp_mac", "Unknown platform based on packfile extension (.qpp_mac)\n"},
      {"a.qpp", ""},
      {"a", ""},
      {"a.qpp_", ""},
      {"missing.qpp_PC", "unable to open packfile missing.qpp_PC!\n"},
  };
  for (const auto& c : cases) {
    // What a run prints without extracting anything; the exact comparison below then proves that
    // the message is the whole of what the command adds.
    run_result baseline = qtool({"-working_dir", "."}, folder.path());
    run_result r = qtool({"-extract_packfile", c.name}, folder.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, baseline.output + c.message) << c.name;
  }
}

TEST(extract_packfile, edge_packfiles_are_refused) {
  temp_folder folder;
  // The name says pc though the packfile is built for PS3: with a ps3 extension the platform
  // mismatch would be reported instead of the compression.
  write_packfile(folder.path(), "edge.qpp_pc", false, ZC_ZLIB_EDGE, 16, PLATFORM_PS3);
  run_result r = qtool({"-working_dir", "out", "-extract_packfile", "edge.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(r.output, "This packfile is compressed using PS3 Edge Zlib.  It cannot be "
                                 "decompressed on the PC. Sorry :(\n"));
  EXPECT_FALSE(file_exists(folder.file("out/first.bin")));
}

TEST(extract_packfile, names_that_would_leave_the_working_folder_are_skipped) {
  temp_folder folder;
  // ok.txt stands between the refused names, so it comes out only if a skipped entry does not end
  // the extraction.
  write_file(folder.file("evil.qpp_pc"), hand_made({"..", "ok.txt", "a:b", "sub\\x"}, "payload"));
  std::filesystem::create_directories(folder.file("deep/out"));
  run_result r = qtool({"-working_dir", "deep/out", "-extract_packfile", "evil.qpp_pc"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(folder.file("deep/out/ok.txt")), "payload");
  for (const char* name : {"..", "a:b", "sub\\x"}) {
    EXPECT_TRUE(contains(r.output, std::string("Skipped entry ") + name +
                                       ": its name would write outside the working folder.\n"))
        << r.output;
  }
  EXPECT_FALSE(file_exists(folder.file("deep/sub")));
}

// An entry without a name has nothing to write to, which is what is told.
TEST(extract_packfile, an_entry_without_a_name_is_told_as_such) {
  temp_folder folder;
  write_file(folder.file("blank.qpp_pc"), hand_made({"ok.txt", ""}, "payload"));
  for (const char* command : {"-extract_packfile", "-extract_entries"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> line = {"-strict", "-working_dir", "out", command, "blank.qpp_pc"};
    if (std::string(command) == "-extract_entries") line.push_back("*");
    run_result r = qtool(line, folder.path());
    if (std::string(command) == "-extract_packfile") {
      EXPECT_TRUE(contains(r.output, "Skipped entry 2 of the directory: it has no name.\n")) << r.output;
      EXPECT_EQ(r.status, 1);
    }
    EXPECT_FALSE(contains(r.output, "outside the working folder")) << r.output;
    EXPECT_EQ(read_file(folder.file("out/ok.txt")), "payload");
  }
}

// Names equal without regard to case (made elsewhere): each entry that replaces the file of an
// earlier one is told, the run is not all well, and the summary counts the lost file.
TEST(extract_packfile, entries_of_one_name_are_told_and_counted) {
  struct namesake_case {
    std::vector<std::string> names;
    std::vector<std::string> told;  // one line per entry that takes an earlier one's name
    const char* summary;
  };
  const namesake_case cases[] = {
      {{"x.txt", "ok.txt", "x.txt"}, {"entry 3 (x.txt) has the name of entry 1 without regard to case"},
       "extracted 2 of 3 entries (1 skipped)"},
      {{"A.TXT", "a.txt", "b.txt", "a.TXT"},
       {"entry 2 (a.txt) has the name of entry 1", "entry 4 (a.TXT) has the name of entry 2"},
       "extracted 2 of 4 entries (2 skipped)"},
      {{"one.txt", "two.txt"}, {}, "extracted 2 of 2 entries (0 skipped)"},
  };
  for (const namesake_case& c : cases) {
    SCOPED_TRACE(c.names.size());
    temp_folder folder;
    write_file(folder.file("same.qpp_pc"), hand_made(c.names, "payload"));
    for (const char* command : {"-extract_packfile", "-extract_entries"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> line = {"-strict", "-verbose", "-working_dir", "out", command, "same.qpp_pc"};
      if (std::string(command) == "-extract_entries") line.push_back("*.TXT");
      run_result r = qtool(line, folder.path());
      for (const std::string& told : c.told) EXPECT_TRUE(contains(r.errors, "qtool: " + told)) << r.errors;
      EXPECT_EQ(contains(r.errors, "has the name of entry"), !c.told.empty()) << r.errors;
      EXPECT_TRUE(contains(r.errors, c.summary)) << r.errors;
      EXPECT_EQ(r.status, c.told.empty() ? 0 : 1);
      EXPECT_EQ(read_file(folder.file("out/" + c.names.back())), "payload");
    }
    // Verify tells each entry that a later one of its name hides from every lookup.
    run_result v = qtool({"-strict", "-verify_packfile", "same.qpp_pc"}, folder.path());
    EXPECT_EQ(contains(v.output, "no lookup can reach it"), !c.told.empty()) << v.output;
    EXPECT_EQ(v.status, c.told.empty() ? 0 : 2) << v.output;
  }
  temp_folder folder;
  write_file(folder.file("same.qpp_pc"), hand_made({"x.txt", "ok.txt", "X.txt"}, "payload"));
  run_result v = qtool({"-verify_packfile", "same.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(v.output, "Packfile same.qpp_pc, entry x.txt: no lookup can reach it: entry 3 of the "
                                 "directory has its name\n"))
      << v.output;
  EXPECT_TRUE(contains(v.output, "Packfile same.qpp_pc: 2 entries verified, 1 problems\n")) << v.output;
}

// Names that the lookup tells apart but a file system that folds every letter does not
// (Windows): each later one is told and counted there, as a namesake is; elsewhere both stand.
TEST(extract_packfile, names_alike_only_where_every_letter_folds) {
  temp_folder folder;
  write_file(folder.file("folds.qpp_pc"), hand_made({"caf\xC3\xA9.txt", "CAF\xC3\x89.txt", "\xC3\xBC" "ber.txt"}, "payload"));
  run_result r = qtool({"-strict", "-verbose", "-working_dir", "out", "-extract_packfile", "folds.qpp_pc"}, folder.path());
  const bool told = contains(r.errors, "has the name of entry 1 as this system's file names fold letters");
  EXPECT_EQ(told, on_windows()) << r.errors;
  EXPECT_TRUE(contains(r.errors, on_windows() ? "extracted 2 of 3 entries (1 skipped)" : "extracted 3 of 3 entries"))
      << r.errors;
  EXPECT_EQ(r.status, on_windows() ? 1 : 0);
  run_result v = qtool({"-strict", "-verify_packfile", "folds.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(v.output, "3 entries verified, 0 problems")) << v.output;
}

// Plain names are answered from an index of the entries and other patterns are tried with a
// quick look at their fixed parts first; either way exactly the entries the file search's
// matching accepts are extracted, namesakes of a plain name among them.
TEST(extract_packfile, entries_are_selected_by_every_kind_of_pattern) {
  temp_folder folder;
  const std::vector<std::string> names = {"Alpha.TXT", "beta.txt", "alpha.txt", "gamma.bin", "a1.bin",
                                          "abc",       "ab",       "x.y.z",     "README",    "aXbYc"};
  write_file(folder.file("p.qpp_pc"), hand_made(names, "payload"));
  const std::vector<std::vector<std::string>> pattern_sets = {
      {"ALPHA.TXT"}, {"alpha.txt", "BETA.TXT"}, {"a*"}, {"*c"},  {"a?c"},    {"?"},        {"*.*"},
      {"*"},         {"**"},                    {"a*b*c"}, {"x.*.z"}, {"*.txt", "gamma.bin", "missing"},
      {"ab", "AB"},  {"*b?n"},                  {"readme", "*E"}, {"abcd", "a", "*x"},
  };
  int run = 0;
  for (const auto& patterns : pattern_sets) {
    SCOPED_TRACE(patterns[0]);
    std::vector<std::string> expected, unmatched;
    for (const std::string& name : names) {
      bool any = false;
      for (const std::string& p : patterns) any = any || os_name_matches(p.c_str(), name.c_str());
      if (any) expected.push_back(name);
    }
    for (const std::string& p : patterns) {
      bool any = false;
      for (const std::string& name : names) any = any || os_name_matches(p.c_str(), name.c_str());
      if (!any) unmatched.push_back(p);
    }
    std::sort(expected.begin(), expected.end());
    std::string out = "out" + std::to_string(run++);
    std::vector<std::string> arguments = {"-verbose", "-working_dir", out, "-extract_entries", "p.qpp_pc"};
    arguments.insert(arguments.end(), patterns.begin(), patterns.end());
    run_result r = qtool(arguments, folder.path());
    // Names are compared folded: where the volume folds them, namesakes share one file.
    std::vector<std::string> extracted;
    for (const auto& item : std::filesystem::directory_iterator(folder.file(out))) {
      extracted.push_back(folded(item.path().filename().string()));
    }
    std::vector<std::string> expected_folded;
    for (const std::string& name : expected) expected_folded.push_back(folded(name));
    for (std::vector<std::string>* names : {&extracted, &expected_folded}) {
      std::sort(names->begin(), names->end());
      names->erase(std::unique(names->begin(), names->end()), names->end());
    }
    EXPECT_EQ(extracted, expected_folded);
    for (const std::string& name : expected) EXPECT_EQ(read_file(folder.file(out + "/" + name)), "payload");
    for (const std::string& p : unmatched) EXPECT_TRUE(contains(r.errors, "matches " + p + "\n")) << r.errors;
    EXPECT_EQ(contains(r.errors, "no entry of"), !unmatched.empty()) << r.errors;
    bool both_alphas = std::count(expected.begin(), expected.end(), "alpha.txt") &&
                       std::count(expected.begin(), expected.end(), "Alpha.TXT");
    EXPECT_EQ(contains(r.errors, "entry 3 (alpha.txt) has the name of entry 1"), both_alphas) << r.errors;
    EXPECT_TRUE(contains(r.errors, " of " + std::to_string(expected.size()) + " entries")) << r.errors;
  }
}

// The machine forms name each packfile by the path given: two packfiles of one name in two
// folders stay apart. CSV cells are data, never formulas: a leading = + - @ stays as it is.
TEST(list_packfile, machine_forms_name_packfiles_by_their_path) {
  temp_folder folder;
  std::filesystem::create_directories(folder.file("a"));
  std::filesystem::create_directories(folder.file("b"));
  write_file(folder.file("a/global.qpp_pc"), hand_made({"=cmd.txt", "-x.txt"}, "1"));
  write_file(folder.file("b/global.qpp_pc"), hand_made({"@y.txt", "+z.txt"}, "2"));
  run_result csv = qtool({"-list_format", "csv", "-list_packfile", "a/global.qpp_pc", "-list_packfile",
                          "b/global.qpp_pc"},
                         folder.path());
  // The Windows harness reads standard output as text, which turns each CRLF into LF.
  const char* row_end = on_windows() ? "\n" : "\r\n";
  EXPECT_EQ(csv.output, std::string("packfile,name,size,stored_size,position") + row_end +
                            "a/global.qpp_pc,=cmd.txt,1,1,6144" + row_end + "a/global.qpp_pc,-x.txt,1,1,8192" +
                            row_end + "b/global.qpp_pc,@y.txt,1,1,6144" + row_end +
                            "b/global.qpp_pc,+z.txt,1,1,8192" + row_end);
  run_result json = qtool({"-list_format", "json", "-list_packfile", "a/global.qpp_pc", "-list_packfile",
                           "b/global.qpp_pc"},
                          folder.path());
  EXPECT_TRUE(contains(json.output, "{\"name\":\"a/global.qpp_pc\",")) << json.output;
  EXPECT_TRUE(contains(json.output, "{\"name\":\"b/global.qpp_pc\",")) << json.output;
  run_result text = qtool({"-list_packfile", "a/global.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(text.output, "Packfile global.qpp_pc: version 6")) << text.output;
}

// Each entry comes out with its own bytes: at data start + offset when the entries carry their
// own small alignment, at its sector when a damaged directory's offset names another entry's.
TEST(extract_packfile, entries_are_taken_where_the_layout_places_them) {
  struct placement_case {
    const char* what;
    uint32_t alignment;
    bool point_back;  // the last entry's offset set to the first entry's
  };
  const placement_case cases[] = {
      {"aligned entries of 16", 16, false},
      {"aligned entries of 1", 1, false},
      {"a plain offset that names another entry", PACKFILE_SECTOR, true},
  };
  for (const placement_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_folder folder;
    std::string bytes = hand_made({"a.txt", "b.txt", "c.txt"}, std::string(3000, 'x'), c.alignment);
    // 18 is the size of the name block: three names of five characters, each with its NUL.
    const uint64_t start = packfile_data_start(3 * PACKFILE_ENTRY_SIZE, 18);
    const uint64_t step = packfile_align_up(3000, c.alignment);
    // The entries start out alike; marking the first byte a, b or c tells which one the tool
    // really read.
    for (size_t i = 0; i < 3; ++i) bytes[start + step * i] = static_cast<char>('a' + i);
    // The four bytes at 8 in a directory entry hold its offset. Zeroing them in the third entry
    // gives it the first one's, yet c.txt must still begin with c.
    if (c.point_back) memset(&bytes[PACKFILE_SECTOR + 2 * PACKFILE_ENTRY_SIZE + 8], 0, 4);
    write_file(folder.file("p.qpp_pc"), bytes);
    run_result r = qtool({"-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path());
    EXPECT_EQ(r.status, 0);
    for (char first : {'a', 'b', 'c'}) {
      EXPECT_EQ(read_file(folder.file(std::string("out/") + first + ".txt")),
                first + std::string(2999, 'x'));
    }
  }
}

TEST(extract_packfile, empty_packfile_and_missing_operand) {
  temp_folder folder;
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(folder.file("empty.qpp_pc").c_str(), options));
  ASSERT_TRUE(packfile_build_finish(true));
  run_result r = qtool({"-working_dir", "out", "-extract_packfile", "empty.qpp_pc"}, folder.path());
  run_result baseline = qtool({"-working_dir", "out"}, folder.path());
  EXPECT_EQ(r.output, baseline.output);
  r = qtool({"-extract_packfile"}, folder.path());
  EXPECT_TRUE(contains(r.output, "USAGE: "));
}

TEST(list_packfile, summary_and_one_line_per_entry) {
  temp_folder folder;
  write_packfile(folder.path(), "p.qpp_pc", true, 9, 16);
  run_result r = qtool({"-list_packfile", "p.qpp_pc"}, folder.path());
  // Data start 6144 is three sectors of 2048: the header, the directory of 5 * 24 = 120 bytes and
  // the names. The file size is left unchecked, since it depends on how well the data deflates.
  EXPECT_TRUE(contains(r.output, "Packfile p.qpp_pc: version 6, pc, 5 entries, condensed compressed, "
                                 "compression 9 (ZC_ZLIB_BEST), data start 6144, file size "))
      << r.output;
  EXPECT_TRUE(contains(r.output, "first.bin"));
  EXPECT_TRUE(contains(r.output, "last.bin"));
  EXPECT_FALSE(file_exists(folder.file("first.bin")));
  EXPECT_FALSE(contains(r.output, "USAGE:"));
}

// A condensed stream that turns corrupt part way: the entries inflated whole before the damage
// are written, the damaged one and those after it are not, and no partial file is left.
TEST(extract_packfile, a_condensed_stream_damaged_part_way_leaves_only_whole_files) {
  temp_folder folder;
  write_packfile(folder.path(), "p.qpp_pc", true, 9, 16);
  std::string bytes = read_file(folder.file("p.qpp_pc"));
  // The data image's stream sits last: its last third becomes bytes no deflate stream holds.
  for (size_t i = bytes.size() - bytes.size() / 3; i < bytes.size(); ++i) bytes[i] = '\xFF';
  write_file(folder.file("p.qpp_pc"), bytes);
  run_result r = qtool({"-strict", "-working_dir", "x", "-extract_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_TRUE(contains(r.output, "Error reading condensed packfile p.qpp_pc!\n")) << r.output;
  EXPECT_EQ(r.status, 2);
  size_t whole = 0;
  // The iterator throws if x is not there, so the tool must have made the folder even though the
  // run fails. Every file found has to be a sample with its full bytes; a shortened or temporary
  // one fails the test.
  for (const auto& item : std::filesystem::directory_iterator(folder.file("x"))) {
    std::string name = item.path().filename().string();
    bool known = false;
    for (const sample& s : samples()) {
      if (s.name != name) continue;
      known = true;
      EXPECT_TRUE(read_file(item.path().string()) == s.bytes) << name;
    }
    EXPECT_TRUE(known) << "left behind: " << name;
    whole += known;
  }
  EXPECT_GE(whole, 1u);  // the first entries lie before the damage
  // Fewer than all, or the damage would not have cost an entry and the test would prove nothing.
  EXPECT_LT(whole, samples().size());
}

namespace {

// Every file under a folder with its bytes, and every folder, by path within it.
std::string folder_contents(const std::string& folder) {
  std::vector<std::string> items;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = std::filesystem::relative(item.path(), folder).generic_string();
    items.push_back(item.is_directory() ? name + "/" : name + ": " + read_file(item.path().string()));
  }
  std::sort(items.begin(), items.end());
  std::string all;
  for (const std::string& item : items) all += item + "\n";
  return all;
}

// Standard error without the time the summary line tells, which differs from run to run.
std::string untimed(std::string errors) {
  size_t at = errors.rfind(" in ");
  size_t end = errors.find(" s\n", at);
  if (at != std::string::npos && end != std::string::npos) errors.erase(at, end + 2 - at);
  return errors;
}

// What one extraction came to: its lines and status, and the files it left.
struct extraction_outcome {
  run_result run;
  std::string files;
};

// Extracts the packfile's bytes on 1, 2 and 8 threads, each time over a folder standing at
// in_the_way and an earlier run's file at earlier; the runs on several threads must give the
// files, lines and status of the one on one thread, which is returned.
extraction_outcome same_on_every_thread_count(const std::string& packfile, const std::string& in_the_way,
                                              const std::string& earlier) {
  extraction_outcome one;
  for (const char* threads : {"1", "2", "8"}) {
    SCOPED_TRACE(threads);
    temp_folder folder;
    write_file(folder.file("p.qpp_pc"), packfile);
    std::filesystem::create_directories(folder.file("out/" + in_the_way));
    write_file(folder.file("out/" + earlier), "an earlier run's file");
    run_result r = qtool({"-strict", "-verbose", "-threads", threads, "-working_dir", "out", "-extract_packfile",
                          "p.qpp_pc"},
                         folder.path());
    std::string files = folder_contents(folder.file("out"));
    if (std::string(threads) == "1") {
      one = {r, files};
      continue;
    }
    EXPECT_EQ(r.status, one.run.status);
    EXPECT_EQ(r.output, one.run.output);
    EXPECT_EQ(untimed(r.errors), untimed(one.run.errors));
    EXPECT_TRUE(files == one.files) << "the files differ from one thread's";
  }
  return one;
}

}  // namespace

// Entries written on several threads give the very files, lines and status of one thread,
// skipped entries and namesakes among them, in every layout.
TEST(extract_packfile, more_threads_give_what_one_thread_gives) {
  std::vector<std::string> names;
  for (int i = 0; i < 120; ++i) names.push_back("f" + std::to_string(i) + ".txt");
  names[7] = "../up.txt";
  names[20] = "dir";  // a folder stands there
  names[33] = "F3.TXT";  // a namesake of entry 4
  names[50] = "COM1.txt";
  names[51] = "";
  names[90] = "f89.txt";
  names[91] = "sub/in.txt";
  names[92] = "sub";  // the folder sub/in.txt asked for, as a file
  struct packfile_case {
    const char* label;
    std::string bytes;
  };
  std::vector<packfile_case> packfiles = {{"hand-made", hand_made(names, "payload of every entry")}};
  for (const auto& layout : {std::make_pair(false, 0u), std::make_pair(true, 0u), std::make_pair(false, 9u),
                             std::make_pair(true, 9u)}) {
    temp_folder made;
    write_packfile(made.path(), "p.qpp_pc", layout.first, layout.second, 16);
    packfiles.push_back({layout.first ? (layout.second ? "condensed compressed" : "condensed")
                                      : (layout.second ? "compressed" : "plain"),
                         read_file(made.file("p.qpp_pc"))});
  }
  for (const packfile_case& p : packfiles) {
    SCOPED_TRACE(p.label);
    extraction_outcome outcome = same_on_every_thread_count(p.bytes, "dir", "f10.txt");
    const run_result& one = outcome.run;
    const std::string& one_files = outcome.files;
    if (std::string(p.label) == "hand-made") {
      EXPECT_TRUE(contains(one.output, "Skipped entry ../up.txt")) << one.output;
      EXPECT_TRUE(contains(one.errors, "a folder stands at its name")) << one.errors;
      EXPECT_TRUE(contains(one.errors, "has the name of entry 4")) << one.errors;
      EXPECT_TRUE(contains(one_files, "f10.txt: payload of every entry\n")) << one_files;
    } else {
      EXPECT_EQ(one.status, 0) << one.errors;
    }
  }
}

namespace {

// A packfile written by the writer from files named f000.txt on, whose names are then given
// other spellings of the same length: names the writer would never store, skipped or told
// on extraction. Entry 60 is too large to be held for a writer, entry 61 is empty.
std::string renamed_packfile(bool condensed, uint32_t type) {
  temp_folder made;
  std::filesystem::create_directories(made.file("sources"));
  static bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  EXPECT_TRUE(layer_ready);
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = type;
  options.condensed = condensed;
  options.quiet = true;
  EXPECT_TRUE(packfile_build_start(made.file("p.qpp_pc").c_str(), options));
  for (int i = 0; i < 120; ++i) {
    char name[16];
    snprintf(name, sizeof name, "f%03d.txt", i);
    size_t size = i == 60 ? (3u << 19) : i == 61 ? 0 : 100 + static_cast<size_t>(i) * 397;
    write_file(made.file("sources/") + name, pattern_bytes(size, static_cast<unsigned>(i)));
    EXPECT_TRUE(packfile_build_add_file(made.file(std::string("sources/") + name).c_str(), 16));
  }
  EXPECT_TRUE(packfile_build_finish(true));
  std::string bytes = read_file(made.file("p.qpp_pc"));
  const std::pair<const char*, const char*> renames[] = {
      {"f007.txt", "../u.txt"}, {"f033.txt", "F003.TXT"}, {"f050.txt", "COM1.txt"}, {"f051.txt", ""},
      {"f090.txt", "f089.txt"}, {"f091.txt", "sub/in.t"}, {"f092.txt", "sub"},
  };
  for (const auto& rename : renames) {
    size_t at = bytes.find(std::string(rename.first) + '\0');
    EXPECT_NE(at, std::string::npos) << rename.first;
    std::string spelling(rename.second);
    spelling.resize(8, '\0');
    if (at != std::string::npos) bytes.replace(at, 8, spelling);
  }
  return bytes;
}

// Where an entry's stored bytes begin, from the listing.
size_t stored_position(const std::string& folder, const std::string& packfile, const std::string& name) {
  run_result r = qtool({"-list_packfile", packfile}, folder);
  size_t line = r.output.find("\n" + name + " ");
  EXPECT_NE(line, std::string::npos) << r.output;
  std::string rest = r.output.substr(line + 1, r.output.find('\n', line + 1) - line - 1);
  return std::stoul(rest.substr(rest.find_last_of(' ') + 1));
}

}  // namespace

// Entries inflated on this thread and written on several give what one thread gives: the
// same files, lines and status, with entries skipped for their names, namesakes, an entry
// too large to hold, an empty one, and a damaged entry or stream.
TEST(extract_packfile, inflated_entries_on_several_threads_give_what_one_thread_gives) {
  // How an entry's stored bytes are damaged: overwritten, or left sound with the size the
  // directory gives made smaller, so that they inflate to more than it.
  enum damage { NONE, OVERWRITTEN, ZEROED, SIZE_SHRUNK };
  struct packfile_case {
    const char* label;
    bool condensed;
    uint32_t type;
    damage damaged;
  } cases[] = {{"compressed", false, 9, NONE}, {"compressed, one entry damaged", false, 9, OVERWRITTEN},
               {"compressed, one entry inflating past its size", false, 9, SIZE_SHRUNK},
               {"condensed compressed", true, 9, NONE},
               {"condensed compressed, damaged part way", true, 9, OVERWRITTEN},
               {"condensed compressed, three bytes zeroed part way", true, 9, ZEROED}, {"condensed", true, 0, NONE}};
  for (const packfile_case& c : cases) {
    SCOPED_TRACE(c.label);
    temp_folder source;
    write_file(source.file("p.qpp_pc"), renamed_packfile(c.condensed, c.type));
    std::string bytes = read_file(source.file("p.qpp_pc"));
    if (c.damaged == OVERWRITTEN) {
      size_t at = c.condensed ? bytes.size() - bytes.size() / 3 : stored_position(source.path(), "p.qpp_pc", "f070.txt");
      for (size_t i = at; i < at + 64; ++i) bytes[i] = '\xFF';
    } else if (c.damaged == ZEROED) {
      // Such damage need not stop the inflate where it lies: the stream may go on giving bytes,
      // wrong ones, for many entries after it.
      for (size_t i = bytes.size() / 3; i < bytes.size() / 3 + 3; ++i) bytes[i] = 0;
    } else if (c.damaged == SIZE_SHRUNK) {
      const size_t size_field = PACKFILE_SECTOR + 70 * PACKFILE_ENTRY_SIZE + 12;
      bytes[size_field] = static_cast<char>(bytes[size_field] - 1);  // its size, 27 890, ends in 0xF2
    }
    write_file(source.file("p.qpp_pc"), bytes);
    extraction_outcome outcome = same_on_every_thread_count(read_file(source.file("p.qpp_pc")), "f020.txt", "f010.txt");
    const run_result& one = outcome.run;
    const std::string& one_files = outcome.files;
    EXPECT_TRUE(contains(one.output, "Skipped entry ../u.txt")) << one.output;
    EXPECT_TRUE(contains(one.errors, "a folder stands at its name")) << one.errors;
    EXPECT_TRUE(contains(one.errors, "has the name of entry 4")) << one.errors;
    EXPECT_TRUE(contains(one_files, "f119.txt: ") == !(c.damaged && c.condensed)) << c.label;
    if (c.damaged && !c.condensed) {
      EXPECT_FALSE(contains(one_files, "f070.txt: ")) << "a wrong file was written";
      // Each entry is a stream of its own: the ones after the damaged entry are read all the same.
      EXPECT_TRUE(contains(one.output, "Unable to read f070.txt from packfile p.qpp_pc!\n")) << one.output;
      EXPECT_FALSE(contains(one.output, "Unable to read f071.txt")) << one.output;
      EXPECT_TRUE(contains(one_files, "f071.txt: " + pattern_bytes(100 + 71 * 397, 71) + "\n"));
    }
    // Whatever was written is the entry's own bytes (f089.txt holds its namesake's, and so does
    // f003.txt where names fold).
    const std::string listed = "\n" + one_files;
    for (int i = 0; i < 120; ++i) {
      char name[16];
      snprintf(name, sizeof name, "f%03d.txt", i);
      size_t size = i == 60 ? (3u << 19) : i == 61 ? 0 : 100 + static_cast<size_t>(i) * 397;
      size_t at = listed.find(std::string("\n") + name + ": ");
      if (at == std::string::npos || i == 89 || (i == 3 && on_windows())) continue;
      EXPECT_EQ(listed.compare(at + 1, strlen(name) + 2 + size + 1, std::string(name) + ": " +
                                                                          pattern_bytes(size, static_cast<unsigned>(i)) + "\n"),
                0)
          << name;
    }
    if (!c.damaged) {
      EXPECT_TRUE(contains(one_files, "f060.txt: " + pattern_bytes(3u << 19, 60) + "\n"));
    }
    EXPECT_EQ(one.status, c.damaged ? 2 : 1) << one.errors;
  }
}
