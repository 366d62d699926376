// The platform a packfile is for, read from its extension (".qpp_pc" -> pc).
#pragma once

#include <cstdint>

enum packfile_platform_result {
  PACKFILE_PLATFORM_FOUND,
  PACKFILE_PLATFORM_NONE,     // the extension has no '_' or nothing after it
  PACKFILE_PLATFORM_UNKNOWN,  // the text after the '_' names no platform
};

// Looks the platform up (case-insensitively) from the file name's extension; on
// PACKFILE_PLATFORM_UNKNOWN the extension is left in `extension` for the message.
packfile_platform_result packfile_platform(const char* file_name, int32_t* platform,
                                           char* extension, int extension_size);

// Forms "working_dir\name" for an extracted entry; false when the name would leave the
// working folder (it holds '/', '\\' or ':', is "." or "..", or is empty) or does not fit.
bool extraction_path(const char* entry_name, char* out, int out_size);

// True when an entry name stays inside the folder it is extracted into.
bool entry_name_is_safe(const char* entry_name);
