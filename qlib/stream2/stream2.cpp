// Start and stop of the streaming-container system: its own pools and the shared tables;
// the dynamic (destub) set is started and stopped here but lives in stream2_destub.
#include "qlib/stream2/stream2.h"


#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/late_object.h"
#include "qlib/memory/page_mempool.h"
#include "qlib/memory/page_pool.h"
#include "qlib/os/os_thread.h"
#include "qlib/stream2/stream2_allocator_group.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/stream2/stream2_destub.h"

namespace {

const size_t TOOLS_PAGE_POOL_BYTES = 0x400000;
const size_t DYNAMIC_CONTAINER_PP_BYTES = 0x10000;
const size_t DYNAMIC_CONTAINER_PAGE = 512;
const size_t SHARED_PRIM_PAGE = 48;
const size_t SHARED_PRIM_EXTRA = 0x4000;
const size_t LONGEST_NAME = 64;

bool Started = false;
uint32_t Owner_thread = 0;
stream2_settings Settings = {};
late_object<dynamic_mempool> Tools_pool;
late_object<page_pool> Tools_pages;
late_object<page_mempool> Shared_prim_pages;
late_object<page_mempool> Dynamic_container_pages;
void* Shared_prim_range = nullptr;
void* Dynamic_container_range = nullptr;

// Pages one record of the given size takes behind its run header.
size_t pages_for(size_t bytes) { return (bytes + PAGE_RUN_HEADER_BYTES + SHARED_PRIM_PAGE - 1) / SHARED_PRIM_PAGE; }

page_mempool* make_page_mempool(late_object<page_mempool>& object, void** range, size_t size, size_t page_size,
                                const char* name) {
  // Fresh zero pages: the pool's clear then leaves them untouched until pages are used.
  *range = Tools_pool.get()->alloc_zeroed(size, 16, QLIB_SRC);
  page_mempool* pool = object.make(name);
  pool->assume_zeroed_range();
  if (*range) pool->init(*range, size, page_size, name, 1, 0);
  return pool;
}

void free_range(void** range) {
  if (*range && Tools_pool.get()) Tools_pool.get()->private_free(*range, QLIB_SRC);
  *range = nullptr;
}


}  // namespace

q_allocator* stream2_allocator_object_pool() {
  static dynamic_mempool pool;
  return &pool;
}

q_allocator* stream2_registration_pool() {
  return Tools_pool.get() ? static_cast<q_allocator*>(Tools_pool.get()) : stream2_allocator_object_pool();
}

bool stream2_init(const stream2_settings& settings) {
  if (Started) return true;
  Settings = settings;
  Started = true;
  Settings.pool = Tools_pool.make("stream2 tools");
  Settings.pages = Tools_pages.make("stream2 tools", TOOLS_PAGE_POOL_BYTES, false);

  // Shared records and their names take whole pages: room for each shared primitive's
  // record and its longest name.
  int32_t capacity = Settings.shared_prim_capacity > 0 ? Settings.shared_prim_capacity : 0;
  size_t shared_bytes = static_cast<size_t>(capacity) * SHARED_PRIM_PAGE *
                            (pages_for(sizeof(stream2_prim)) + pages_for(LONGEST_NAME + 1)) +
                        SHARED_PRIM_EXTRA;
  void* shared_range = nullptr;
  page_mempool* shared_pages =
      make_page_mempool(Shared_prim_pages, &shared_range, shared_bytes, SHARED_PRIM_PAGE, "stream2 shared prim pp");
  Shared_prim_range = shared_range;
  stream2_containers_init(Settings.shared_prim_capacity, Settings.shared_instance_capacity, Settings.pool,
                          shared_range ? shared_pages : nullptr);

  stream2_destub_register(Tools_pool.get(), Tools_pages.get());
  make_page_mempool(Dynamic_container_pages, &Dynamic_container_range, DYNAMIC_CONTAINER_PP_BYTES,
                    DYNAMIC_CONTAINER_PAGE, "stream2 dynamic container pp");
  Owner_thread = os_thread_id();
  stream2_set_build_owner(Owner_thread);
  return true;
}

void stream2_shutdown() {
  if (!Started) return;
  stream2_containers_shutdown();
  stream2_registry_release_allocators();
  stream2_groups_reset();
  stream2_destub_stop(Tools_pages.get());
  Dynamic_container_pages.destroy();
  Shared_prim_pages.destroy();
  free_range(&Dynamic_container_range);
  free_range(&Shared_prim_range);
  stream2_registry_clear_types();
  Tools_pages.destroy();
  Tools_pool.destroy();
  Settings = stream2_settings();
  Owner_thread = 0;
  stream2_set_build_owner(0);
  Started = false;
}

bool stream2_is_started() { return Started; }

const stream2_settings& stream2_get_settings() { return Settings; }

dynamic_mempool* stream2_tools_pool() { return Tools_pool.get(); }
page_pool* stream2_tools_page_pool() { return Tools_pages.get(); }
page_mempool* stream2_dynamic_container_pages() { return Dynamic_container_pages.get(); }

uint32_t stream2_owner_thread() { return Owner_thread; }
