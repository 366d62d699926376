#include "tool/mounted_packfile_internal.h"

#include <cstdio>

#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/mempool_mark.h"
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
  cfile* file = nullptr;
  const q_packfile* record = packfile_mount_open(path, platform, &file);
  if (!record) {
    printf("unable to open packfile %s!\n", path);
    return false;
  }
  // The record is found by its file name as every command finds it, which a name longer than
  // a record keeps does not allow.
  const bool found = packfile_lookup(name) == record;
  if (found) {
    work(path, name, *record, platform, file, user);
  } else {
    printf("Unable to find packfile %s after opening?!?!\n", name);
  }
  cf_close(file);
  packfile_unmount_all();
  return found;
}
