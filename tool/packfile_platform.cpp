/*
 * Reads a packfile's platform from its extension and builds the paths extracted entries are
 * written to, once their names pass a check.
 */
#include "tool/packfile_platform_internal.h"

#include <cstdio>
#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "tool/tool_settings.h"

packfile_platform_result packfile_platform(const char* file_name, int32_t* platform,
                                           char* extension, int extension_size) {
  char copy[2048];
  get_extension(file_name, copy, sizeof copy);
  // Copied before the first return, so that the caller can print the extension whatever the
  // result.
  copy_string(extension, static_cast<size_t>(extension_size), copy);
  char* underscore = strchr(copy, '_');
  if (!underscore || underscore[1] == 0) return PACKFILE_PLATFORM_NONE;
  *platform = platform_from_name(underscore + 1);
  return *platform < 0 ? PACKFILE_PLATFORM_UNKNOWN : PACKFILE_PLATFORM_FOUND;
}

bool entry_name_is_safe(const char* entry_name) {
  if (!entry_name || !entry_name[0]) return false;
  if (strcmp(entry_name, ".") == 0 || strcmp(entry_name, "..") == 0) return false;
  return strpbrk(entry_name, "/\\:") == nullptr;
}

bool extraction_path(const char* entry_name, char* out, int out_size) {
  if (!entry_name_is_safe(entry_name)) return false;
  int length = snprintf(out, static_cast<size_t>(out_size), "%s\\%s", tool_settings.working_dir, entry_name);
  // snprintf returns the full length without the NUL, so 8 characters for an out_size of 8 were
  // cut and are refused.
  return length >= 0 && length < out_size;
}
