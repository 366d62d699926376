#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qlib/console/console.h"
#include "qlib/memory/memory_status.h"
#include "qlib/util/diagnostic.h"
#include "support/test_support.h"
#include "tool/run_outcome_internal.h"
#include "tool/startup.h"

// The error reporter's console entries live in a file that nothing else references, so
// only the start-up's own call puts them in the registry; the tool must find every one.
TEST(startup, registers_the_error_reporters_console_entries) {
  stdout_capture output;
  tool_startup();
  const char* const names[] = {"Suppress_asserts", "Suppress_errors", "log_asserts",
                               "debug_filter", "debug_filter_reset_all",
                               "Debug_filtering_enable",
                               "Debug_filtering_reverse_filtering_enabled"};
  for (const char* name : names) {
    const console_command* command = console_find_command(name);
    ASSERT_NE(command, nullptr) << name;
    EXPECT_TRUE(command->enabled) << name;
  }
  tool_shutdown();
  output.stop();
}

namespace {

// One command as a user runs it, with the files it writes (under the test's folder).
struct memory_case {
  const char* name;
  std::vector<std::string> arguments;
  std::vector<std::string> outputs;
  bool needs_game_pools;  // fits containers, so the game's pools are set up for it
};

// What a run wrote, so that a run under a limit can be held against one without.
struct run_record {
  run_result result;
  std::vector<std::string> outputs;  // bytes per output, "(absent)" when not written
};

void put_bytes(const temp_folder& folder, const std::string& name, const std::vector<uint8_t>& bytes) {
  write_file(folder.file(name), std::string(bytes.begin(), bytes.end()));
}

run_record run_case(const temp_folder& folder, const memory_case& c, unsigned limit_kib) {
  for (const std::string& output : c.outputs) std::filesystem::remove(folder.file(output));
  std::vector<std::string> arguments = {"-strict"};
  arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
  run_record record;
  if (limit_kib == 0) {
    record.result = run_program(QTOOL_PATH, arguments, folder.path());
  } else {
    std::vector<std::string> shell = {"-c", "ulimit -v " + std::to_string(limit_kib) + "; exec \"$0\" \"$@\"",
                                      QTOOL_PATH};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    record.result = run_program("/bin/sh", shell, folder.path());
  }
  for (const std::string& output : c.outputs) {
    record.outputs.push_back(file_exists(folder.file(output)) ? read_file(folder.file(output)) : "(absent)");
  }
  return record;
}

}  // namespace

// Under a limit on address space every command either does exactly what it does without
// one, or says "out of memory", fails the strict status and leaves no output behind; no
// limit makes it assert. The game's pools (hundreds of megabytes of address space) are
// taken only by the commands that fit containers, so the others run where they cannot be.
TEST(startup, commands_under_an_address_space_limit_run_whole_or_say_out_of_memory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer reserves terabytes of shadow memory, which no ulimit -v admits";
#endif
  if (on_windows()) GTEST_SKIP() << "the address-space limit is a POSIX resource limit of the shell";
  temp_folder folder;
  put_bytes(folder, "a.txt", text_bytes(200000));
  put_bytes(folder, "b.txt", random_bytes(70000, 3));
  std::vector<std::string> parts;
  const char DIGITS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Long cpu and gpu entries that shrink little, in 64 characters: many windows in flight at
  // once, each with an output buffer nearly as large as its input.
  for (int i = 0; i < 4; ++i) {
    std::vector<uint8_t> bytes = random_bytes((4 << 20) + i * 4096, static_cast<uint32_t>(i + 1));
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(DIGITS[byte & 63]);
    std::string stem = "part" + std::to_string(i);
    put_bytes(folder, stem + ".ccar_pc", bytes);
    put_bytes(folder, stem + ".gcar_pc", bytes);
    parts.push_back(stem + ".ccar_pc");
  }
  ASSERT_EQ(run_program(QTOOL_PATH, {"-build_packfile", "in.qpp_pc", "a.txt", "b.txt"}, folder.path()).status, 0);
  std::vector<std::string> vehicle = {"-build_vehicle", "car"};
  vehicle.insert(vehicle.end(), parts.begin(), parts.end());
  std::vector<std::string> threaded = {"-threads", "64"};
  threaded.insert(threaded.end(), vehicle.begin(), vehicle.end());
  const std::vector<std::string> asset_outputs = {"car.asm_pc", "car.str2_pc"};
  const memory_case cases[] = {
      {"listing", {"-list_packfile", "in.qpp_pc"}, {}, false},
      {"verify", {"-verify_packfile", "in.qpp_pc"}, {}, false},
      {"extraction", {"-working_dir", "out", "-extract_packfile", "in.qpp_pc"}, {"out/a.txt", "out/b.txt"}, false},
      {"build", {"-build_packfile", "new.qpp_pc", "a.txt", "b.txt"}, {"new.qpp_pc"}, false},
      {"build with a combined asm file", {"-build_packfile", "all.qpp_pc", "-combine_asms", "all.asm_pc", "a.txt"},
       {"all.qpp_pc", "all.asm_pc"}, true},
      {"asset build", vehicle, asset_outputs, true},
      {"asset build on 64 threads", threaded, asset_outputs, true},
  };
  // Below what start-up needs; below the game's pools; around what 64 threads' stacks and
  // buffers take beside them.
  const unsigned LIMITS_KIB[] = {60000, 400000, 1200000, 2000000};
  for (const memory_case& c : cases) {
    run_record plenty = run_case(folder, c, 0);
    ASSERT_EQ(plenty.result.status, 0) << c.name << plenty.result.errors;
    for (unsigned limit : LIMITS_KIB) {
      SCOPED_TRACE(std::string(c.name) + " under ulimit -v " + std::to_string(limit));
      run_record limited = run_case(folder, c, limit);
      EXPECT_EQ(limited.result.output.find("Assertion"), std::string::npos) << limited.result.output;
      EXPECT_EQ(limited.result.errors.find("cannot be read"), std::string::npos) << limited.result.errors;
      if (limited.result.status == 0) {
        EXPECT_EQ(limited.result.output, plenty.result.output);
        EXPECT_TRUE(limited.outputs == plenty.outputs) << "an output differs from the one made without a limit";
        continue;
      }
      EXPECT_EQ(limited.result.status, 2) << limited.result.output << limited.result.errors;
      EXPECT_NE(limited.result.errors.find("qtool: "), std::string::npos) << limited.result.errors;
      EXPECT_NE(limited.result.errors.find("out of memory"), std::string::npos) << limited.result.errors;
      for (const std::string& output : limited.outputs) EXPECT_EQ(output, "(absent)");
    }
    EXPECT_NE(run_case(folder, c, LIMITS_KIB[0]).result.status, 0) << c.name << ": start-up fits in 60 MB";
    if (!c.needs_game_pools) {
      EXPECT_EQ(run_case(folder, c, 400000).result.status, 0) << c.name << " does without the game's pools";
    } else {
      EXPECT_NE(run_case(folder, c, 400000).result.errors.find("out of memory"), std::string::npos)
          << c.name << ": the game's pools fit in 400 MB";
    }
  }
}

// A command that failed after the operating system refused memory is told as out of
// memory once, naming its option; a command that got by, or a refusal already told, is not.
TEST(startup, a_failure_after_refused_memory_is_told_once_as_out_of_memory) {
  diagnostic_set_program("qtool");
  run_outcome_reset();
  testing::internal::CaptureStderr();
  tool_memory_watch untouched = tool_memory_watch_start();
  tool_memory_watch_end(untouched, "-list_packfile", /*failed=*/true);
  tool_memory_watch survived = tool_memory_watch_start();
  memory_note_refusal();
  tool_memory_watch_end(survived, "-extract_packfile", /*failed=*/false);
  tool_memory_watch refused = tool_memory_watch_start();
  memory_note_refusal();
  tool_memory_watch_end(refused, "-verify_packfile", /*failed=*/true);
  tool_memory_watch_end(refused, "-verify_packfile", /*failed=*/true);
  std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "qtool: -verify_packfile: out of memory: the operating system refused memory the command asked for\n");
  EXPECT_EQ(run_outcome_level_now(), RUN_OUTCOME_FAILED);
  run_outcome_reset();
}
