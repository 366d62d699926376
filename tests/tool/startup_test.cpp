#include <gtest/gtest.h>

#include "qlib/console/console.h"
#include "support/test_support.h"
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
