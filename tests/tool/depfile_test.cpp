// "-depfile FILE": the Make rules of a run's builds, read back by real Make, Ninja and CMake
// builds; and "-quiet", the build log without the writer's progress lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "tool/depfile.h"

namespace {

// Checks the escaping of single paths in process, then runs the tool in a temporary folder and
// compares the text of the dependency file it leaves. depfile_run owns that folder and the helpers
// that fill, run in and read it; depfile_build_system adds a small source tree and a way to run
// outside build tools there. The last two tests declare no inputs to the build tool, so a rebuild
// after a touch shows that the rules were read. Each of them builds once first, because the rules
// exist only after a run.
struct escape_case {
  const char* path;
  const char* written;  // null: no dependency file can hold it
};

TEST(depfile_escape, make_and_ninja_read_back_every_path) {
  const escape_case cases[] = {
      {"plain/file_1.tga", "plain/file_1.tga"},
      {"sub dir/a b.tga", "sub\\ dir/a\\ b.tga"},
      {"price$5.txt", "price$$5.txt"},
      {"take#2.txt", "take\\#2.txt"},
      {"C:/data/x.tga", "C:/data/x.tga"},  // a drive
      {"C:\\data\\x.tga", "C:/data/x.tga"},
      {"take:2.txt", "take\\:2.txt"},
      {"/abs/C:/x.txt", "/abs/C\\:/x.txt"},
      {"data\\textures\\x.tga", "data/textures/x.tga"},  // '\\' separates on both platforms
      {"a\\ b", "a/\\ b"},
      {"%(){}=@!,~+-.txt", "%(){}=@!,~+-.txt"},
      {"line\nbreak.txt", nullptr},
      {"carriage\rreturn.txt", nullptr},
      {"tab\there.txt", nullptr},
  };
  for (const escape_case& c : cases) {
    // Starting from "x" instead of an empty string shows that an accepted path is appended and
    // that a refused one leaves the text as it was.
    std::string out = "x";
    bool written = depfile_escape(c.path, &out);
    EXPECT_EQ(written, c.written != nullptr) << c.path;
    EXPECT_EQ(out, c.written ? std::string("x") + c.written : "x") << c.path;
  }
}

// The full path of a program on PATH, or empty.
std::string program_on_path(const char* name) {
  const char* path = getenv("PATH");
  std::string folders = path ? path : "";
  size_t start = 0;
  // The comparison includes the end so that the last folder is tried too: for "/a:/b" start goes
  // 0, 3, then 6, past the size of 5. An empty PATH takes one pass and finds nothing.
  while (start <= folders.size()) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    std::string candidate = folders.substr(start, end - start) + "/" + name;
    // An empty element would otherwise become "/" plus the name and look in the root folder.
    if (end > start && std::filesystem::exists(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

class depfile_run : public ::testing::Test {
 protected:
  temp_folder folder;
  // Parent folders are made first, so a test can name "data/a.tga" without preparing data.
  void put(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(folder.file(name)).parent_path());
    write_file(folder.file(name), bytes);
  }
  // The tool runs inside the folder, so relative names on its command line resolve there.
  run_result qtool(const std::vector<std::string>& arguments) { return run_program(QTOOL_PATH, arguments, folder.path()); }
  std::string depfile(const std::string& name = "out.d") { return read_text_file(folder.file(name)); }
  // The folder as the rules spell the start of an input's whole path ('/' separates).
  std::string whole_path_of_folder() {
    // Only separators are changed, so the expected texts rely on a folder path without spaces or
    // other characters that the rules escape.
    std::string path = folder.path() + "/";
    for (char& c : path) {
      if (c == '\\') c = '/';
    }
    return path;
  }
};

TEST_F(depfile_run, a_packfile_build_names_every_file_it_read) {
  put("data/a b.tga", "tga");
  put("data/c#1.tga", "tga");
  put("data/skip.txt", "txt");
  // A file without bytes still counts as an input and must appear in the rule.
  put("empty.bin", "");
  put("list.rsp", "empty.bin\n");
  // "-depfile" stands inside the packfile's file list here and must neither end the list nor be
  // packed.
  run_result r = qtool({"-strict", "-build_packfile", "out.qpp_pc", "data/*.tga", "-depfile", "out.d", "@list.rsp"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(r.output, "qdir_restore: Qdir file 'qdir_pc' not found!.\nWRITING PACKFILE HEADER...\n\n"
                      "WRITING PACKFILE DIRECTORY BLOCK...\n\nempty.bin\n");  // the default log stays
  std::string at = whole_path_of_folder();  // inputs by their whole paths
  // The response file comes first although it is the last argument; data/skip.txt is absent
  // because the pattern does not match it.
  EXPECT_EQ(depfile(), "out.qpp_pc: \\\n  " + at + "list.rsp \\\n  " + at + "data/a\\ b.tga \\\n  " + at +
                           "data/c\\#1.tga \\\n  " + at + "empty.bin\n");
}

TEST_F(depfile_run, merged_asm_files_and_asset_halves_are_inputs_and_outputs_are_not) {
  put("car.ccar_pc", std::string(100, 'c'));
  put("car.gcar_pc", std::string(300, 'g'));
  put("readme.txt", "r");
  // Only car.ccar_pc is named on the command line, yet the rule must also list its other half,
  // car.gcar_pc.
  ASSERT_EQ(qtool({"-strict", "-depfile", "car.d", "-build_vehicle", "car", "car.ccar_pc"}).status, 0);
  std::string at = whole_path_of_folder();
  EXPECT_EQ(depfile("car.d"), "car.asm_pc car.str2_pc: \\\n  " + at + "car.ccar_pc \\\n  " + at + "car.gcar_pc\n");
  // A second build in the same run: one rule per build, the combined asm file an output only.
  run_result r = qtool({"-strict", "-depfile", "all.d", "-working_dir", "wd", "-build_packfile", "out.qpp_pc",
                        "-combine_asms", "global.asm_pc", "*.asm_pc", "readme.txt", "-build_packfile", "two.qpp_pc",
                        "readme.txt"});
  ASSERT_EQ(r.status, 0) << r.errors;
  EXPECT_EQ(depfile("all.d"),
            "out.qpp_pc wd/global.asm_pc: \\\n  " + at + "car.asm_pc \\\n  " + at + "readme.txt\n" +
                "two.qpp_pc: \\\n  " + at + "readme.txt\n");
}

TEST_F(depfile_run, a_failed_build_leaves_the_old_dependency_file) {
  put("a.txt", "a");
  ASSERT_EQ(qtool({"-strict", "-depfile", "out.d", "-build_packfile", "out.qpp_pc", "a.txt"}).status, 0);
  std::string before = depfile();
  struct failing_case {
    std::vector<std::string> arguments;
    int status;
  };
  // The second case has a build that succeeds before one that fails: the run must then write no
  // rules at all, not those of the good build alone.
  const failing_case cases[] = {
      {{"-build_packfile", "out.qpp_pc", "a.txt", "missing.txt"}, 2},
      {{"-build_packfile", "good.qpp_pc", "a.txt", "-build_packfile", "out.qpp_pc", "missing_*.txt"}, 2},
      {{"-extract_packfile", "out.qpp_pc"}, 2},  // no build: nothing to write
  };
  for (const failing_case& c : cases) {
    std::vector<std::string> arguments = {"-strict", "-depfile", "out.d"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    run_result r = qtool(arguments);
    EXPECT_EQ(r.status, c.status) << c.arguments[1] << r.errors;
    EXPECT_NE(r.errors.find("qtool: out.d: dependency file"), std::string::npos) << r.errors;
    // The earlier rules must survive byte for byte, since every case names the same out.d.
    EXPECT_EQ(read_text_file(folder.file("out.d")), before) << c.arguments[1];
  }
  // As the last argument, "-depfile" has no name to take, which must fail the run.
  run_result r = qtool({"-strict", "-build_packfile", "x.qpp_pc", "a.txt", "-depfile"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.errors.find("qtool: -depfile takes the name"), std::string::npos) << r.errors;
}

TEST_F(depfile_run, quiet_leaves_out_the_progress_lines_and_keeps_the_failures) {
  put("a.txt", "a");
  put("empty.bin", "");
  run_result r = qtool({"-build_packfile", "out.qpp_pc", "a.txt", "empty.bin", "-quiet"});
  EXPECT_EQ(r.output, "");
  EXPECT_EQ(r.status, 0);
  // Kept before the next run writes the same packfile name again, so the comparison covers quiet
  // against default output.
  std::string quiet_bytes = read_file(folder.file("out.qpp_pc"));
  qtool({"-build_packfile", "out.qpp_pc", "a.txt", "empty.bin"});
  EXPECT_EQ(read_file(folder.file("out.qpp_pc")), quiet_bytes);
  // The environment variable must act like the option; it is cleared right after the run so that
  // later tool runs from this process are not affected.
  set_environment("QTOOL_QUIET", "1");
  // The first build fails on a pattern without matches, the second on a.txt given twice; both
  // failures must show despite the quiet setting.
  r = qtool({"-build_packfile", "out.qpp_pc", "a.txt", "missing_*.txt", "-build_packfile", "two.qpp_pc", "a.txt", "a.txt"});
  set_environment("QTOOL_QUIET", nullptr);
  EXPECT_EQ(r.output, "Unable to find file missing_*.txt!\nUnable to add files to packfile two.qpp_pc!\n");
  if (on_windows()) return;  // no file size limit to run under
  // The 300000 bytes are meant to exceed the file size limit, so that writing the packfile fails
  // part way.
  put("big.bin", std::string(reinterpret_cast<const char*>(random_bytes(300000, 7).data()), 300000));
  r = run_with_file_size_limit(QTOOL_PATH, {"-quiet", "-build_packfile", "out.qpp_pc", "a.txt", "big.bin"},
                               folder.path(), 64);
  EXPECT_EQ(r.output, "ERROR: Unable to write output!\nUnable to write packfile out.qpp_pc!\n");  // the writer's own
}

// A build system that knows the command's inputs only from its dependency file.
class depfile_build_system : public depfile_run {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running.
    if (on_windows()) GTEST_SKIP() << "the build systems are those of this machine";
    put("data/a.tga", "a");
    put("data/b.tga", "b");
    put("list.rsp", "data/*.tga\n");
  }
  // Runs a build tool in the folder; its output.
  std::string build(const std::string& tool, const std::vector<std::string>& arguments, const std::string& in) {
    run_result r = run_program(tool, arguments, folder.file(in));
    EXPECT_EQ(r.status, 0) << r.output << r.errors;
    // Both streams are joined, so a test need not know which one a build tool reports on.
    return r.output + r.errors;
  }
  // Newer than every output built so far, and not in the future, which would keep it dirty.
  void touch(const std::string& name) {
    // The bytes stay the same, so a rebuild afterwards comes from the time alone.
    std::filesystem::last_write_time(folder.file(name), std::filesystem::file_time_type::clock::now());
  }
};

TEST_F(depfile_build_system, ninja_rebuilds_what_a_touched_input_changes) {
  std::string ninja = program_on_path("ninja");
  if (ninja.empty()) GTEST_SKIP() << "ninja is not installed";
  // The build line lists no inputs. "$out.d" expands to out.qpp_pc.d, and "deps = gcc" makes Ninja
  // move its content into its own log.
  put("build.ninja", std::string("rule pack\n  command = ") + QTOOL_PATH +
                         " -strict -quiet -depfile $out.d -build_packfile $out @list.rsp\n"
                         "  depfile = $out.d\n  deps = gcc\n  description = PACK $out\n"
                         "build out.qpp_pc: pack\n");
  EXPECT_NE(build(ninja, {}, "").find("PACK out.qpp_pc"), std::string::npos);
  // Without a change nothing may run: a rule with a wrong target or a missing input would show up
  // here as needless work.
  EXPECT_NE(build(ninja, {}, "").find("no work to do"), std::string::npos);
  touch("data/b.tga");
  EXPECT_NE(build(ninja, {}, "").find("PACK out.qpp_pc"), std::string::npos);
  EXPECT_NE(build(ninja, {}, "").find("no work to do"), std::string::npos);
  // The response file is an input in its own right, since editing it can change what is packed.
  touch("list.rsp");
  EXPECT_NE(build(ninja, {}, "").find("PACK out.qpp_pc"), std::string::npos);
  // Asks Ninja for the inputs it recorded, which shows that both files matched by the pattern got
  // there.
  std::string deps = build(ninja, {"-t", "deps"}, "");
  EXPECT_NE(deps.find("data/a.tga"), std::string::npos) << deps;
  EXPECT_NE(deps.find("data/b.tga"), std::string::npos) << deps;
}

TEST_F(depfile_build_system, cmake_rebuilds_what_a_touched_input_changes) {
  std::string cmake = program_on_path("cmake");
  if (cmake.empty()) GTEST_SKIP() << "cmake is not installed";
  // The command has DEPFILE but no DEPENDS, so CMake learns the inputs from out.d.
  // WORKING_DIRECTORY lets @list.rsp and its pattern resolve in the test's folder, and NONE avoids
  // the need for a compiler.
  put("src/CMakeLists.txt", std::string("cmake_minimum_required(VERSION 3.21)\nproject(depfile_check NONE)\n"
                                        "add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/out.qpp_pc\n"
                                        "  COMMAND \"") +
                                QTOOL_PATH +
                                "\" -strict -quiet -depfile ${CMAKE_BINARY_DIR}/out.d -build_packfile "
                                "${CMAKE_BINARY_DIR}/out.qpp_pc @list.rsp\n"
                                "  WORKING_DIRECTORY " + folder.path() + "\n"
                                "  DEPFILE ${CMAKE_BINARY_DIR}/out.d\n  COMMENT \"packing out\" VERBATIM)\n"
                                "add_custom_target(pack ALL DEPENDS ${CMAKE_BINARY_DIR}/out.qpp_pc)\n");
  std::vector<std::string> generators = {"Unix Makefiles"};
  if (!program_on_path("ninja").empty()) generators.push_back("Ninja");
  for (const std::string& generator : generators) {
    // A CMake build tree belongs to one generator, so each gets its own folder and starts without
    // an output.
    std::string binary = generator == "Ninja" ? "ninja_build" : "make_build";
    build(cmake, {"-S", "src", "-B", binary, "-G", generator}, "");
    EXPECT_NE(build(cmake, {"--build", binary}, "").find("packing out"), std::string::npos) << generator;
    EXPECT_EQ(build(cmake, {"--build", binary}, "").find("packing out"), std::string::npos) << generator;
    touch("data/a.tga");
    EXPECT_NE(build(cmake, {"--build", binary}, "").find("packing out"), std::string::npos) << generator;
    EXPECT_EQ(build(cmake, {"--build", binary}, "").find("packing out"), std::string::npos) << generator;
  }
}

}  // namespace
