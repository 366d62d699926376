// The tool's process-wide settings that the commands read.
#pragma once

#include <cstdint>

struct tool_settings_record {
  int32_t target_platform;  // no option changes it: every command targets pc
  const char* working_dir;  // points into the argument vector; never copied or freed
  bool strict;              // -strict or QTOOL_STRICT=1: the exit status tells the outcome
  bool verbose;             // -verbose or QTOOL_VERBOSE=1: the library's warnings, summaries
  bool progress;            // -progress: plain progress lines when standard error is no terminal
  int list_format;          // list_format_kind of the listings (-list_format)
  bool quiet;               // -quiet or QTOOL_QUIET=1: no progress lines of the writer or start-up
  const char* depfile;      // -depfile FILE: the dependency file of the run's builds, or null
};

extern tool_settings_record tool_settings;

// The writer's threads when neither -threads nor QTOOL_THREADS says: the processors the
// process may run on, at most this many (the bytes are the same at any count).
const uint32_t TOOL_DEFAULT_THREADS_MAX = 8;
