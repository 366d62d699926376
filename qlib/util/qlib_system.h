// The core library's start-up settings, its system start and shutdown, and the pools the
// library reaches process-wide (main pool, temp mempool, page pool); the host hands it
// the temp mempool and the page pool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/q_allocator.h"

class cs_wrapper;
class page_pool;

const uint8_t QLIB_OPTION_A_CONSOLE = 0x08;        // option byte A, bit 3: read by the console
const uint8_t QLIB_OPTION_A_FILE_LAYER = 0x40;     // option byte A, bit 6: kept by the file layer
const uint8_t QLIB_OPTION_B_XML_USE_EXPAT = 0x02;  // option byte B, bit 1: deprecated

// The start-up settings record; its constructor fills the library's defaults.
struct qlib_system_settings {
  uint32_t main_pool_size;       // 10 MiB
  char main_pool_name[32];       // "QLIB mempool"
  uint32_t main_pool_alignment;  // 4
  uint32_t main_pool_flags;      // 0
  uint32_t carried_sizes[6];     // read by nothing
  uint32_t string_table_growth_max;  // caps the growth step of growable string tables
  uint32_t carried_counts[4];    // read by nothing
  uint32_t qdir_block_size;
  uint32_t qdir_directory_pool_size;
  uint32_t qdir_filename_pool_size;
  uint32_t qdir_extension_pool_size;
  uint32_t carried_count;        // read by nothing
  uint32_t max_open_files;
  uint32_t system_memmgr_sizes[3];  // the first or second non-zero builds the system memmgr
  void* user_pointer;
  uint8_t option_byte_a;
  uint8_t option_byte_b;

  qlib_system_settings();
};

// Starts the library once per process (a second call answers true at once): copies the
// settings, makes the main pool (also the temp mempool until one is set), builds the
// system memory manager when asked, keeps the application name, starts the timer,
// clears the thread slots and creates the global lock. The
// file layer is started by the host with cf_init; the switch is only recorded. False
// when the main pool's block cannot be had.
bool qlib_system_init(const char* app_name, bool start_file_layer, const qlib_system_settings* settings);

// Frees the main pool's block; the main pool is empty afterwards and init may run again.
void qlib_system_shutdown();

bool qlib_system_is_initialised();

// The settings in effect: the copy made by init, or the defaults before it.
const qlib_system_settings* qlib_system_get_settings();

q_mempool_base* qlib_main_pool();
q_mempool_base* qlib_temp_mempool();
void qlib_set_temp_mempool(q_mempool_base* pool);
page_pool* qlib_page_pool();
void qlib_set_page_pool(page_pool* pool);
const char* qlib_app_name();  // "" before init
void* qlib_user_pointer();
bool qlib_file_layer_requested();
cs_wrapper* qlib_global_lock();  // null before init

// Entries of the library's table of known threads, cleared at start-up.
const int QLIB_THREAD_SLOTS = 32;

// The library's table of pseudo-random numbers (MT19937 seeded with 0), made at its first use.
const int QLIB_RANDOM_TABLE_SIZE = 8192;
const uint32_t* qlib_random_table();
