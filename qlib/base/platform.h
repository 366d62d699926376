// Target platforms, their byte order and the process-wide byte order of platform data.
#pragma once

#include <cstdint>

typedef int32_t target_platform;

enum : int32_t {
  PLATFORM_PC = 0,
  PLATFORM_PS2 = 1,
  PLATFORM_PS3 = 2,
  PLATFORM_XBOX = 3,
  PLATFORM_XBOX2 = 4,
  NUM_PLATFORMS = 5,
};

// The platform's name ("pc", "ps2", "ps3", "xbox", "xbox2"), or null out of range.
const char* platform_name(target_platform platform);

// Index of a platform name (case-insensitive); -1 when unknown.
target_platform platform_from_name(const char* name);

// The platform of a file from its extension: the text after the first '_' of the
// extension; -1 when there is none or it names no platform.
target_platform platform_from_path(const char* path);

// 1 for little-endian platforms (pc, ps2, xbox), 0 for ps3 and xbox2.
int platform_is_little_endian(target_platform platform);

// Forms stem + "_" + platform name (".qpp" -> ".qpp_pc"); false when it does not fit.
bool platform_extension(const char* stem, target_platform platform, char* out, int out_size);

// The platform whose byte order platform data is read and written in, and the flag that
// is set exactly when that order differs from pc's.
extern target_platform data_platform;
extern bool swap_bytes;

// Sets data_platform and recomputes swap_bytes.
void set_data_platform(target_platform platform);

// Sets data_platform for a scope and restores the saved one at its end.
class platform_scope {
 public:
  explicit platform_scope(target_platform platform) : saved_(data_platform) {
    set_data_platform(platform);
  }
  ~platform_scope() { set_data_platform(saved_); }
  platform_scope(const platform_scope&) = delete;
  platform_scope& operator=(const platform_scope&) = delete;

 private:
  target_platform saved_;
};
