// Start and stop of the streaming-container system: its own pools, the shared tables,
// the dynamic (destub) set and its two callbacks.
#include "qlib/stream2/stream2.h"

#include <cstring>
#include <new>

#include "qlib/cfile/cfile.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/page_mempool.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/os/os_thread.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/platform.h"
#include "qlib/util/qerror.h"
#include "qlib/util/string_hash.h"

#define STREAM2_MODULE "stream2\\stream2"

namespace {

const size_t TOOLS_PAGE_POOL_BYTES = 0x400000;
const size_t DESTUB_ALLOCATOR_BYTES = 0x20000;
const size_t DESTUB_SCRATCH_BYTES = 0x20000;
const size_t DYNAMIC_CONTAINER_PP_BYTES = 0x10000;
const size_t DYNAMIC_CONTAINER_PAGE = 512;
const size_t SHARED_PRIM_PAGE = 48;
const size_t SHARED_PRIM_EXTRA = 0x4000;
const size_t LONGEST_NAME = 64;

// Storage for an object built at start and destroyed at stop.
template <class T>
class system_object {
 public:
  template <class... Args>
  T* make(Args... args) {
    object_ = new (storage_) T(args...);
    return object_;
  }
  void destroy() {
    if (object_) object_->~T();
    object_ = nullptr;
  }
  T* get() const { return object_; }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
  T* object_ = nullptr;
};

bool Started = false;
uint32_t Owner_thread = 0;
stream2_settings Settings = {};
system_object<dynamic_mempool> Tools_pool;
system_object<page_pool> Tools_pages;
system_object<page_mempool> Shared_prim_pages;
system_object<page_mempool> Dynamic_container_pages;
void* Shared_prim_range = nullptr;
void* Dynamic_container_range = nullptr;
virtual_mempool* Destub_pool = nullptr;

// The pools destub loads create containers in; destroyed at shutdown, before their pages go.
const int MAX_DESTUB_POOLS = 64;
mempool* Destub_container_pools[MAX_DESTUB_POOLS];
int Destub_container_pool_count = 0;

// Pages one record of the given size takes behind its run header.
size_t pages_for(size_t bytes) { return (bytes + PAGE_RUN_HEADER_BYTES + SHARED_PRIM_PAGE - 1) / SHARED_PRIM_PAGE; }

page_mempool* make_page_mempool(system_object<page_mempool>& object, void** range, size_t size, size_t page_size,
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

stream2_prim_type_def prim_def(uint8_t id, const char* name, const char* cpu_extension, int32_t alignment,
                               uint8_t flags) {
  stream2_prim_type_def def;
  memset(&def, 0, sizeof def);
  def.id = id;
  strncpy(def.name, name, sizeof def.name - 1);
  def.cpu_extension[0] = cpu_extension;
  def.cpu_alignment = alignment;
  def.gpu_alignment = alignment;
  def.flags = flags;
  return def;
}

void register_destub_set() {
  q_allocator* names = Tools_pool.get();
  Destub_pool = Tools_pages.get()->create_dynamic_mempool("stream2 dynamic container allocator", DESTUB_ALLOCATOR_BYTES);
  stream2_allocator_def allocator = stream2_allocator_def_make(STREAM2_DESTUB_ALLOCATOR, "GSA_DESTUB_ALLOCATOR");
  stream2_create_virtual_mempool_allocator(&allocator, Destub_pool);

  stream2_prim_type_def prim = prim_def(STREAM2_DESTUB_PRIM, "GSP_DESTUB_PRIM", ".asm_pc", 1, PRIM_TYPE_NEEDS_ALLOCATOR);
  if (!stream2_register_prim_type(prim, names)) {
    Q_ERROR(STREAM2_MODULE, "Q_ERROR_MSG registering %s primitive type with streaming system!", prim.name);
  }
  stream2_prim_type_def buffer = prim_def(STREAM2_DESTUB_PRIM_BUF, "GSP_DESTUB_PRIM_BUF", nullptr, 4, PRIM_TYPE_NO_FILES);
  if (!stream2_register_prim_type(buffer, names)) {
    Q_ERROR(STREAM2_MODULE, "Q_ERROR_MSG registering %s primitive type with streaming system!", buffer.name);
  }

  stream2_container_type_def container;
  memset(&container, 0, sizeof container);
  container.id = STREAM2_DESTUB_CONTAINER;
  strncpy(container.name, "GSC_DESTUB_CONTAINER", sizeof container.name - 1);
  container.load_callback = stream2_destub_load;
  container.release_callback = stream2_destub_release_children;
  container.allocator_index = STREAM2_DESTUB_ALLOCATOR;
  if (!stream2_register_container_type(container, names)) {
    Q_ERROR(STREAM2_MODULE, "Error registering stream2 dynamic container type with streaming system!");
  }
  make_page_mempool(Dynamic_container_pages, &Dynamic_container_range, DYNAMIC_CONTAINER_PP_BYTES,
                    DYNAMIC_CONTAINER_PAGE, "stream2 dynamic container pp");
}

}  // namespace

stream2_settings stream2_tool_settings() {
  stream2_settings settings;
  memset(&settings, 0, sizeof settings);
  settings.shared_prim_capacity = STREAM2_TOOL_SHARED_PRIMS;
  settings.shared_instance_capacity = STREAM2_TOOL_SHARED_INSTANCES;
  return settings;
}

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

  register_destub_set();
  Owner_thread = os_thread_id();
  stream2_set_build_owner(Owner_thread);
  return true;
}

void stream2_shutdown() {
  if (!Started) return;
  stream2_containers_shutdown();
  stream2_registry_release_allocators();
  stream2_groups_reset();
  if (Destub_pool && Tools_pages.get()) Tools_pages.get()->release_dynamic_mempool(Destub_pool, QLIB_SRC);
  Destub_pool = nullptr;
  for (int i = 0; i < Destub_container_pool_count; ++i) Destub_container_pools[i]->~mempool();
  Destub_container_pool_count = 0;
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

bool stream2_destub_load(stream2_container* container) {
  if (!Started || !container || container->entry_count != 2 || !container->entries) return false;
  stream2_prim* image = stream2_entry_prim(container->entries[0]);
  stream2_prim* buffer = stream2_entry_prim(container->entries[1]);
  if (image->type != STREAM2_DESTUB_PRIM || buffer->type != STREAM2_DESTUB_PRIM_BUF) return false;
  void* image_bytes = reinterpret_cast<void*>(image->runtime_words[0]);
  void* buffer_bytes = reinterpret_cast<void*>(buffer->runtime_words[0]);
  page_mempool* pages = Dynamic_container_pages.get();
  if (!image_bytes || !buffer_bytes || !pages || Destub_container_pool_count >= MAX_DESTUB_POOLS) return false;

  void* pool_memory = pages->private_alloc(sizeof(mempool), alignof(mempool), QLIB_SRC);
  if (!pool_memory) return false;
  mempool* pool = new (pool_memory) mempool();
  Destub_container_pools[Destub_container_pool_count++] = pool;
  pool->init(buffer_bytes, buffer->cpu_size, "destub container pool", 4, 0);
  cfile* file = cf_open_memory(image_bytes, image->cpu_size, "rb", data_platform, container->name);
  virtual_mempool* scratch = Tools_pages.get()->create_dynamic_mempool("stream2_request tmp", DESTUB_SCRATCH_BYTES);
  bool loaded = false;
  if (file && scratch) {
    stream2_load_options options = {1, 0, 0, 0};
    loaded = stream2_asm_load(file, nullptr, pool, scratch, nullptr, &options);
  }
  if (scratch) Tools_pages.get()->release_dynamic_mempool(scratch, QLIB_SRC);
  cf_close(file);
  return loaded;
}

namespace {

// Releasing keeps a container registered, so the registry can be walked meanwhile.
bool release_if_child(stream2_container* container, void* parent) {
  if (container->stub_parent_name && names_equal(container->stub_parent_name, static_cast<const char*>(parent))) {
    stream2_container_release(container);
  }
  return true;
}

}  // namespace

void stream2_destub_release_children(stream2_container* container) {
  if (!container || !container->name) return;
  stream2_visit_containers(release_if_child, const_cast<char*>(container->name));
}
