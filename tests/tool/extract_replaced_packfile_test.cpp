// A build replaces a packfile by renaming a new one over it while extractions and verifies of
// that packfile run: each run reads the directory and the data of one version, so every
// extracted tree is one version whole and verify finds nothing wrong with either.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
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

struct layout {
  const char* name;
  bool condensed;
  uint32_t compression;
};

const layout LAYOUTS[] = {
    {"plain", false, ZC_NONE},
    {"condensed", true, ZC_NONE},
    {"compressed", false, ZC_ZLIB_FAST},
    {"stream", true, ZC_ZLIB_FAST},
};

typedef std::map<std::string, std::string> tree;

// Two versions of one packfile: the same names, other sizes and other bytes, so that the
// sizes of one with the bytes of the other match neither.
tree version_files(int version) {
  std::vector<uint8_t> head = random_bytes(version ? 41000 : 23000, 11 + version);
  std::vector<uint8_t> tail = text_bytes(version ? 900 : 70000);
  std::vector<uint8_t> small = random_bytes(version ? 3000 : 100, 5 + version);
  return {{"a.bin", std::string(head.begin(), head.end()) + std::string(tail.begin(), tail.end())},
          {"b.txt", std::string(small.begin(), small.end())},
          {"c.dat", ""}};
}

std::string build_version(const temp_folder& folder, const layout& kind, int version) {
  const std::string sources = folder.file(std::string("v") + std::to_string(version));
  fs::create_directories(sources);
  const std::string path = folder.file(std::string("v") + std::to_string(version) + "_" + kind.name + ".qpp_pc");
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = kind.compression;
  options.condensed = kind.condensed;
  options.quiet = true;
  EXPECT_TRUE(packfile_build_start(path.c_str(), options));
  for (const auto& file : version_files(version)) {
    write_file(sources + "/" + file.first, file.second);
    EXPECT_TRUE(packfile_build_add_file((sources + "/" + file.first).c_str(), 0));
  }
  EXPECT_TRUE(packfile_build_finish(true));
  return path;
}

tree tree_in(const std::string& folder) {
  tree files;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
    files[entry.path().filename().string()] = read_file(entry.path().string());
  }
  return files;
}

// Puts a copy of one version over the packfile's name by rename, as a build does.
void replace_by_rename(const std::string& from, const std::string& scratch, const std::string& to) {
  std::error_code error;
  fs::copy_file(from, scratch, fs::copy_options::overwrite_existing, error);
  if (!error) fs::rename(scratch, to, error);
}

// The line each run gives qtool, with its output folders numbered n.
std::vector<std::string> run_line(const std::string& n) {
  return {"-strict", "-working_dir", "x" + n, "-extract_packfile", "p.qpp_pc", "-working_dir", "y" + n,
          "-extract_entries", "p.qpp_pc", "*.bin", "-verify_packfile", "p.qpp_pc"};
}

// Runs `runners` loops of `runs` qtool runs at once while a build loop renames the two versions
// over p.qpp_pc in turn; the result of run r_i is kept as out_<r>_<i> and status_<r>_<i>. Where
// there is fork, a shell runs the loops as processes: a thread forking while another holds
// the allocator's lock could leave the child waiting for ever.
void run_while_replacing(const std::string& folder, const std::string built[2], int runners, int runs) {
  const std::string packfile = folder + "/p.qpp_pc";
  if (!on_windows()) {
    std::string line;
    for (const std::string& argument : run_line("${r}_$i")) line += " \"" + argument + "\"";
    const std::string script =
        "qtool=\"$1\"\n"
        "( while [ ! -e stop ]; do cp \"$2\" t && mv t p.qpp_pc; cp \"$3\" t && mv t p.qpp_pc; done ) &\n"
        "builds=$!\n"
        "r=0; pids=\"\"\n"
        "while [ $r -lt " + std::to_string(runners) + " ]; do\n"
        "  ( i=0; while [ $i -lt " + std::to_string(runs) + " ]; do\n"
        "      \"$qtool\"" + line + " > out_${r}_$i 2>&1; echo $? > status_${r}_$i; i=$((i + 1)); done ) &\n"
        "  pids=\"$pids $!\"; r=$((r + 1))\n"
        "done\n"
        "wait $pids; touch stop; wait $builds\n";
    run_result all = run_program("/bin/sh", {"-c", script, "sh", QTOOL_PATH, built[1], built[0]}, folder);
    ASSERT_EQ(all.status, 0) << all.errors;
    return;
  }
  std::atomic<bool> done(false);
  std::thread builds([&] {
    for (int turn = 1; !done; ++turn) replace_by_rename(built[turn % 2], folder + "/scratch", packfile);
  });
  std::vector<std::thread> loops;
  for (int r = 0; r < runners; ++r) {
    loops.emplace_back([&, r] {
      for (int i = 0; i < runs; ++i) {
        const std::string n = std::to_string(r) + "_" + std::to_string(i);
        run_result result = run_program(QTOOL_PATH, run_line(n), folder);
        write_file(folder + "/out_" + n, result.output + result.errors);
        write_file(folder + "/status_" + n, std::to_string(result.status) + "\n");
      }
    });
  }
  for (std::thread& loop : loops) loop.join();
  done = true;
  builds.join();
}

}  // namespace

TEST(extract_replaced_packfile, every_tree_is_one_version_while_builds_rename_over_the_packfile) {
  ASSERT_TRUE(cf_init(nullptr, nullptr, 0, /*qdir_setup=*/false));
  const int RUNNERS = 3;
  const int RUNS = under_wine() ? 4 : 12;
  const tree versions[2] = {version_files(0), version_files(1)};
  const tree first_only = {{"a.bin", versions[0].at("a.bin")}};
  const tree second_only = {{"a.bin", versions[1].at("a.bin")}};
  for (const layout& kind : LAYOUTS) {
    SCOPED_TRACE(kind.name);
    temp_folder folder;
    const std::string built[2] = {build_version(folder, kind, 0), build_version(folder, kind, 1)};
    replace_by_rename(built[0], folder.file("scratch"), folder.file("p.qpp_pc"));
    run_while_replacing(folder.path(), built, RUNNERS, RUNS);
    for (int r = 0; r < RUNNERS; ++r) {
      for (int i = 0; i < RUNS; ++i) {
        const std::string n = std::to_string(r) + "_" + std::to_string(i);
        SCOPED_TRACE("run " + n);
        const std::string output = read_file(folder.file("out_" + n));
        EXPECT_EQ(read_file(folder.file("status_" + n)), "0\n") << output;
        EXPECT_NE(output.find("Packfile p.qpp_pc: 3 entries verified, 0 problems\n"), std::string::npos) << output;
        const tree extracted = tree_in(folder.file("x" + n));
        EXPECT_TRUE(extracted == versions[0] || extracted == versions[1]) << "a tree that is neither version";
        const tree chosen = tree_in(folder.file("y" + n));
        EXPECT_TRUE(chosen == first_only || chosen == second_only) << "an entry that is neither version";
      }
    }
  }
}
