// "-threads N" and QTOOL_THREADS: an asset build on several threads, the default's included,
// writes the same asm file, str2 packfile and lines as on one; a count that is not one is
// reported and ignored.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// gtest makes a new fixture object for each test, so each one starts with its own folder and input
// files. The compiler runs in a child process, and build() collects what it leaves in that folder.
class threads_option : public ::testing::Test {
 protected:
  void SetUp() override {
    // 3 << 20 is 3145728 bytes, by far the largest input, so this entry gives several threads
    // something to divide between them.
    write_file(folder.file("car.ccar_pc"), as_text(text_bytes(3 << 20)));
    write_file(folder.file("car.gcar_pc"), as_text(random_bytes(200000, 3)));
    write_file(folder.file("car.cpeg_pc"), as_text(joined(text_bytes(70000), random_bytes(40000, 4))));
    // The zero-length half covers an input with no data at all.
    write_file(folder.file("car.gpeg_pc"), "");
  }
  // The variable belongs to the whole test process, so a value left behind would reach the
  // programs started by later tests.
  void TearDown() override { set_environment("QTOOL_THREADS", nullptr); }
  // Builds the vehicle and answers its lines, asm file and str2 packfile.
  std::vector<std::string> build(const std::vector<std::string>& settings) {
    std::vector<std::string> arguments = settings;
    // The settings go first, ahead of the command they apply to.
    arguments.insert(arguments.end(), {"-build_vehicle", "car", "car.ccar_pc", "car.cpeg_pc"});
    run_result r = run_program(QTOOL_PATH, arguments, folder.path());
    EXPECT_EQ(r.status, 0);
    // The tests rely on this order: index 0 holds the printed lines, 1 the asm file and 2 the str2
    // packfile.
    return {r.output, read_file(folder.file("car.asm_pc")), read_file(folder.file("car.str2_pc"))};
  }
  temp_folder folder;
};

}  // namespace

TEST_F(threads_option, asset_builds_are_byte_identical_on_several_threads) {
  std::vector<std::string> one = build({"-threads", "1"});
  // Equality alone would also hold between empty results, so the reference build must first show a
  // str2 of real size.
  ASSERT_GT(one[2].size(), 2048u);
  EXPECT_EQ(build({}), one);
  EXPECT_EQ(build({"-threads", "3"}), one);
  // The capitals check that the option is matched without regard to case.
  EXPECT_EQ(build({"-THREADS", "8"}), one);
  set_environment("QTOOL_THREADS", "4");
  EXPECT_EQ(build({}), one);
  set_environment("QTOOL_THREADS", "1");
  EXPECT_EQ(build({}), one);
  // QTOOL_THREADS is still "1" here, so the option and the variable disagree, and the result must
  // not change.
  EXPECT_EQ(build({"-threads", "14"}), one);
}

TEST_F(threads_option, counts_that_are_not_numbers_are_reported_and_ignored) {
  std::vector<std::string> one = build({});
  for (const char* count : {"0", "x", "-2", "3x", ""}) {
    // "-2" and the empty string must be taken as the option's value and reported, not read as
    // another option or skipped. The command after them still runs.
    run_result r = run_program(QTOOL_PATH, {"-threads", count, "-build_vehicle", "car", "car.ccar_pc"}, folder.path());
    EXPECT_EQ(r.output, one[0]) << count;
    EXPECT_NE(r.errors.find("is not a number of threads"), std::string::npos) << count;
  }
  set_environment("QTOOL_THREADS", "many");
  run_result r = run_program(QTOOL_PATH, {"-build_vehicle", "car", "car.ccar_pc"}, folder.path());
  EXPECT_NE(r.errors.find("qtool: QTOOL_THREADS: \"many\" is not a number of threads"), std::string::npos) << r.errors;
}

TEST_F(threads_option, the_option_alone_is_no_command) {
  // The option only changes how a command runs, so without one the tool prints its usage and still
  // ends with status 0.
  run_result r = run_program(QTOOL_PATH, {"-threads", "2"}, folder.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.output.find("USAGE: "), std::string::npos);
}
