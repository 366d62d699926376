/*
 * Maps platform numbers to names and byte orders through two tables indexed by the same number,
 * and holds the process-wide swap flag. A path's platform is found by passing part of its
 * extension to the name search. Change the two globals through set_data_platform, or they can
 * disagree.
 */
#include "qlib/base/platform.h"

#include <cstdio>
#include <cstring>

#include "qlib/base/path_helpers.h"

static const char* const PLATFORM_NAMES[NUM_PLATFORMS] = {"pc", "ps2", "ps3", "xbox", "xbox2"};
static const int PLATFORM_LITTLE_ENDIAN[NUM_PLATFORMS] = {1, 1, 0, 1, 0};

target_platform data_platform = PLATFORM_PC;
bool swap_bytes = false;

const char* platform_name(target_platform platform) {
  return platform >= 0 && platform < NUM_PLATFORMS ? PLATFORM_NAMES[platform] : nullptr;
}

target_platform platform_from_name(const char* name) {
  if (!name) return -1;
  for (target_platform p = 0; p < NUM_PLATFORMS; ++p) {
    if (compare_no_case(name, PLATFORM_NAMES[p]) == 0) return p;
  }
  return -1;
}

target_platform platform_from_path(const char* path) {
  const char* extension = find_extension(path);
  // Searching from the extension ignores underscores in the stem: "my_map.cpeg_ps3" gives "ps3",
  // which is index 2.
  const char* underscore = strchr(extension, '_');
  return underscore ? platform_from_name(underscore + 1) : -1;
}

int platform_is_little_endian(target_platform platform) {
  return platform >= 0 && platform < NUM_PLATFORMS ? PLATFORM_LITTLE_ENDIAN[platform] : 1;
}

bool platform_extension(const char* stem, target_platform platform, char* out, int out_size) {
  const char* name = platform_name(platform);
  if (!name || out_size <= 0) return false;
  int length = snprintf(out, static_cast<size_t>(out_size), "%s_%s", stem, name);
  return length >= 0 && length < out_size;
}

void set_data_platform(target_platform platform) {
  data_platform = platform;
  // An unknown platform counts as little-endian and so leaves the flag false.
  swap_bytes = platform_is_little_endian(platform) != platform_is_little_endian(PLATFORM_PC);
}
