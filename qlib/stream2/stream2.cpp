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
#include "qlib/stream2/stream2_destub_internal.h"

namespace {

// Keeps the whole system in one static state and moves it between stopped and started. Start
// builds the tools pool first, because the page ranges are carved from it, then the shared tables,
// the destub set and the owner thread. Stop ends containers and allocators while their pools still
// exist, and destroys the tools pool after everything that took memory from it. The getters read
// the same state, so what they answer follows the last start or stop.
const size_t TOOLS_PAGE_POOL_BYTES = 0x400000;
const size_t DYNAMIC_CONTAINER_PP_BYTES = 0x10000;
const size_t DYNAMIC_CONTAINER_PAGE = 512;
const size_t SHARED_PRIM_PAGE = 48;
const size_t SHARED_PRIM_EXTRA = 0x4000;
const size_t LONGEST_NAME = 64;

// The system while started: its settings, its own pools and the shared tables' pages.
struct stream2_system_state {
  bool started;
  uint32_t owner_thread;
  stream2_settings settings;
  late_object<dynamic_mempool> tools_pool;
  late_object<page_pool> tools_pages;
  late_object<page_mempool> shared_prim_pages;
  late_object<page_mempool> dynamic_container_pages;
  // The two ranges are blocks of the tools pool that the page mempools above work in, so each must
  // outlive its page mempool.
  void* shared_prim_range;
  void* dynamic_container_range;
};
stream2_system_state state;

// Pages one record of the given size takes behind its run header.
size_t pages_for(size_t bytes) { return (bytes + PAGE_RUN_HEADER_BYTES + SHARED_PRIM_PAGE - 1) / SHARED_PRIM_PAGE; }

page_mempool* make_page_mempool(late_object<page_mempool>& object, void** range, size_t size, size_t page_size,
                                const char* name) {
  // Fresh zero pages: the pool's clear then leaves them untouched until pages are used.
  *range = state.tools_pool.get()->alloc_zeroed(size, 16, QLIB_SRC);
  page_mempool* pool = object.make(name);
  pool->assume_zeroed_range();
  // Without a range the pool object still exists but is never given pages, so a caller has to test
  // the range, not the returned pointer.
  if (*range) pool->init(*range, size, page_size, name, 1, 0);
  return pool;
}

void free_range(void** range) {
  if (*range && state.tools_pool.get()) state.tools_pool.get()->private_free(*range, QLIB_SRC);
  *range = nullptr;
}

}  // namespace

// Built on the first call and kept until the process ends, so allocator objects can be created
// before a start and survive the tools pool.
q_allocator* stream2_allocator_object_pool() {
  static dynamic_mempool pool;
  return &pool;
}

q_allocator* stream2_registration_pool() {
  return state.tools_pool.get() ? static_cast<q_allocator*>(state.tools_pool.get()) : stream2_allocator_object_pool();
}

bool stream2_init(const stream2_settings& settings) {
  if (state.started) return true;
  state.settings = settings;
  state.started = true;
  state.settings.pool = state.tools_pool.make("stream2 tools");
  state.settings.pages = state.tools_pages.make("stream2 tools", TOOLS_PAGE_POOL_BYTES, false);

  // Shared records and their names take whole pages: room for each shared primitive's
  // record and its longest name.
  int32_t capacity = state.settings.shared_prim_capacity > 0 ? state.settings.shared_prim_capacity : 0;
  // The cast makes the product size_t arithmetic instead of 32-bit. A capacity of 0 or less leaves
  // just the extra 0x4000 bytes, which is 341 whole pages of 48. The added 1 is the name's
  // terminator.
  size_t shared_bytes = static_cast<size_t>(capacity) * SHARED_PRIM_PAGE *
                            (pages_for(sizeof(stream2_prim)) + pages_for(LONGEST_NAME + 1)) +
                        SHARED_PRIM_EXTRA;
  void* shared_range = nullptr;
  page_mempool* shared_pages = make_page_mempool(state.shared_prim_pages, &shared_range, shared_bytes,
                                                 SHARED_PRIM_PAGE, "stream2 shared prim pp");
  state.shared_prim_range = shared_range;
  // The tables get a null pool when the range could not be allocated, because the page mempool
  // object alone has nothing to hand out.
  stream2_containers_init(state.settings.shared_prim_capacity, state.settings.shared_instance_capacity,
                          state.settings.pool, shared_range ? shared_pages : nullptr);

  stream2_destub_register(state.tools_pool.get(), state.tools_pages.get());
  make_page_mempool(state.dynamic_container_pages, &state.dynamic_container_range, DYNAMIC_CONTAINER_PP_BYTES,
                    DYNAMIC_CONTAINER_PAGE, "stream2 dynamic container pp");
  state.owner_thread = os_thread_id();
  stream2_set_build_owner(state.owner_thread);
  return true;
}

void stream2_shutdown() {
  if (!state.started) return;
  stream2_containers_shutdown();
  stream2_registry_release_allocators();
  stream2_groups_reset();
  stream2_destub_stop(state.tools_pages.get());
  state.dynamic_container_pages.destroy();
  state.shared_prim_pages.destroy();
  // Freed after the page mempools over them are gone and before the tools pool that owns the
  // blocks.
  free_range(&state.dynamic_container_range);
  free_range(&state.shared_prim_range);
  // Type names may have been copied into the tools pool, so the tables are emptied before that
  // pool is destroyed.
  stream2_registry_clear_types();
  state.tools_pages.destroy();
  state.tools_pool.destroy();
  state.settings = stream2_settings();
  state.owner_thread = 0;
  stream2_set_build_owner(0);
  state.started = false;
}

bool stream2_is_started() { return state.started; }

const stream2_settings& stream2_get_settings() { return state.settings; }

dynamic_mempool* stream2_tools_pool() { return state.tools_pool.get(); }
page_pool* stream2_tools_page_pool() { return state.tools_pages.get(); }
page_mempool* stream2_dynamic_container_pages() { return state.dynamic_container_pages.get(); }

uint32_t stream2_owner_thread() { return state.owner_thread; }
