// The tool's process-wide settings that the commands read.
#pragma once

#include <cstdint>

struct tool_settings_record {
  int32_t target_platform;  // no option changes it: every command targets pc
  const char* working_dir;  // points into the argument vector; never copied or freed
};

extern tool_settings_record tool_settings;
