/*
 * Mounts one packfile, passes its record to a callback and unmounts again, printing a line for
 * each way this can fail. The platform is settled before the mount, because the mount runs inside
 * that platform's scope. The pool mark and the platform scope are locals, so every return ends
 * them, the platform scope first.
 */
#include "tool/mounted_packfile_internal.h"

#include <cstdio>

#include "qlib/memory/mempool_mark.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "tool/packfile_platform_internal.h"
#include "tool/tool_pools.h"

bool with_mounted_packfile(const char* path, mounted_packfile_work work, void* user) {
  char name[256];
  file_name_part(path, name, sizeof name);
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  int32_t platform = -1;
  char extension[2048];
  if (packfile_platform(name, &platform, extension, sizeof extension) != PACKFILE_PLATFORM_FOUND) {
    printf("Unknown platform based on packfile extension (%s)\n", extension);
    return false;
  }
  platform_scope scope(platform);
  if (!packfile_mount(path, nullptr, 0, /*marker_0400=*/false, /*marker_8000=*/false)) {
    printf("unable to open packfile %s!\n", path);
    return false;
  }
  const q_packfile* record = packfile_lookup(name);
  if (record) {
    work(path, name, *record, platform, user);
  } else {
    printf("Unable to find packfile %s after opening?!?!\n", name);
  }
  // This also runs when the lookup failed. The record belongs to the mount, so the work must not
  // keep pointers into it.
  packfile_unmount_all();
  return record != nullptr;
}
