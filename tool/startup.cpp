#include "tool/startup.h"

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/stream2/stream2.h"
#include "qlib/util/asset_cache.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/platform.h"
#include "qlib/util/qlib_system.h"
#include "game/gamewide/game_pool_setup.h"
#include "game/gamewide/game_stream2_register.h"

namespace {

// The mount table and the "temp packfile" pool hold the largest packfile the writer makes
// (163 839 entries, 9 830 400 name bytes: 20 316 168 bytes of entries, names and stored
// directory), so that every packfile the tool builds it can list and extract. Their pages
// stay untouched zeros until a packfile fills them, so start-up costs no more.
const uint32_t TOOL_MAX_INFOS = PACKFILE_BUILD_MAX_ENTRIES;
const uint32_t TOOL_TEMP_POOL_SIZE = 25165824;
// The main pool carries those tables: the size the library is given plus their growth.
const uint32_t TOOL_TABLES_GROWTH = 20971520;

// The file layer's packfile tables, sized for the tool.
packfile_settings tool_packfile_settings() {
  packfile_settings settings;
  settings.max_infos = TOOL_MAX_INFOS;
  settings.max_packfiles = 1024;
  settings.packfile_pool_size = 8388608;
  settings.max_temp_packfiles = 1024;
  settings.temp_pool_size = TOOL_TEMP_POOL_SIZE;
  settings.option = 1;
  return settings;
}

}  // namespace

// The library comes up in a fixed order; every step's result is ignored.
void tool_startup() {
  diagnostic_set_program("qtool");
  tool_pools_create();
  qlib_system_settings settings;
  settings.main_pool_size = TOOL_MAIN_POOL_SIZE + TOOL_TABLES_GROWTH;
  qlib_system_init(nullptr, false, &settings);
  qlib_set_temp_mempool(tool_pool());
  qlib_set_page_pool(tool_page_pool());
  packfile_settings packfiles = tool_packfile_settings();
  cf_init(nullptr, &packfiles, 0, true, qlib_system_get_settings()->max_open_files);
  // Loose files first, then mounted packfiles.
  cf_add_source(CF_SOURCE_PACKFILE, DEVICE_DISK, false);
  cf_add_source(CF_SOURCE_STANDARD, DEVICE_DISK, true);
  asset_cache_start(nullptr, PLATFORM_PC, tool_pool(), 0);
  stream2_init(stream2_tool_settings());
  game_stream2_register_prim_types(nullptr);
  game_stream2_register_container_types(nullptr);
  game_pool_setup();
}

// Down in its fixed order: streaming containers, asset cache, file layer, main pool.
void tool_shutdown() {
  stream2_shutdown();
  game_pool_shutdown();
  asset_cache_stop();
  cf_shutdown();
  qlib_system_shutdown();
}
