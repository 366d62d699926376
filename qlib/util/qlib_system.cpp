#include "qlib/util/qlib_system.h"

#include <random>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_heap.h"
#include "qlib/os/timer.h"

qlib_system_settings::qlib_system_settings()
    : main_pool_size(10485760),
      main_pool_name("QLIB mempool"),
      main_pool_alignment(4),
      main_pool_flags(0),
      carried_sizes{7340032, 2000, 16, 100, 1, 1},
      string_table_growth_max(512000),
      carried_counts{6, 6, 768, 512},
      qdir_block_size(31457280),
      qdir_directory_pool_size(1048576),
      qdir_filename_pool_size(8388608),
      qdir_extension_pool_size(1048576),
      carried_count(512),
      max_open_files(64),
      system_memmgr_sizes{0, 0, 0},
      user_pointer(nullptr),
      option_byte_a(8),
      option_byte_b(4) {}

namespace {

struct system_state {
  bool initialised;
  bool file_layer_requested;
  qlib_system_settings settings;
  void* main_block;
  q_mempool_base* temp_mempool;
  page_pool* page;
  const char* app_name;
  cs_wrapper* global_lock;
  uint32_t thread_slots[QLIB_THREAD_SLOTS];  // threads known to the library; cleared at start
};

system_state& state() {
  static system_state instance = {};
  return instance;
}

mempool& main_pool() {
  static mempool pool("QLIB mempool");
  return pool;
}

// The table is the same in every run, so it is made when first asked for: a run that never
// draws from it (the tool's) does not pay for 8 192 draws at start-up.
struct random_table {
  uint32_t values[QLIB_RANDOM_TABLE_SIZE];
  random_table() {
    std::mt19937 generator(0);
    for (uint32_t& value : values) value = static_cast<uint32_t>(generator());
  }
};

}  // namespace

bool qlib_system_init(const char* app_name, bool start_file_layer, const qlib_system_settings* settings) {
  system_state& s = state();
  if (s.initialised) return true;
  s.settings = settings ? *settings : qlib_system_settings();
  s.settings.main_pool_name[sizeof s.settings.main_pool_name - 1] = 0;
  s.file_layer_requested = start_file_layer;
  if (s.settings.option_byte_b & QLIB_OPTION_B_XML_USE_EXPAT) {
    debug_print("qlib_system_init: xml_use_expat flag deprecated - forcing to false (please remove from code)\n");
    s.settings.option_byte_b &= static_cast<uint8_t>(~QLIB_OPTION_B_XML_USE_EXPAT);
  }
  // Fresh pages, never written here: the block costs resident memory only as it is used,
  // and tables zero-filled from it cost nothing until their entries are written.
  s.main_block = os_zeroed_alloc(s.settings.main_pool_size, s.settings.main_pool_alignment);
  if (!s.main_block) return false;
  main_pool().init(s.main_block, s.settings.main_pool_size, s.settings.main_pool_name, s.settings.main_pool_alignment,
                   s.settings.main_pool_flags);
  main_pool().set_range_zeroed();
  s.temp_mempool = &main_pool();
  if (s.settings.system_memmgr_sizes[0] || s.settings.system_memmgr_sizes[1]) default_allocator();
  if (!app_name) app_name = "";
  size_t name_bytes = strlen(app_name) + 1;
  char* name_copy = static_cast<char*>(main_pool().private_alloc(name_bytes, 1, nullptr, 0));
  if (name_copy) memcpy(name_copy, app_name, name_bytes);
  s.app_name = name_copy ? name_copy : "";
  timer_start();
  // The library's own table of thread slots; the dynamic thread-local slots handed out
  // to locks built before start-up stay theirs.
  memset(s.thread_slots, 0, sizeof s.thread_slots);
  // The global lock lives until the process ends: threads may still take it during exit.
  if (!s.global_lock) s.global_lock = new cs_wrapper();
  s.initialised = true;
  return true;
}

void qlib_system_shutdown() {
  system_state& s = state();
  if (!s.initialised) return;
  if (s.temp_mempool == &main_pool()) s.temp_mempool = nullptr;
  main_pool().init(nullptr, 0, s.settings.main_pool_name, s.settings.main_pool_alignment, s.settings.main_pool_flags);
  os_zeroed_free(s.main_block, s.settings.main_pool_size, s.settings.main_pool_alignment);
  s.main_block = nullptr;
  s.app_name = "";
  s.initialised = false;
}

bool qlib_system_is_initialised() { return state().initialised; }

const qlib_system_settings* qlib_system_get_settings() {
  static const qlib_system_settings defaults;
  return state().initialised ? &state().settings : &defaults;
}

q_mempool_base* qlib_main_pool() { return &main_pool(); }
q_mempool_base* qlib_temp_mempool() { return state().temp_mempool; }
void qlib_set_temp_mempool(q_mempool_base* pool) { state().temp_mempool = pool; }
page_pool* qlib_page_pool() { return state().page; }
void qlib_set_page_pool(page_pool* pool) { state().page = pool; }
const char* qlib_app_name() { return state().app_name ? state().app_name : ""; }
void* qlib_user_pointer() { return state().settings.user_pointer; }
bool qlib_file_layer_requested() { return state().file_layer_requested; }
cs_wrapper* qlib_global_lock() { return state().global_lock; }
const uint32_t* qlib_random_table() {
  static const random_table table;
  return table.values;
}
