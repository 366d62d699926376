// The str2 packing: each container's primitive files in a compressed packfile of its own,
// beside the asm file that describes the container.
#include "qlib/stream2/stream2_asm_internal.h"

#include <cstdio>
#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/log.h"

// Packs the files of a container's enabled primitives into one compressed packfile and records in
// the container where the packed data starts and how large it is. stream2_str2_write picks the
// compression, names the packfile with stream2_str2_path, then feeds the packfile builder entry by
// entry. The builder keeps its state between calls, so start, add, finish and release must run in
// that order. The container is changed only after the build has finished.
const char* const MODULE = "stream2\\stream2_container";

namespace {

// The compression of a platform's str2 packfiles; false for a platform that has none.
bool str2_compression(target_platform platform, uint32_t* compression) {
  switch (platform) {
    case PLATFORM_PC:
      *compression = ZC_ZLIB_BEST;
      return true;
    case PLATFORM_PS3:
      *compression = ZC_ZLIB_EDGE;
      return true;
    case PLATFORM_XBOX2:
      *compression = ZC_LZX;
      return true;
    default:
      return false;
  }
}

// One file of a primitive into the str2 build; a pair's missing file is reported.
bool add_str2_file(const char* path, bool report_missing) {
  // Only a pair's files are checked beforehand; for a single file the builder's own answer
  // decides.
  if (report_missing && !cf_exists(path)) {
    qlog_error(false, "always_on", "Unable to find file '%s'!", path);
    return false;
  }
  return packfile_build_add_file(path, 1);
}

bool add_prim_files(const stream2_prim* prim) {
  const stream2_prim_type* type = stream2_get_prim_type(prim->type);
  // Such a primitive has nothing to pack, which counts as success.
  if (type && (type->flags & PRIM_TYPE_NO_FILES)) return true;
  char path[ASM_PATH_SIZE];
  snprintf(path, sizeof path, "%s%s", prim->directory ? prim->directory : "", prim->name);
  // A single-file primitive is stored under its name as it stands; only a pair has its extension
  // replaced.
  if (!(prim->flags & PRIM_PAIR)) return add_str2_file(path, false);
  // The mask keeps the index within the two extensions that a type has for each side.
  int variant = stream2_prim_variant(prim) & 1;
  const char* cpu_extension = type ? type->cpu_extension[variant] : nullptr;
  const char* gpu_extension = type ? type->gpu_extension[variant] : nullptr;
  char file[ASM_PATH_SIZE];
  // A pair of unknown type has no extensions, so it fails here and the whole packfile with it.
  if (!cpu_extension || !change_extension(path, cpu_extension, file, sizeof file)) {
    qlog_error(false, "always_on", "Unable to find file '%s'!", path);
    return false;
  }
  if (!add_str2_file(file, true)) return false;
  if (!gpu_extension || !change_extension(path, gpu_extension, file, sizeof file)) {
    qlog_error(false, "always_on", "Unable to find file '%s'!", path);
    return false;
  }
  return add_str2_file(file, true);
}

}  // namespace

bool stream2_str2_path(const char* asm_path, const char* container_name, target_platform platform, char* out,
                       int out_size) {
  if (out_size <= 0) return false;
  // Emptied first, so a caller that ignores a false result reads an empty string.
  out[0] = 0;
  const char* platform_text = platform_name(platform);
  if (!asm_path || !container_name || !platform_text) return false;
  // Names come from asm files too: the packfile must stay beside the asm file.
  if (!*container_name || strchr(container_name, '/') || strchr(container_name, '\\') ||
      strcmp(container_name, ".") == 0 || strcmp(container_name, "..") == 0) {
    return false;
  }
  char extension[32];
  snprintf(extension, sizeof extension, "%s_%s", ".str2", platform_text);
  char file[ASM_PATH_SIZE];
  if (!change_extension(container_name, extension, file, sizeof file)) return false;
  size_t directory = 0;
  // Finds the length of the directory part, last separator included. For "data/maps/m1.asm" it is
  // 10, which keeps "data/maps/"; without a separator it stays 0 and the file name stands alone.
  for (size_t i = 0; asm_path[i]; ++i) {
    if (asm_path[i] == '\\' || asm_path[i] == '/') directory = i + 1;
  }
  int written = snprintf(out, static_cast<size_t>(out_size), "%.*s%s", static_cast<int>(directory), asm_path, file);
  // snprintf returns the length it needed, so a result equal to out_size has already lost its last
  // character to the terminator.
  if (written < 0 || written >= out_size) {
    out[0] = 0;
    return false;
  }
  return true;
}

bool stream2_str2_write(stream2_container* container, const char* asm_path, target_platform platform,
                        stream2_notify_fn notify) {
  uint32_t compression;
  // Checked before the build starts, so an unsupported platform leaves no packfile behind.
  if (!str2_compression(platform, &compression)) {
    Q_ERROR(MODULE, "Bogus platform specified. Cannot select compression type!");
    return false;
  }
  char path[ASM_PATH_SIZE];
  if (!stream2_str2_path(asm_path, container->name, platform, path, sizeof path)) {
    stream2_error("Unable to name the str2 packfile of container (%s) beside (%s)!\n", container->name, asm_path);
    return false;
  }
  packfile_build_options options = packfile_build_options_for(platform);
  options.compression_type = compression;
  options.condensed = true;
  options.quiet = true;
  if (!packfile_build_start(path, options))
    return false;
  packfile_build_write_through();
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    // Disabled entries are left out of the packfile and do not make it fail.
    if (!stream2_entry_enabled(container->entries[i])) continue;
    if (!add_prim_files(stream2_entry_prim(container->entries[i]))) {
      // One file that cannot be added abandons the build, and the container's packed fields and
      // flag stay as they were.
      packfile_build_release();
      return false;
    }
  }
  if (!packfile_build_finish(false)) return false;
  // This is a reference to the builder's record, so the values are copied out before the release
  // below.
  const q_packfile& header = packfile_header_record();
  container->packed_offset = static_cast<uint32_t>(packfile_get_data_start(header));
  container->packed_size = header.compressed_data_size;
  container->flags |= CONTAINER_PACKED;
  packfile_build_release();
  // Called on success only. The path is a local buffer, so a callback that wants to keep it must
  // copy it.
  if (notify) notify(path, 1);
  return true;
}
