// Many qtool processes at once in one folder: each builds a packfile of its own files,
// combines an asm file of its own and extracts its packfile and one more of another layout
// into folders of its own. Every process must finish with its own outputs exact, and
// nothing may be left in the folder or the temporary folder that no process was asked to
// write (no shared scratch names, no lock files).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const int PROCESSES = 32;

std::string bytes_for(int process, int file, size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + process * 7 + file * 29 + (i >> 9)) & 0xFF);
  return bytes;
}

struct source_file {
  std::string name;
  std::string bytes;
};

// Files of process p: s<p>_a.bin (large enough that the runs overlap), s<p>_b.txt, s<p>_c.dat (empty).
std::vector<source_file> sources_of(int p) {
  char prefix[16];
  snprintf(prefix, sizeof prefix, "s%02d_", p);
  return {{std::string(prefix) + "a.bin", bytes_for(p, 0, 300000 + 1000 * p)},
          {std::string(prefix) + "b.txt", bytes_for(p, 1, 77 + p)},
          {std::string(prefix) + "c.dat", ""}};
}

std::string numbered(const char* stem, int p, const char* tail) {
  char text[64];
  snprintf(text, sizeof text, "%s%02d%s", stem, p, tail);
  return text;
}

// The layouts the second packfile of each process comes in, made here by the writer.
struct layout {
  bool condensed;
  uint32_t compression;
};
const layout LAYOUTS[] = {{false, ZC_NONE}, {true, ZC_NONE}, {false, ZC_ZLIB_BEST}, {true, ZC_ZLIB_BEST}};

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// What the script does, where no POSIX shell is: a thread per process, every process started
// before any is waited for, each one's output and status kept in logs under the same names.
void run_all_at_once(const std::string& folder, const temp_folder& logs, const std::string& scratch) {
  const char* saved = getenv("TMP");
  std::string kept = saved ? saved : "";
  set_environment("TMP", scratch.c_str());  // the processes' temporary folder
  std::vector<run_result> results(PROCESSES);
  std::vector<std::thread> runs;
  for (int p = 0; p < PROCESSES; ++p) {
    const std::string n = numbered("", p, "");
    std::vector<std::string> arguments = {"-build_packfile", "p" + n + ".qpp_pc", "-combine_asms", "g" + n + ".asm_pc",
                                          "s" + n + "_*", "-working_dir", "o" + n, "-extract_packfile",
                                          "p" + n + ".qpp_pc", "-working_dir", "x" + n, "-extract_packfile",
                                          "m" + n + ".qpp_pc"};
    runs.emplace_back([&results, p, arguments, &folder] { results[p] = run_program(QTOOL_PATH, arguments, folder); });
  }
  for (std::thread& run : runs) run.join();
  set_environment("TMP", saved ? kept.c_str() : nullptr);
  for (int p = 0; p < PROCESSES; ++p) {
    const std::string n = numbered("", p, "");
    write_file(logs.file("out" + n), results[p].output + results[p].errors);
    write_file(logs.file("status" + n), std::to_string(results[p].status) + "\n");
  }
}

}  // namespace

TEST(concurrent_runs, thirty_two_processes_in_one_folder_keep_to_their_own_files) {
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));
  temp_folder folder;
  temp_folder logs;
  temp_folder scratch;  // the processes' temporary folder
  std::set<std::string> expected;
  for (int p = 0; p < PROCESSES; ++p) {
    for (const source_file& file : sources_of(p)) {
      write_file(folder.file(file.name), file.bytes);
      expected.insert(file.name);
    }
    // The second packfile holds the first two sources of the process, in another layout.
    const layout& l = LAYOUTS[p % 4];
    const std::string made = numbered("m", p, ".qpp_pc");
    packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
    options.compression_type = l.compression;
    options.condensed = l.condensed;
    options.quiet = true;
    ASSERT_TRUE(packfile_build_start(folder.file(made).c_str(), options));
    for (int f = 0; f < 2; ++f) {
      ASSERT_TRUE(packfile_build_add_file(folder.file(sources_of(p)[f].name).c_str(), 0));
    }
    ASSERT_TRUE(packfile_build_finish(true));
    expected.insert(made);
    expected.insert(numbered("p", p, ".qpp_pc"));
    expected.insert(numbered("g", p, ".asm_pc"));
    expected.insert(numbered("o", p, ""));
    expected.insert(numbered("x", p, ""));
  }

  // All processes are started before any is waited for.
  const std::string script =
      "qtool=\"$1\"; logs=\"$2\"; export TMPDIR=\"$3\"\n"
      "p=0\n"
      "while [ $p -lt " + std::to_string(PROCESSES) + " ]; do\n"
      "  n=$(printf %02d $p)\n"
      "  ( \"$qtool\" -build_packfile p$n.qpp_pc -combine_asms g$n.asm_pc \"s${n}_*\""
      " -working_dir o$n -extract_packfile p$n.qpp_pc -working_dir x$n -extract_packfile m$n.qpp_pc"
      " > \"$logs/out$n\" 2>&1; echo $? > \"$logs/status$n\" ) &\n"
      "  p=$((p + 1))\n"
      "done\n"
      "wait\n";
  if (on_windows()) {
    run_all_at_once(folder.path(), logs, scratch.path());
  } else {
    run_result all = run_program("/bin/sh", {"-c", script, "sh", QTOOL_PATH, logs.path(), scratch.path()}, folder.path());
    ASSERT_EQ(all.status, 0) << all.errors;
  }

  for (int p = 0; p < PROCESSES; ++p) {
    SCOPED_TRACE("process " + std::to_string(p));
    const std::string n = numbered("", p, "");
    EXPECT_EQ(read_file(logs.file("status" + n)), "0\n");
    const std::string output = read_file(logs.file("out" + n));
    EXPECT_EQ(output.find("Unable"), std::string::npos) << output;
    EXPECT_EQ(output.find("Error"), std::string::npos) << output;
    EXPECT_EQ(output.find("Assertion"), std::string::npos) << output;

    const std::vector<source_file> sources = sources_of(p);
    std::set<std::string> own, second;
    for (const source_file& file : sources) {
      own.insert(file.name);
      EXPECT_EQ(read_file(folder.file(numbered("o", p, "/") + file.name)), file.bytes) << file.name;
    }
    // The combined asm file is stored in the packfile and so extracted with the rest.
    own.insert(numbered("g", p, ".asm_pc"));
    EXPECT_EQ(names_in(folder.file(numbered("o", p, ""))), own);
    for (int f = 0; f < 2; ++f) {
      second.insert(sources[f].name);
      EXPECT_EQ(read_file(folder.file(numbered("x", p, "/") + sources[f].name)), sources[f].bytes);
    }
    EXPECT_EQ(names_in(folder.file(numbered("x", p, ""))), second);
    EXPECT_EQ(read_file(folder.file(numbered("o", p, "/g") + n + ".asm_pc")),
              read_file(folder.file(numbered("g", p, ".asm_pc"))));
  }
  EXPECT_EQ(names_in(folder.path()), expected);
  EXPECT_TRUE(names_in(scratch.path()).empty()) << "something was left in the temporary folder";
}

// Two runs retrying one build at once: each meets the packfile the other has just put in
// place under its own name, and neither packs it. Every packfile each run extracts right
// after its build (its own or the other's, both whole) holds the sources alone.
TEST(concurrent_runs, two_runs_on_one_output_never_pack_each_others_packfile) {
  temp_folder folder;
  const std::set<std::string> sources = {"a.bin", "b.txt"};
  write_file(folder.file("a.bin"), bytes_for(0, 0, 400000));
  write_file(folder.file("b.txt"), bytes_for(0, 1, 99));
  const int RUNS = 2, ROUNDS = 12;
  std::vector<std::vector<run_result>> results(RUNS, std::vector<run_result>(ROUNDS));
  std::vector<std::thread> runs;
  for (int r = 0; r < RUNS; ++r) {
    runs.emplace_back([&results, r, &folder] {
      for (int i = 0; i < ROUNDS; ++i) {
        std::string extracted = numbered("x", r * 100 + i, "");
        results[r][i] = run_program(QTOOL_PATH, {"-build_packfile", "p.qpp_pc", "*.*", "-working_dir", extracted,
                                                 "-extract_packfile", "p.qpp_pc"},
                                    folder.path());
      }
    });
  }
  for (std::thread& run : runs) run.join();
  for (int r = 0; r < RUNS; ++r) {
    for (int i = 0; i < ROUNDS; ++i) {
      SCOPED_TRACE("run " + std::to_string(r) + ", round " + std::to_string(i));
      const run_result& result = results[r][i];
      EXPECT_EQ(result.status, 0);
      std::set<std::string> extracted = names_in(folder.file(numbered("x", r * 100 + i, "")));
      // Windows refuses to replace a file another process has open (here the other run's
      // extraction): that build is not written, and nothing else may go wrong.
      bool refused = on_windows() && result.output.find("Unable to write packfile p.qpp_pc!") != std::string::npos;
      if (!refused) {
        EXPECT_EQ(result.output.find("Unable"), std::string::npos) << result.output << result.errors;
        EXPECT_EQ(extracted, sources);
      }
      for (const std::string& name : extracted) EXPECT_EQ(sources.count(name), 1u) << name;
    }
  }
  EXPECT_EQ(packfile_entry_names(read_file(folder.file("p.qpp_pc"))), (std::vector<std::string>{"a.bin", "b.txt"}));
}
