// The standard-output hook around the texts debug_print and stdout_print write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qlib/base/debug_print.h"

namespace {

// Shared by the two hooks, which are plain functions without a user pointer; the test has to clear
// it first.
std::vector<std::string> hook_calls;

void record_before() { hook_calls.push_back("before"); }
void record_after(bool line_ended) { hook_calls.push_back(line_ended ? "after, line ended" : "after, line open"); }

}  // namespace

TEST(debug_print, the_stdout_hook_goes_around_each_text_and_learns_whether_it_ended_its_line) {
  hook_calls.clear();
  // Long enough that a write through a small fixed buffer would show up as cut text.
  std::string long_line(3000, 'n');
  testing::internal::CaptureStdout();
  debug_print_set_stdout_hook(record_before, record_after);
  stdout_print("%s\n", long_line.c_str());
  debug_print("partial %d", 7);
  stdout_print("%s", "");
  stdout_print(" end\n");
  debug_print_set_stdout_hook(nullptr, nullptr);
  stdout_print("without a hook %s\n", long_line.c_str());
  std::string written = testing::internal::GetCapturedStdout();
  // stdout_print writes the whole text, as printf would, with or without a hook.
  EXPECT_EQ(written, long_line + "\npartial 7 end\nwithout a hook " + long_line + "\n");
  // Four writes give four pairs. The empty text gets a pair too and counts as open, since it ends
  // no line; the write after the hook is removed adds nothing.
  std::vector<std::string> expected = {"before", "after, line ended", "before", "after, line open",
                                       "before", "after, line open",  "before", "after, line ended"};
  EXPECT_EQ(hook_calls, expected);
}
