// -list_packfile packfile: what a packfile of any platform and layout holds, writing nothing.
#include <cinttypes>
#include <cstdio>

#include "qlib/cfile/packfile_read.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "tool/commands.h"
#include "tool/driver.h"
#include "tool/packfile_platform.h"
#include "tool/tool_pools.h"

namespace {

const char* layout_name(uint32_t flags) {
  bool compressed = (flags & PF_COMPRESSED) != 0, condensed = (flags & PF_CONDENSED) != 0;
  if (compressed && condensed) return "condensed compressed";
  if (compressed) return "compressed";
  if (condensed) return "condensed";
  return "plain";
}

const char* compression_name(uint32_t type) {
  switch (type) {
    case ZC_NONE: return "none";
    case ZC_ZLIB_FAST: return "ZC_ZLIB_FAST";
    case ZC_ZLIB_BEST: return "ZC_ZLIB_BEST";
    case ZC_ZLIB_EDGE: return "ZC_ZLIB_EDGE";
    case ZC_LZX: return "ZC_LZX";
    default: return "unknown";
  }
}

void list_entries(const q_packfile& record) {
  bool compressed = (record.flags & PF_COMPRESSED) != 0;
  bool one_stream = compressed && (record.flags & PF_CONDENSED) != 0;
  printf("%-40s %10s %10s %12s\n", "name", "size", "stored", one_stream ? "image offset" : "position");
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    uint32_t stored = compressed ? entry.compressed_size : entry.size;
    uint64_t position = one_stream ? entry.offset : packfile_entry_stored_position(entry);
    printf("%-40s %10" PRIu32 " %10" PRIu32 " %12" PRIu64 "\n", entry.name ? entry.name : "",
           entry.size, stored, position);
  }
}

void list_packfile(const char* path) {
  char name[256];
  file_name_part(path, name, sizeof name);
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  int32_t platform = -1;
  char extension[2048];
  if (packfile_platform(name, &platform, extension, sizeof extension) != PACKFILE_PLATFORM_FOUND) {
    printf("Unknown platform based on packfile extension (%s)\n", extension);
    return;
  }
  platform_scope scope(platform);
  if (!packfile_mount(path, nullptr, 0, false, false)) {
    printf("unable to open packfile %s!\n", path);
    return;
  }
  const q_packfile* record = packfile_lookup(name);
  if (record) {
    uint32_t type = packfile_get_compression_type(*record);
    printf("Packfile %s: version %" PRIu32 ", %s, %" PRIu32 " entries, %s, compression %" PRIu32
           " (%s), data start %" PRIu64 ", file size %" PRIu32 "\n",
           name, record->version, platform_name(platform), record->num_files,
           layout_name(record->flags), type, compression_name(type),
           packfile_get_data_start(*record), record->file_size);
    list_entries(*record);
  } else {
    printf("Unable to find packfile %s after opening?!?!\n", name);
  }
  packfile_unmount_all();
}

}  // namespace

int list_packfile_command(int argc, char** argv, int option_index) {
  return single_operand_command(argc, argv, option_index, list_packfile);
}
