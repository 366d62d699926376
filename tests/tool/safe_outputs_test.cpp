// Every file qtool writes is complete or absent, whatever stands in its way, however the run
// ends, and however many runs write the same name at once; no command consumes its own output
// or writes over what it reads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "qlib/os/os_file.h"
#include "qlib/stream2/stream2_asm.h"
#include "support/file_faults.h"
#include "support/test_support.h"
#include "tool/extract_entries_internal.h"
#include "tool/run_outcome_internal.h"
#include "tool/startup.h"
#include "tool/tool_settings.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The folder separator of paths in the tool's diagnostics: the platform's own.
std::string separator() { return on_windows() ? "\\" : "/"; }

// Relative names in the arguments resolve against folder, so the tests pass bare names to the tool
// and read the results back through folder.file().
run_result qtool(const std::vector<std::string>& arguments, const std::string& folder) {
  return run_program(QTOOL_PATH, arguments, folder);
}

// One way of storing entries. condensed and compression go unchanged to packfile_build_start,
// while label only names the failing round in the test's trace.
struct layout {
  const char* label;
  bool condensed;
  uint32_t compression;
};
// The order is relied on: tests take row 0 as the plain layout and row 3 as the one that is both
// condensed and compressed, and one test picks rows with i % 4, so a new row must go at the end
// and that modulus must follow.
const layout LAYOUTS[] = {{"plain", false, ZC_NONE},
                          {"condensed", true, ZC_NONE},
                          {"compressed", false, ZC_ZLIB_BEST},
                          {"condensed compressed", true, ZC_ZLIB_BEST}};

struct entry_file {
  std::string name, bytes;
};

// Repeatable content in which misplaced or mixed data shows. With seed 1, byte 0 is 7 and byte 1
// is 138; the sequence repeats after 256 bytes, but i >> 9 raises it by one every 512, so byte 512
// is 8 and not 7. Two seeds less than 256 apart differ at each offset, because 7 is odd, so a
// block from another seed cannot pass for the right one.
std::string bytes_of(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return bytes;
}

// Writes the entries into folder/sources and packs them into packfile (a path) in the layout.
void make_packfile(const std::string& folder, const std::string& packfile, const std::vector<entry_file>& entries,
                   const layout& l) {
  static const bool layer_ready = cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false);
  ASSERT_TRUE(layer_ready);
  fs::create_directories(folder + "/sources");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = l.compression;
  options.condensed = l.condensed;
  options.quiet = true;
  ASSERT_TRUE(packfile_build_start(packfile.c_str(), options));
  for (const entry_file& e : entries) {
    write_file(folder + "/sources/" + e.name, e.bytes);
    ASSERT_TRUE(packfile_build_add_file((folder + "/sources/" + e.name).c_str(), 0));
  }
  ASSERT_TRUE(packfile_build_finish(true));
}

// Names in a folder that a run left behind under a temporary name.
std::vector<std::string> temporaries_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(folder)) {
    std::string name = item.path().filename().string();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // ".qtool-1-1.tmp" counts, "a.qtool-1" does not.
    if (name.rfind(".qtool-", 0) == 0) names.push_back(name);
  }
  return names;
}

// symlink_status looks at the name itself and does not follow a link, so a symbolic link to a
// regular file gives false. With the error_code form a missing path gives false as well instead of
// throwing.
bool is_regular(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

// ---- Extraction never writes over what it reads or outside its folder ----

TEST(safe_extraction, the_packfile_being_read_is_never_an_output) {
  for (const layout& l : LAYOUTS) {
    SCOPED_TRACE(l.label);
    temp_folder folder;
    // Extraction runs in the folder that holds the packfile, so the second entry's output path is
    // the packfile itself. The entries around it show that skipping it neither stops the run nor
    // disturbs what follows.
    std::vector<entry_file> entries = {{"a.txt", "first"}, {"all.qpp_pc", "an entry of the packfile's name"},
                                       {"z.txt", bytes_of(5000, 1)}};
    make_packfile(folder.path(), folder.file("all.qpp_pc"), entries, l);
    const std::string packfile = read_file(folder.file("all.qpp_pc"));
    // A second name for the same file. When the tool is given link.qpp_pc, the entry all.qpp_pc
    // still lands on the file being read although the two names differ, so comparing path text
    // would not be enough to notice it.
    fs::create_hard_link(folder.file("all.qpp_pc"), folder.file("link.qpp_pc"));
    for (const std::string& spelling :
         std::vector<std::string>{"all.qpp_pc", "./all.qpp_pc", folder.file("all.qpp_pc"), "link.qpp_pc"}) {
      SCOPED_TRACE(spelling);
      // Each spelling must write a.txt afresh, or a copy left by the previous round would satisfy
      // the check below. z.txt is left in place, so from the second round on the run also replaces
      // an existing output.
      fs::remove(folder.file("a.txt"));
      run_result r = qtool({"-extract_packfile", spelling}, folder.path());
      // Without -strict a skipped entry does not change the exit status.
      EXPECT_EQ(r.status, 0);
      // Only the system's own skip line belongs on standard output.
      EXPECT_TRUE(contains(r.errors, "qtool: skipped entry all.qpp_pc: it is the packfile being read\n")) << r.errors;
      EXPECT_FALSE(contains(r.output, "Skipped entry")) << r.output;
      EXPECT_EQ(read_file(folder.file("all.qpp_pc")), packfile);
      EXPECT_EQ(read_file(folder.file("a.txt")), "first");
      EXPECT_EQ(read_file(folder.file("z.txt")), entries[2].bytes);
    }
  }
}

// A hard link, a FIFO and a symbolic link under entries' names are replaced, never written
// through or waited on; a folder in the way is left and its entry skipped with a line.
TEST(safe_extraction, what_is_planted_under_an_entry_name) {
  if (on_windows()) GTEST_SKIP() << "symbolic links and FIFOs are POSIX here (links need a privilege on Windows)";
  for (const layout& l : LAYOUTS) {
    SCOPED_TRACE(l.label);
    temp_folder folder;
    std::vector<entry_file> entries = {{"hard.txt", "entry hard"}, {"fifo.txt", "entry fifo"},
                                       {"soft.txt", "entry soft"}, {"dir.txt", "entry dir"},
                                       {"plain.txt", "entry plain"}};
    make_packfile(folder.path(), folder.file("p.qpp_pc"), entries, l);
    fs::create_directories(folder.file("outside"));
    fs::create_directories(folder.file("out/dir.txt"));
    write_file(folder.file("outside/victim.txt"), "must stay");
    write_file(folder.file("outside/pointed.txt"), "must stay too");
    // Both names now share one file with a link count of 2. Writing into out/hard.txt would change
    // victim.txt; replacing the name leaves the content alone and brings the count back to 1,
    // which is why both are checked after the run.
    fs::create_hard_link(folder.file("outside/victim.txt"), folder.file("out/hard.txt"));
    // Opening a FIFO for writing waits until something reads it, and nothing here does, so a tool
    // that opened this name directly would hang. That is why the run goes through timeout with a
    // limit of 20 seconds.
    ASSERT_TRUE(make_fifo(folder.file("out/fifo.txt")));
    // A relative link target resolves from the link's own folder, out, hence the leading "../".
    fs::create_symlink("../outside/pointed.txt", folder.file("out/soft.txt"));

    run_result r = run_program("/usr/bin/timeout", {"20", QTOOL_PATH, "-working_dir", "out", "-extract_packfile", "p.qpp_pc"},
                               folder.path());
    EXPECT_EQ(r.status, 0);  // 124 would be a run that hung on the FIFO
    EXPECT_EQ(read_file(folder.file("outside/victim.txt")), "must stay");
    EXPECT_EQ(fs::hard_link_count(folder.file("outside/victim.txt")), 1u);
    EXPECT_EQ(read_file(folder.file("outside/pointed.txt")), "must stay too");
    for (const char* name : {"hard.txt", "fifo.txt", "soft.txt", "plain.txt"}) {
      EXPECT_TRUE(is_regular(folder.file(std::string("out/") + name))) << name;
      // The expected text is rebuilt from the name by dropping the four characters of ".txt":
      // "hard.txt" gives "entry hard".
      EXPECT_EQ(read_file(folder.file(std::string("out/") + name)), std::string("entry ") + std::string(name).substr(0, std::string(name).size() - 4));
    }
    EXPECT_TRUE(fs::is_directory(folder.file("out/dir.txt")));
    EXPECT_TRUE(contains(r.errors, "qtool: skipped entry dir.txt: a folder stands at its name\n")) << r.errors;
    EXPECT_FALSE(contains(r.output, "Skipped entry")) << r.output;
    EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
  }
}

// A free name is taken straight, and only a name that turns out taken is looked at: a folder
// there is still left and its entry skipped, whether the name before it was free or taken.
TEST(safe_extraction, a_folder_after_a_free_or_a_taken_name) {
  for (const layout& l : LAYOUTS) {
    SCOPED_TRACE(l.label);
    for (bool before_taken : {false, true}) {
      SCOPED_TRACE(before_taken);
      temp_folder folder;
      make_packfile(folder.path(), folder.file("p.qpp_pc"),
                    {{"first.txt", "entry first"}, {"dir.txt", "entry dir"}, {"last.txt", "entry last"}}, l);
      fs::create_directories(folder.file("out/dir.txt"));
      if (before_taken) write_file(folder.file("out/first.txt"), "old");
      run_result r = qtool({"-strict", "-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path());
      EXPECT_EQ(r.status, 1) << r.errors;
      EXPECT_TRUE(contains(r.errors, "qtool: skipped entry dir.txt: a folder stands at its name\n")) << r.errors;
      EXPECT_FALSE(contains(r.errors, "not written")) << r.errors;
      EXPECT_TRUE(fs::is_directory(folder.file("out/dir.txt")));
      EXPECT_TRUE(fs::is_empty(folder.file("out/dir.txt")));
      EXPECT_EQ(read_file(folder.file("out/first.txt")), "entry first");
      EXPECT_EQ(read_file(folder.file("out/last.txt")), "entry last");
      EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
    }
  }
}

// Output paths as long as the platform allows are written; -working_dir makes its parents.
TEST(safe_extraction, long_output_paths_and_missing_parent_folders) {
  // The layer's long paths are tried under wine by the platform tests and the cross check.
  if (on_windows()) GTEST_SKIP() << "the fixture's 200-character source name under the Windows temporary folder passes the 255 characters an input path may have";
  temp_folder folder;
  make_packfile(folder.path(), folder.file("p.qpp_pc"), {{"a.txt", "a"}, {std::string(200, 'n') + ".txt", "long"}},
                LAYOUTS[0]);
  std::string deep = "w";
  while (deep.size() < 600) deep += "/" + std::string(150, 'd');
  run_result r = qtool({"-working_dir", deep, "-extract_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(folder.file(deep + "/a.txt")), "a");
  EXPECT_EQ(read_file(folder.file(deep + "/" + std::string(200, 'n') + ".txt")), "long");
  EXPECT_FALSE(contains(r.output, "Skipped entry"));
  EXPECT_FALSE(contains(r.errors, "skipped entry"));
}

// An entry whose output path cannot fit is skipped on its own, told on standard error only;
// the entries that fit are still written.
TEST(safe_extraction, an_output_path_too_long_skips_only_its_entry) {
  if (on_windows()) GTEST_SKIP() << "the tool's limit of 4 096 characters is beyond the Linux folders wine maps, and Windows has its own";
  temp_folder folder;
  std::string long_name = std::string(200, 'n') + ".txt";
  make_packfile(folder.path(), folder.file("p.qpp_pc"), {{"a.txt", "a"}, {long_name, "long"}, {"z.txt", "z"}},
                LAYOUTS[0]);
  std::string deep = "w";
  while (deep.size() < 3950) deep += "/" + std::string(200, 'd');
  run_result plain = qtool({"-working_dir", deep, "-extract_packfile", "p.qpp_pc"}, folder.path());
  run_result strict = qtool({"-strict", "-working_dir", deep, "-extract_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(strict.status, 1) << strict.errors;
  EXPECT_EQ(read_file(folder.file(deep + "/a.txt")), "a");
  EXPECT_EQ(read_file(folder.file(deep + "/z.txt")), "z");
  EXPECT_FALSE(contains(plain.output, "Skipped entry")) << plain.output;
  EXPECT_TRUE(contains(plain.errors, "qtool: skipped entry " + long_name + ": its output path is too long\n"))
      << plain.errors;
  EXPECT_FALSE(contains(plain.errors, "stopped")) << plain.errors;
}

// Names Windows keeps for devices, or cannot keep as spelled, are no files there: such an
// entry is skipped with its reason and counted, the others are written; an output asked for
// under such a name fails with that reason. Elsewhere they are names like any other.
TEST(safe_extraction, reserved_names_on_windows_are_skipped_with_their_reason) {
  temp_folder folder;
  const std::vector<std::string> RESERVED = {"COM1.bin", "aux.tga", "Nul", "dot.", "space "};
  std::vector<entry_file> entries = {{"a.txt", "a"}, {"z.txt", "z"}, {"com10.bin", "not a device"}};
  for (const std::string& name : RESERVED) entries.push_back({name, "reserved " + name});
  make_packfile(folder.path(), folder.file("p.qpp_pc"), entries, LAYOUTS[0]);
  run_result r = qtool({"-strict", "-verbose", "-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path());
  for (const char* name : {"a.txt", "z.txt", "com10.bin"}) EXPECT_TRUE(file_exists(folder.file(std::string("out/") + name))) << name;
  for (const std::string& name : RESERVED) {
    SCOPED_TRACE(name);
    bool told = contains(r.errors, "qtool: skipped entry " + name + ": a reserved name on Windows\n");
    EXPECT_EQ(told, on_windows()) << r.errors;
    if (!on_windows()) {
      EXPECT_EQ(read_file(folder.file("out/" + name)), "reserved " + name);
    }
  }
  EXPECT_FALSE(contains(r.errors, "Access denied")) << r.errors;
  EXPECT_EQ(r.status, on_windows() ? 1 : 0) << r.errors;
  EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
  if (!on_windows()) return;
  EXPECT_TRUE(contains(r.errors, "3 of 8 entries (5 skipped)")) << r.errors;
  run_result build = qtool({"-strict", "-build_packfile", "aux.qpp_pc", "out/a.txt"}, folder.path());
  EXPECT_TRUE(contains(build.errors, "aux.qpp_pc: not written: a reserved name on Windows\n")) << build.errors;
  EXPECT_EQ(build.status, 2);
}

// Outputs that stand already are replaced through a temporary name beside them; where that
// name cannot fit, only that entry fails, told whole with its reason, and the rest go on.
TEST(safe_extraction, a_temporary_name_too_long_fails_only_its_entry) {
  if (on_windows()) GTEST_SKIP() << "the tool's limit of 4 096 characters is beyond the Linux folders wine maps, and Windows has its own";
  temp_folder folder;
  make_packfile(folder.path(), folder.file("p.qpp_pc"), {{"a.txt", "a"}, {"b.txt", "b"}}, LAYOUTS[0]);
  std::string deep = "w";
  while (deep.size() < 4000) deep += "/" + std::string(200, 'd');
  deep += "/" + std::string(4085 - deep.size() - 1, 'e');
  std::vector<std::string> arguments = {"-strict", "-working_dir", deep, "-extract_packfile", "p.qpp_pc"};
  if (unnamed_files_in(folder.path())) {
    ASSERT_EQ(qtool(arguments, folder.path()).status, 0);
  } else {
    // Without unnamed files even the first extraction needs a temporary name: the files to
    // replace are made from outside.
    std::string make = "mkdir -p " + deep + " && printf a > " + deep + "/a.txt && printf b > " + deep + "/b.txt";
    ASSERT_EQ(run_program("/bin/sh", {"-c", make}, folder.path()).status, 0);
  }
  run_result again = qtool(arguments, folder.path());
  EXPECT_EQ(again.status, 2);
  EXPECT_FALSE(contains(again.errors, "stopped")) << again.errors;
  EXPECT_TRUE(contains(again.errors, "d...d")) << "a line too long gives way in its middle";
  for (const char* name : {"a.txt", "b.txt"}) {
    EXPECT_TRUE(contains(again.errors, std::string(40, 'e') + separator() + name +
                                           ": not written: its path leaves no room for a temporary name\n"))
        << name << "\n" << again.errors;
  }
  // The folder's absolute name is too long for the tests' own reads: look from inside.
  EXPECT_EQ(run_program("/bin/cat", {deep + "/a.txt"}, folder.path()).output, "a");
  EXPECT_EQ(run_program("/bin/ls", {"-A", deep}, folder.path()).output, "a.txt\nb.txt\n");
}

// Lines on standard error spell a path the way this platform does, not with the '\\' the
// system composes names with; standard output is left as it is.
TEST(safe_extraction, diagnostics_spell_paths_as_the_platform_does) {
  if (on_windows()) GTEST_SKIP() << "'\\' is the platform's own separator there";
  temp_folder folder;
  make_packfile(folder.path(), folder.file("p.qpp_pc"), {{"a.txt", "a"}}, LAYOUTS[0]);
  write_file(folder.file("plain"), "a file where a folder would be");
  write_file(folder.file("x.txt"), "x");
  // Both commands fail because plain is a file and plain/sub cannot be made below it. One takes
  // the message from extraction, the other from the combined output of a build, as each composes
  // its path separately in the expected text.
  struct {
    std::vector<std::string> arguments;
    const char* told;
  } cases[] = {
      {{"-working_dir", "plain/sub", "-extract_packfile", "p.qpp_pc"}, "qtool: plain/sub/a.txt: not written"},
      {{"-working_dir", "plain/sub", "-build_packfile", "q.qpp_pc", "-combine_asms", "g.asm_pc", "x.txt"},
       "qtool: plain/sub/g.asm_pc: "},
  };
  for (const auto& c : cases) {
    run_result r = qtool(c.arguments, folder.path());
    EXPECT_TRUE(contains(r.errors, c.told)) << c.told << "\n" << r.errors;
    EXPECT_FALSE(contains(r.errors, "\\")) << r.errors;
  }
}

// ---- A full disk: every output kind keeps its old file, and says why ----

// On one thread the stop is exact; on several, the entries already under way when the disk
// filled may still be written, each whole, and the stop line leaves them out of its count.
TEST(safe_extraction, a_full_disk_stops_the_extraction_and_keeps_old_files) {
  if (on_windows()) GTEST_SKIP() << "Windows sets no file-size limit on a process to stand for a full disk";
  for (const char* threads : {"1", "8"}) {
    for (const layout& l : LAYOUTS) {
      SCOPED_TRACE(std::string(l.label) + " on " + threads + " threads");
      temp_folder folder;
      std::vector<entry_file> entries = {{"small.bin", bytes_of(1000, 1)}, {"big.bin", bytes_of(300000, 2)},
                                         {"after1.bin", bytes_of(10, 3)}, {"after2.bin", bytes_of(20, 4)}};
      make_packfile(folder.path(), folder.file("p.qpp_pc"), entries, l);
      fs::create_directories(folder.file("out"));
      write_file(folder.file("out/big.bin"), "old big");
      run_result r = run_with_file_size_limit(
          QTOOL_PATH, {"-threads", threads, "-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path(), 64);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(folder.file("out/small.bin")), entries[0].bytes);
      EXPECT_EQ(read_file(folder.file("out/big.bin")), "old big");
      EXPECT_TRUE(contains(r.errors, "out" + separator() + "big.bin: not written: File too large\n")) << r.errors;
      EXPECT_FALSE(contains(r.output, "Unable to read")) << r.output;  // the input is not blamed
      EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
      if (std::string(threads) == "1") {
        EXPECT_FALSE(file_exists(folder.file("out/after1.bin")));
        EXPECT_TRUE(contains(r.errors, "qtool: extraction of p.qpp_pc stopped: 3 entries not written\n")) << r.errors;
        continue;
      }
      uint32_t written_after = 0;
      for (size_t i = 2; i < entries.size(); ++i) {
        const std::string path = folder.file("out/" + entries[i].name);
        if (!file_exists(path)) continue;
        EXPECT_EQ(read_file(path), entries[i].bytes);
        ++written_after;
      }
      const std::string stop =
          "qtool: extraction of p.qpp_pc stopped: " + std::to_string(3 - written_after) + " entries not written\n";
      EXPECT_TRUE(contains(r.errors, stop)) << r.errors;
    }
  }
}

// The first build gives a good packfile from small.txt alone. The second adds a source that cannot
// fit under the limit, so it fails after output has begun, and the file of the first build must
// still stand byte for byte.
TEST(safe_build, a_full_disk_keeps_the_old_packfile) {
  if (on_windows()) GTEST_SKIP() << "Windows sets no file-size limit on a process to stand for a full disk";
  temp_folder folder;
  write_file(folder.file("small.txt"), "small");
  ASSERT_EQ(qtool({"-build_packfile", "out.qpp_pc", "small.txt"}, folder.path()).status, 0);
  const std::string old_packfile = read_file(folder.file("out.qpp_pc"));
  write_file(folder.file("big.bin"), bytes_of(300000, 5));
  run_result r = run_with_file_size_limit(QTOOL_PATH, {"-build_packfile", "out.qpp_pc", "small.txt", "big.bin"},
                                          folder.path(), 64);
  EXPECT_TRUE(contains(r.output, "Unable to write packfile out.qpp_pc!\n")) << r.output;
  EXPECT_TRUE(contains(r.errors, "qtool: out.qpp_pc: not written: File too large\n")) << r.errors;
  EXPECT_FALSE(contains(r.output, "big.bin\n"));  // the source is not blamed
  EXPECT_EQ(read_file(folder.file("out.qpp_pc")), old_packfile);
  EXPECT_TRUE(temporaries_in(folder.path()).empty());
}

// ---- Killed at any point: the old file or the whole new one, never a part ----

TEST(safe_build, a_killed_build_leaves_the_old_packfile_or_the_new_one) {
  temp_folder folder;
  fs::create_directories(folder.file("src"));
  for (int i = 0; i < 40; ++i) write_file(folder.file("src/f" + std::to_string(100 + i) + ".bin"), bytes_of(250000, i));
  ASSERT_EQ(qtool({"-build_packfile", "new.qpp_pc", "src/*.bin"}, folder.path()).status, 0);
  ASSERT_EQ(qtool({"-build_packfile", "old.qpp_pc", "src/f100.bin"}, folder.path()).status, 0);
  const std::string complete = read_file(folder.file("new.qpp_pc")), old = read_file(folder.file("old.qpp_pc"));
  std::mt19937 random(14);
  for (int round = 0; round < 12; ++round) {
    write_file(folder.file("out.qpp_pc"), read_file(folder.file("old.qpp_pc")));
    int pid = start_program(QTOOL_PATH, {"-build_packfile", "out.qpp_pc", "src/*.bin"}, folder.path());
    kill_program_after(pid, random() % 30000);
    std::string now = read_file(folder.file("out.qpp_pc"));
    EXPECT_TRUE(now == old || now == complete) << "round " << round << ": " << now.size() << " bytes";
    // Nor anything beside it on Windows: the output the killed run was writing goes with the
    // process. (On Linux the temporary that is to replace a file has a name for the moment
    // of its rename, which the volume spends writing its data back.)
    if (on_windows()) {
      EXPECT_EQ(temporaries_in(folder.path()), std::vector<std::string>{}) << "round " << round;
    }
  }
}

TEST(safe_extraction, a_killed_extraction_leaves_old_files_or_whole_entries) {
  for (const layout& l : {LAYOUTS[0], LAYOUTS[3]}) {
    SCOPED_TRACE(l.label);
    temp_folder folder;
    std::vector<entry_file> entries;
    for (int i = 0; i < 30; ++i) entries.push_back({"e" + std::to_string(10 + i) + ".bin", bytes_of(200000 + i, i)});
    make_packfile(folder.path(), folder.file("p.qpp_pc"), entries, l);
    std::mt19937 random(15);
    for (int round = 0; round < 8; ++round) {
      fs::remove_all(folder.file("out"));
      fs::create_directories(folder.file("out"));
      for (const entry_file& e : entries) write_file(folder.file("out/" + e.name), "old");
      int pid = start_program(QTOOL_PATH, {"-working_dir", "out", "-extract_packfile", "p.qpp_pc"}, folder.path());
      kill_program_after(pid, random() % 20000);
      for (const entry_file& e : entries) {
        std::string now = read_file(folder.file("out/" + e.name));
        EXPECT_TRUE(now == "old" || now == e.bytes) << e.name << " holds " << now.size() << " bytes";
      }
      if (on_windows()) {
        EXPECT_EQ(temporaries_in(folder.file("out")), std::vector<std::string>{}) << "round " << round;
      }
    }
  }
}

// ---- Many runs on one output, many extractions into one folder ----

TEST(safe_build, concurrent_builds_of_one_packfile_leave_one_runs_output) {
  for (int runs : {2, 16}) {
    SCOPED_TRACE(runs);
    temp_folder folder;
    std::set<std::string> complete;
    // Builds made one at a time record each result that a run may leave. They are compared with
    // out.qpp_pc though built as ref.qpp_pc, so the test also relies on a packfile's bytes not
    // depending on its own name.
    for (int i = 0; i < runs; ++i) {
      std::string input = "in" + std::to_string(i) + ".bin";
      write_file(folder.file(input), bytes_of(400000 + 777 * i, i));
      ASSERT_EQ(qtool({"-build_packfile", "ref.qpp_pc", input}, folder.path()).status, 0);
      complete.insert(read_file(folder.file("ref.qpp_pc")));
    }
    // All runs are started before the first is waited for, so that they overlap.
    std::vector<int> pids;
    for (int i = 0; i < runs; ++i) {
      pids.push_back(start_program(QTOOL_PATH, {"-build_packfile", "out.qpp_pc", "in" + std::to_string(i) + ".bin"},
                                   folder.path()));
    }
    // Losing the race is no error: each run must exit with 0, even if another then replaces its
    // output.
    for (int pid : pids) EXPECT_EQ(wait_program(pid), 0);
    // The count is 1 only if the file equals one run's whole result. Which run comes last is left
    // open.
    EXPECT_EQ(complete.count(read_file(folder.file("out.qpp_pc"))), 1u);
    EXPECT_TRUE(temporaries_in(folder.path()).empty());
  }
}

// The folder out does not exist at first, so the runs also compete to create it. The two output
// names are checked separately, because a.bin may come from one run and b.bin from another; only a
// mix inside one file is wrong.
TEST(safe_extraction, concurrent_extractions_into_one_folder_leave_whole_files) {
  for (int runs : {2, 16}) {
    SCOPED_TRACE(runs);
    temp_folder folder;
    // Index 0 collects the contents allowed for a.bin, index 1 those for b.bin.
    std::vector<std::set<std::string>> versions(2);
    for (int i = 0; i < runs; ++i) {
      std::vector<entry_file> entries = {{"a.bin", bytes_of(300000 + i, i)}, {"b.bin", bytes_of(1000 + i, i + 50)}};
      versions[0].insert(entries[0].bytes);
      versions[1].insert(entries[1].bytes);
      // Each packfile gets its own source folder because the entry names are the same for all
      // runs. With 16 runs each layout is used four times, with 2 only the first two are.
      make_packfile(folder.file("src" + std::to_string(i)), folder.file("p" + std::to_string(i) + ".qpp_pc"), entries,
                    LAYOUTS[i % 4]);
    }
    std::vector<int> pids;
    for (int i = 0; i < runs; ++i) {
      pids.push_back(start_program(QTOOL_PATH, {"-working_dir", "out", "-extract_packfile", "p" + std::to_string(i) + ".qpp_pc"},
                                   folder.path()));
    }
    for (int pid : pids) EXPECT_EQ(wait_program(pid), 0);
    EXPECT_EQ(versions[0].count(read_file(folder.file("out/a.bin"))), 1u);
    EXPECT_EQ(versions[1].count(read_file(folder.file("out/b.bin"))), 1u);
    EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
  }
}

// ---- No command consumes its own output ----

TEST(safe_build, the_packfile_being_built_and_temporaries_are_never_packed) {
  temp_folder folder;
  write_file(folder.file("a.txt"), "a");
  write_file(folder.file(".qtool-1-1.tmp"), "left by a killed run");
  // The pattern reaches the tool unexpanded, and the tool searches the folder itself. The
  // comparison below is with the whole list of names, so a packed temporary file would fail it.
  ASSERT_EQ(qtool({"-build_packfile", "all.qpp_pc", "*.*"}, folder.path()).status, 0);
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("all.qpp_pc"))), std::vector<std::string>{"a.txt"});
  // Rebuilt: the earlier packfile of that name is skipped with a line.
  run_result r = qtool({"-build_packfile", "all.qpp_pc", "*.*"}, folder.path());
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("all.qpp_pc"))), std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(contains(r.errors, "qtool: skipped all.qpp_pc: it is the packfile this command writes\n")) << r.errors;
}

// ---- Why an add failed, and inputs the format cannot hold ----

TEST(safe_build, an_add_that_fails_says_which_file_and_why) {
  temp_folder folder;
  write_file(folder.file("a.tga"), "a");
  write_file(folder.file("A.TGA"), "A");
  write_file(folder.file("b.txt"), "b");
  // resize_file needs an existing file, so the comma expression writes an empty one first and then
  // yields its path. Extending fills with zeros, which many file systems store without using the
  // space.
  fs::resize_file((write_file(folder.file("huge1.bin"), ""), folder.file("huge1.bin")), 3ull << 30);
  fs::resize_file((write_file(folder.file("huge2.bin"), ""), folder.file("huge2.bin")), 3ull << 30);
  fs::resize_file((write_file(folder.file("over.bin"), ""), folder.file("over.bin")), 5ull << 30);
  // Each huge file is 3 GiB and fits alone, but two make 6 GiB, so the message must name the
  // second, the one that passes the limit. over.bin is 5 GiB and fails by itself.
  struct {
    std::vector<std::string> files;
    std::string reason;
  } cases[] = {
      {{"b.txt", "*"}, "qtool: *: missing\n"},  // a name of wildcards alone goes to the writer unsearched
      {{"a.tga"}, ": differs only in case from "},  // the search finds both spellings
      {{"b.txt", "b.txt"}, "qtool: b.txt: already added\n"},
      {{"huge1.bin", "huge2.bin"}, "qtool: huge2.bin: over the 4 GiB packfile limit\n"},
      {{"over.bin"}, "qtool: over.bin: over the 4 GiB packfile limit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // A Windows folder cannot hold both spellings: the second file was the first again.
    if (on_windows() && c.reason == ": differs only in case from ") continue;
    std::vector<std::string> arguments = {"-build_packfile", "out.qpp_pc"};
    arguments.insert(arguments.end(), c.files.begin(), c.files.end());
    run_result r = qtool(arguments, folder.path());
    EXPECT_TRUE(contains(r.output, "Unable to add files to packfile out.qpp_pc!\n")) << r.output;
    EXPECT_TRUE(contains(r.errors, c.reason)) << r.errors;
    // This shows that a failed add leaves no output only because none of the cases succeeds: one
    // that did would leave a packfile for the next to find.
    EXPECT_FALSE(file_exists(folder.file("out.qpp_pc")));  // nothing written, not even an empty file
  }
}

// ---- Every packfile the writer accepts, the tool reads back ----

TEST(safe_build, the_largest_packfiles_round_trip) {
  if (under_wine()) GTEST_SKIP() << "100 000 files take many minutes under wine; Windows itself runs this";
  // 65537 is one more than 16 bits can number, and 37000 names of 250 characters come to 9250000
  // bytes.
  struct {
    const char* label;
    int files;
    size_t name_length;
  } cases[] = {{"65 537 entries", 65537, 12}, {"9 MB of names", 37000, 250}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    temp_folder folder;
    fs::create_directories(folder.file("src"));
    std::vector<std::string> names;
    for (int i = 0; i < c.files; ++i) {
      std::string name = "f" + std::to_string(100000 + i);
      // Pads the name to exactly name_length, ending included: for 12, "f100000" has 7 characters,
      // so one x and ".bin" follow. A name_length below 11 would make the unsigned subtraction
      // wrap round.
      name += std::string(c.name_length - name.size() - 4, 'x') + ".bin";
      names.push_back(name);
      // One file in a thousand holds its own index and the rest are empty, which keeps the data
      // small while still showing whether a name received its own content.
      write_file(folder.file("src/" + name), i % 1000 == 0 ? std::to_string(i) : "");
    }
    ASSERT_EQ(qtool({"-build_packfile", "big.qpp_pc", "src/*.bin"}, folder.path()).status, 0);
    run_result listed = qtool({"-list_packfile", "big.qpp_pc"}, folder.path());
    EXPECT_TRUE(contains(listed.output, std::to_string(c.files) + " entries")) << listed.output.substr(0, 300);
    run_result r = qtool({"-working_dir", "out", "-extract_packfile", "big.qpp_pc"}, folder.path());
    EXPECT_TRUE(r.errors.find("Out of") == std::string::npos) << r.errors.substr(0, 300);
    size_t extracted = 0;
    for (const auto& item : fs::directory_iterator(folder.file("out"))) extracted += item.is_regular_file() ? 1 : 0;
    EXPECT_EQ(extracted, static_cast<size_t>(c.files));
    EXPECT_EQ(read_file(folder.file("out/" + names.back())), (c.files - 1) % 1000 == 0 ? std::to_string(c.files - 1) : "");
    // Integer division rounds down to the last file with content: index 65000 for 65537 files and
    // 36000 for 37000. The last file of both cases is an empty one.
    int marked = (c.files - 1) / 1000 * 1000;
    EXPECT_EQ(read_file(folder.file("out/" + names[marked])), std::to_string(marked));
  }
}

// A folder that cannot be written is told once, with how many entries were not written.
TEST(safe_extraction, a_folder_that_cannot_be_written_is_told_once) {
  temp_folder folder;
  make_packfile(folder.path(), folder.file("p.qpp_pc"), {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}}, LAYOUTS[0]);
  write_file(folder.file("taken"), "a file where the folder should be");
  run_result r = qtool({"-working_dir", "taken", "-extract_packfile", "p.qpp_pc"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.errors, "qtool: taken: the working folder cannot be created: ")) << r.errors;
  // The reason is the system's own text, which Windows words its own way.
  const std::string reason = on_windows() ? "" : "Not a directory\n";
  EXPECT_TRUE(contains(r.errors, "qtool: taken" + separator() + "a.txt: not written: " + reason)) << r.errors;
  // The count includes a.txt, the one entry that was tried and named, and the two after it, so
  // b.txt must not appear in any line.
  EXPECT_TRUE(contains(r.errors, "qtool: extraction of p.qpp_pc stopped: 3 entries not written\n")) << r.errors;
  EXPECT_FALSE(contains(r.errors, "b.txt")) << r.errors;
  EXPECT_EQ(read_file(folder.file("taken")), "a file where the folder should be");
}

// ---- A close that fails is a failed output ----

// Network volumes and quotas report a late write error only when the file is closed: such a
// close fails the packfile build and the extracted file alike, before the output is named.
// The old file stays, nothing temporary is left, and the line says why.
TEST(failed_close, fails_the_build_and_the_extraction_and_keeps_the_old_files) {
  temp_folder folder;
  const std::string packfile = folder.file("p.qpp_pc");
  make_packfile(folder.path(), packfile, {{"a.txt", "new a"}}, LAYOUTS[0]);
  const std::string built = read_file(packfile);
  fs::create_directories(folder.file("out"));
  write_file(folder.file("out/a.txt"), "old a");
  const std::string failure = std::string(": not written: ") + os_error_text(os_error_code_io()) + "\n";
  {
    SCOPED_TRACE("packfile build");
    file_fault_scope fault(FAULT_CLOSE_OF_NEW_FILES);
    testing::internal::CaptureStderr();
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.quiet = true;
    ASSERT_TRUE(packfile_build_start(packfile.c_str(), options));
    write_file(folder.file("sources/b.txt"), "b");
    ASSERT_TRUE(packfile_build_add_file(folder.file("sources/b.txt").c_str(), 0));
    EXPECT_FALSE(packfile_build_finish(true));
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fault.faults(), 1);
    EXPECT_TRUE(contains(errors, "p.qpp_pc" + failure)) << errors;
    EXPECT_EQ(read_file(packfile), built);
  }
  {
    SCOPED_TRACE("extraction");
    // The tool's own start-up gives the mount its packfile records and pools.
    cf_shutdown();
    stdout_capture startup;
    tool_startup();
    startup.stop();
    run_outcome_reset();
    const std::string out = folder.file("out");
    tool_settings.working_dir = out.c_str();
    file_fault_scope fault(FAULT_CLOSE_OF_NEW_FILES);
    testing::internal::CaptureStderr();
    stdout_capture output;
    extract_packfile_entries(packfile.c_str(), nullptr, nullptr);
    const std::string printed = output.stop();
    const std::string errors = testing::internal::GetCapturedStderr();
    tool_settings.working_dir = ".";
    EXPECT_EQ(fault.faults(), 1);
    EXPECT_TRUE(contains(errors, "a.txt" + failure)) << printed << errors;
    EXPECT_EQ(run_outcome_level_now(), RUN_OUTCOME_FAILED);
    run_outcome_reset();
    tool_shutdown();
    ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));  // as the other tests have it
    EXPECT_EQ(read_file(folder.file("out/a.txt")), "old a");
  }
  EXPECT_TRUE(temporaries_in(folder.path()).empty());
  EXPECT_TRUE(temporaries_in(folder.file("out")).empty());
}

// The outputs of an asset build (its asm file and str2 packfiles) are written through to the
// disk before they are named, and a write-through that fails fails them; -build_packfile and
// the combined asm are not written through (what that would cost is in the benchmarks).
TEST(write_through, only_the_asset_builds_outputs_are_written_through) {
  temp_folder folder;
  make_packfile(folder.path(), folder.file("old.qpp_pc"), {{"a.txt", "a"}}, LAYOUTS[0]);
  const std::string old_bytes = read_file(folder.file("old.qpp_pc"));
  struct output_case {
    const char* label;
    bool written_through;
    bool (*write)(const std::string& path);
  };
  const output_case CASES[] = {
      {"a packfile build", false,
       [](const std::string& path) {
         packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
         options.quiet = true;
         return packfile_build_start(path.c_str(), options) &&
                packfile_build_finish(true);
       }},
      {"a str2 packfile", true,
       [](const std::string& path) {
         packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
         options.compression_type = ZC_ZLIB_BEST;
         options.condensed = true;
         options.quiet = true;
         if (!packfile_build_start(path.c_str(), options)) return false;
         packfile_build_write_through();
         return packfile_build_finish(true);
       }},
      {"an asm file with its str2 packfiles", true,
       [](const std::string& path) { return stream2_asm_save(path.c_str(), true, PLATFORM_PC, nullptr); }},
      {"a combined asm file", false,
       [](const std::string& path) { return stream2_asm_save(path.c_str(), false, PLATFORM_PC, nullptr); }},
  };
  for (const output_case& c : CASES) {
    SCOPED_TRACE(c.label);
    const std::string path = folder.file("out.bin");
    write_file(path, old_bytes);
    testing::internal::CaptureStderr();
    bool written;
    {
      file_fault_scope fault(FAULT_SYNC);
      written = c.write(path);
      EXPECT_EQ(fault.faults(), c.written_through ? 1 : 0);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, !c.written_through);
    EXPECT_EQ(read_file(path) == old_bytes, c.written_through);
    EXPECT_TRUE(c.write(path)) << "the same output without the fault";
    EXPECT_NE(read_file(path), old_bytes);
    EXPECT_TRUE(temporaries_in(folder.path()).empty());
  }
}

// ---- No output lands at a path other than the one asked ----

// An output name the writer cannot hold whole is refused before anything is written: nothing
// appears at the name cut to fit (a user's file there stays as it was), and the run says so.
// Names that fit exactly are written whole.
TEST(long_output_names, are_refused_never_cut) {
  temp_folder folder;
  write_file(folder.file("a.txt"), "a");
  const std::string dir = std::string(100, 'd') + "/" + std::string(100, 'd');
  fs::create_directories(folder.file(dir));
  // A path of `length` characters in dir, ending in the extension.
  auto path_of = [&](size_t length, const std::string& extension) {
    return dir + "/" + std::string(length - dir.size() - 1 - extension.size(), 'p') + extension;
  };
  const std::string packfile_288 = path_of(288, ".qpp_pc");
  const std::string combined_260 = path_of(260, ".asm_pc");
  struct output_case {
    const char* label;
    std::vector<std::string> arguments;
    std::string asked;  // where the output was asked for
    std::string cut;    // where a cut name would have put it ("" when none)
    int status;
  };
  const output_case CASES[] = {
      {"a packfile name of 288 characters", {"-build_packfile", packfile_288, "a.txt"}, packfile_288,
       packfile_288.substr(0, 259), 2},
      {"a packfile name of 259 characters", {"-build_packfile", path_of(259, ".qpp_pc"), "a.txt"},
       path_of(259, ".qpp_pc"), "", 0},
      {"a combined asm name past the path the asm writer holds",
       {"-build_packfile", "q.qpp_pc", "-combine_asms", combined_260, "a.txt"}, combined_260,
       ("./" + combined_260).substr(0, 255), 2},
  };
  for (const output_case& c : CASES) {
    SCOPED_TRACE(c.label);
    if (!c.cut.empty()) write_file(folder.file(c.cut), "the user's file");
    std::vector<std::string> arguments = {"-strict"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    run_result r = qtool(arguments, folder.path());
    EXPECT_EQ(r.status, c.status) << r.errors;
    EXPECT_EQ(file_exists(folder.file(c.asked)), c.status == 0);
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.errors, "qtool: ")) << r.errors;
    }
    if (!c.cut.empty()) {
      EXPECT_EQ(read_file(folder.file(c.cut)), "the user's file");
    }
    EXPECT_FALSE(file_exists(folder.file("q.qpp_pc")));
    EXPECT_TRUE(temporaries_in(folder.path()).empty());
    EXPECT_TRUE(temporaries_in(folder.file(dir)).empty());
  }
}

// ---- Standard descriptors closed at start ----

// A run started with standard input, output or error closed writes the same bytes as a
// normal run: the first file it opens never takes the closed descriptor and so never
// receives the tool's own lines (the progress line, the packfile messages).
TEST(closed_standard_descriptors, outputs_are_the_same_bytes_as_a_normal_run) {
  if (on_windows()) GTEST_SKIP() << "the shell's descriptor closing is POSIX";
  temp_folder folder;
  write_file(folder.file("a.txt"), bytes_of(100000, 1));
  write_file(folder.file("car.ccar_pc"), bytes_of(3000, 2));
  write_file(folder.file("car.gcar_pc"), bytes_of(9000, 3));
  const std::vector<std::string> OUTPUTS = {"p.qpp_pc", "car.asm_pc", "car.str2_pc"};
  const std::string run = std::string("\"") + QTOOL_PATH +
                          "\" -progress -build_packfile p.qpp_pc a.txt -build_vehicle car car.ccar_pc car.gcar_pc";
  ASSERT_EQ(run_program("/bin/sh", {"-c", run}, folder.path()).status, 0);
  std::vector<std::string> normal;
  for (const std::string& name : OUTPUTS) normal.push_back(read_file(folder.file(name)));
  for (const char* closing : {"2>&-", "1>&-", "0<&-", "0<&- 1>&- 2>&-"}) {
    SCOPED_TRACE(closing);
    for (const std::string& name : OUTPUTS) fs::remove(folder.file(name));
    run_result r = run_program("/bin/sh", {"-c", run + " " + closing}, folder.path());
    EXPECT_EQ(r.status, 0);
    for (size_t i = 0; i < OUTPUTS.size(); ++i) EXPECT_EQ(read_file(folder.file(OUTPUTS[i])), normal[i]) << OUTPUTS[i];
  }
}

// A close that fails on one thread fails on many alike: each failed output is told in the
// entries' order, the files an earlier run left stay, and nothing temporary is left.
TEST(failed_close, is_told_alike_on_every_number_of_threads) {
  std::vector<entry_file> entries;
  for (int i = 0; i < 40; ++i) entries.push_back({"e" + std::to_string(i) + ".bin", bytes_of(100 + i * 997, i)});
  const uint32_t threads_before = packfile_write_threads();
  for (const layout& l : LAYOUTS) {
    SCOPED_TRACE(l.label);
    temp_folder folder;
    const std::string packfile = folder.file("p.qpp_pc");
    make_packfile(folder.path(), packfile, entries, l);
    std::string one_printed, one_errors;
    for (uint32_t threads : {1u, 2u, 8u}) {
      SCOPED_TRACE(threads);
      const std::string out = folder.file("out" + std::to_string(threads));
      fs::create_directories(out);
      write_file(out + "/e3.bin", "old e3");
      cf_shutdown();
      stdout_capture startup;
      tool_startup();
      startup.stop();
      run_outcome_reset();
      packfile_write_set_threads(threads);
      tool_settings.working_dir = out.c_str();
      std::string printed, errors;
      {
        file_fault_scope fault(FAULT_CLOSE_OF_NEW_FILES);
        testing::internal::CaptureStderr();
        stdout_capture output;
        extract_packfile_entries(packfile.c_str(), nullptr, nullptr);
        printed = output.stop();
        errors = testing::internal::GetCapturedStderr();
        EXPECT_EQ(fault.faults(), 40);
      }
      tool_settings.working_dir = ".";
      EXPECT_EQ(run_outcome_level_now(), RUN_OUTCOME_FAILED);
      run_outcome_reset();
      packfile_write_set_threads(threads_before);
      tool_shutdown();
      ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));  // as the other tests have it
      EXPECT_EQ(read_file(out + "/e3.bin"), "old e3");
      EXPECT_FALSE(file_exists(out + "/e4.bin"));
      EXPECT_TRUE(temporaries_in(out).empty());
      // The lines name the output folder, which differs per run.
      for (std::string* text : {&printed, &errors}) {
        for (size_t at; (at = text->find(out)) != std::string::npos;) text->replace(at, out.size(), "OUT");
      }
      if (threads == 1) {
        one_printed = printed;
        one_errors = errors;
        EXPECT_TRUE(contains(errors, "e39.bin: not written")) << errors;
      } else {
        EXPECT_EQ(printed, one_printed);
        EXPECT_EQ(errors, one_errors);
      }
    }
  }
}
