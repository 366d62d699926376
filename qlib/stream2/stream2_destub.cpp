// The dynamic (destub) set: an asm image held in memory by a destub container is loaded
// as containers of its own, in pools taken from the dynamic container pages.
#include "qlib/stream2/stream2_destub_internal.h"

#include <cstring>
#include <new>

#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/base/string_hash.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/page_mempool.h"
#include "qlib/memory/page_pool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_container.h"

// The set is part of the system's start, and reports as the system does.
const char* const MODULE = "stream2\\stream2";

namespace {

const size_t DESTUB_ALLOCATOR_BYTES = 0x20000;
const size_t DESTUB_SCRATCH_BYTES = 0x20000;

// The count only grows until stream2_destub_stop resets it: releasing a container does not give
// its slot back, and a load that fails keeps its slot too. Once 64 slots are taken,
// stream2_destub_load refuses further loads.
const int MAX_DESTUB_POOLS = 64;

// The set's mempool, and the pools its loads create containers in (destroyed at stop, before
// their pages go).
struct destub_state {
  virtual_mempool* pool;
  mempool* container_pools[MAX_DESTUB_POOLS];
  int container_pool_count;
};
destub_state state;

// The memset leaves every field not set here zero or null, including the second variant's
// extensions, and with the copy limited to size - 1 it keeps def.name terminated. One alignment
// serves both the cpu and gpu side. The extension is stored as a pointer, so callers pass
// literals.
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

// Releasing keeps a container registered, so the registry can be walked meanwhile.
bool release_if_child(stream2_container* container, void* parent) {
  // The parent is matched by name, not by address. Containers that no stub created have a null
  // stub_parent_name and are skipped.
  if (container->stub_parent_name && names_equal(container->stub_parent_name, static_cast<const char*>(parent))) {
    stream2_container_release(container);
  }
  // Answering false would stop the registry walk at this container and leave later children
  // loaded.
  return true;
}

}  // namespace

// The order matters: registering the container type looks its allocator up by index and keeps the
// pointer, so the allocator is created first.
void stream2_destub_register(q_allocator* names, page_pool* pages) {
  state.pool = pages->create_dynamic_mempool("stream2 dynamic container allocator", DESTUB_ALLOCATOR_BYTES);
  stream2_allocator_def allocator = stream2_allocator_def_make(STREAM2_DESTUB_ALLOCATOR, "GSA_DESTUB_ALLOCATOR");
  stream2_create_virtual_mempool_allocator(&allocator, state.pool);

  stream2_prim_type_def prim = prim_def(STREAM2_DESTUB_PRIM, "GSP_DESTUB_PRIM", ".asm_pc", 1, PRIM_TYPE_NEEDS_ALLOCATOR);
  if (!stream2_register_prim_type(prim, names)) {
    Q_ERROR(MODULE, "Q_ERROR_MSG registering %s primitive type with streaming system!", prim.name);
  }
  // This primitive has no file: its memory is the space in which stream2_destub_load builds the
  // loaded containers.
  stream2_prim_type_def buffer = prim_def(STREAM2_DESTUB_PRIM_BUF, "GSP_DESTUB_PRIM_BUF", nullptr, 4, PRIM_TYPE_NO_FILES);
  if (!stream2_register_prim_type(buffer, names)) {
    Q_ERROR(MODULE, "Q_ERROR_MSG registering %s primitive type with streaming system!", buffer.name);
  }

  stream2_container_type_def container;
  memset(&container, 0, sizeof container);
  container.id = STREAM2_DESTUB_CONTAINER;
  strncpy(container.name, "GSC_DESTUB_CONTAINER", sizeof container.name - 1);
  container.load_callback = stream2_destub_load;
  container.release_callback = stream2_destub_release_children;
  container.allocator_index = STREAM2_DESTUB_ALLOCATOR;
  if (!stream2_register_container_type(container, names)) {
    Q_ERROR(MODULE, "Error registering stream2 dynamic container type with streaming system!");
  }
}

void stream2_destub_stop(page_pool* pages) {
  if (state.pool && pages) pages->release_dynamic_mempool(state.pool, QLIB_SRC);
  state.pool = nullptr;
  // The pools were made with placement new, so only their destructor runs here; their storage
  // belongs to the dynamic container pages, which must still exist at this point.
  for (int i = 0; i < state.container_pool_count; ++i) state.container_pools[i]->~mempool();
  state.container_pool_count = 0;
}

// Entry order is part of the contract: entry 0 is the asm image, entry 1 the buffer. Both must
// already be in memory, with their addresses in runtime_words[0].
bool stream2_destub_load(stream2_container* container) {
  if (!stream2_is_started() || !container || container->entry_count != 2 || !container->entries) return false;
  stream2_prim* image = stream2_entry_prim(container->entries[0]);
  stream2_prim* buffer = stream2_entry_prim(container->entries[1]);
  if (image->type != STREAM2_DESTUB_PRIM || buffer->type != STREAM2_DESTUB_PRIM_BUF) return false;
  void* image_bytes = reinterpret_cast<void*>(image->runtime_words[0]);
  void* buffer_bytes = reinterpret_cast<void*>(buffer->runtime_words[0]);
  page_mempool* pages = stream2_dynamic_container_pages();
  if (!image_bytes || !buffer_bytes || !pages || state.container_pool_count >= MAX_DESTUB_POOLS) return false;

  // Only the mempool object lives in these pages. The memory it hands out is the buffer
  // primitive's, cpu_size bytes long, so the containers created by the load sit inside that
  // primitive.
  void* pool_memory = pages->private_alloc(sizeof(mempool), alignof(mempool), QLIB_SRC);
  if (!pool_memory) return false;
  mempool* pool = new (pool_memory) mempool();
  // Recorded before the load starts, so that stop destroys the pool even when the load fails.
  state.container_pools[state.container_pool_count++] = pool;
  pool->init(buffer_bytes, buffer->cpu_size, "destub container pool", 4, 0);
  cfile* file = cf_open_memory(image_bytes, image->cpu_size, "rb", data_platform, container->name);
  // Scratch serves this one load and goes back to the tools page pool whether or not the load
  // succeeded.
  virtual_mempool* scratch =
      stream2_tools_page_pool()->create_dynamic_mempool("stream2_request tmp", DESTUB_SCRATCH_BYTES);
  bool loaded = false;
  if (file && scratch) {
    stream2_load_options options = {1, 0, 0, 0};
    loaded = stream2_asm_load(file, nullptr, pool, scratch, nullptr, &options);
  }
  if (scratch) stream2_tools_page_pool()->release_dynamic_mempool(scratch, QLIB_SRC);
  cf_close(file);
  return loaded;
}

void stream2_destub_release_children(stream2_container* container) {
  if (!container || !container->name) return;
  // visit takes a plain void pointer, hence the const_cast; release_if_child only reads the name.
  stream2_visit_containers(release_if_child, const_cast<char*>(container->name));
}
