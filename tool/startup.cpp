#include "tool/startup.h"

#include <cstdlib>

#include "game/gamewide/game_pool_setup.h"
#include "game/gamewide/game_stream2_register.h"
#include "qlib/asset/asset_cache.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_system.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "qlib/console/qerror_console.h"
#include "qlib/memory/memory_status.h"
#include "qlib/os/os_thread.h"
#include "qlib/stream2/stream2.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/qlib_system.h"
#include "tool/run_outcome_internal.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

void tool_set_threads(const char* text, const char* source) {
  char* end = nullptr;
  unsigned long threads = strtoul(text, &end, 10);
  // strtoul accepts a minus sign and wraps the value, so "-4" is refused by its first character.
  // "8x" fails because parsing stops at the x, and empty text because nothing was parsed.
  if (end == text || *end != '\0' || text[0] == '-' || threads == 0) {
    diagnostic("%s: \"%s\" is not a number of threads; the setting stays %u", source, text,
               packfile_write_threads());
    run_outcome_failed();
    return;
  }
  // The cap is applied while the count is still an unsigned long, so a huge value cannot wrap to a
  // small one in the cast.
  packfile_write_set_threads(threads > PACKFILE_WRITE_MAX_THREADS ? PACKFILE_WRITE_MAX_THREADS
                                                                  : static_cast<uint32_t>(threads));
}

void tool_set_default_threads() {
  uint32_t processors = os_processor_count();
  packfile_write_set_threads(processors < TOOL_DEFAULT_THREADS_MAX ? processors : TOOL_DEFAULT_THREADS_MAX);
}

namespace {

// The refusals counted when "out of memory" was last told, so that one cause is told once.
uint32_t refusals_told = 0;

// After an "out of memory" line: the run failed, and the refusals so far are told.
void told_out_of_memory() {
  refusals_told = memory_refusals();
  run_outcome_failed();
}

// A start-up step that takes memory; false, told as out of memory, when it could not
// start. With the tool's fixed settings nothing else makes these steps fail.
bool started(bool done, const char* what) {
  if (done) return true;
  diagnostic("out of memory: %s cannot start; no command runs", what);
  told_out_of_memory();
  return false;
}

}  // namespace

// The library comes up in a fixed order; a step that takes memory every command needs stops
// the start when it fails, and no command runs. The game's pools wait for the first command that needs
// them (tool_game_pools_ready).
bool tool_startup() {
  diagnostic_set_program("qtool");
  qerror_console_register();
  tool_pools_create();
  qlib_system_settings settings;
  settings.main_pool_size = TOOL_MAIN_POOL_SIZE + TOOL_PACKFILE_TABLES_GROWTH;
  // The system start fails only when its main pool's block cannot be had.
  if (!started(qlib_system_init(nullptr, /*start_file_layer=*/false, &settings), "the core library's main pool")) {
    return false;
  }
  qlib_set_temp_mempool(tool_pool());
  qlib_set_page_pool(tool_page_pool());
  packfile_settings packfiles = tool_packfile_settings();
  if (!started(cf_init(nullptr, &packfiles, 0, /*qdir_setup=*/true, qlib_system_get_settings()->max_open_files),
               "the file layer")) {
    return false;
  }
  // Loose files first, then mounted packfiles.
  cf_add_source(CF_SOURCE_PACKFILE, DEVICE_DISK, false);
  cf_add_source(CF_SOURCE_STANDARD, DEVICE_DISK, true);
  // Only the asset builds reach the cache, and they need the game's pools, which a process
  // this short of memory cannot have: they say so then.
  asset_cache_start(nullptr, PLATFORM_PC, tool_pool(), 0);
  stream2_init(tool_stream2_settings());
  game_stream2_register_prim_types(nullptr);
  game_stream2_register_container_types(nullptr);
  return true;
}

// Hundreds of megabytes of address space stand behind the game's pools, and only the
// commands that fit or load containers reach them: they are set up when the first of
// those commands starts, not at start-up, so that a listing or an extraction runs where
// address space is short.
bool tool_game_pools_ready() {
  if (game_pool_is_set_up()) {
    if (!game_pool_lacked_memory()) return true;
  } else if (game_pool_setup(permanent_pool()) || !game_pool_lacked_memory()) {
    // A set-up fault that is not memory leaves the allocators it could make, as at start-up.
    return true;
  }
  diagnostic("out of memory: the game's pools cannot reserve their address space");
  told_out_of_memory();
  return false;
}

tool_memory_watch tool_memory_watch_start() { return tool_memory_watch{memory_refusals()}; }

void tool_memory_watch_end(tool_memory_watch watch, const char* option, bool failed) {
  uint32_t now = memory_refusals();
  if (failed && now != watch.refusals && now != refusals_told) {
    diagnostic("%s: out of memory: the operating system refused memory the command asked for", option);
    told_out_of_memory();
  }
}

// Down in its fixed order: streaming containers, asset cache, file layer, main pool.
void tool_shutdown() {
  // This is start-up reversed, except that streaming goes down before the game pool, although it
  // also came up first.
  stream2_shutdown();
  game_pool_shutdown();
  asset_cache_stop();
  cf_shutdown();
  qlib_system_shutdown();
}
