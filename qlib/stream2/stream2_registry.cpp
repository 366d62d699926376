// The three registries: allocator table (with the list shutdown walks), primitive types
// and container types, their lookups by name, and the system's error report.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/base/debug_print.h"
#include "qlib/base/string_hash.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_allocator_group.h"
#include "qlib/util/log.h"

namespace {

// One allocator in the list of registered allocators.
struct allocator_node {
  // Nodes form a ring: the last node's next is the first one, and the first one's prev is the
  // last. Walks therefore stop on returning to the head, not on null.
  stream2_allocator* allocator;
  allocator_node* next;
  allocator_node* prev;
};

// The allocator, primitive-type and container-type tables, indexed by id.
struct registry_state {
  stream2_allocator* allocators[STREAM2_TABLE_SIZE];
  stream2_prim_type prim_types[STREAM2_TABLE_SIZE];
  stream2_container_type container_types[STREAM2_TABLE_SIZE];
  allocator_node* allocator_list;  // registration order, for shutdown
};
// Static storage starts zeroed, so an unregistered slot has a null pointer or name, and the list
// starts empty.
registry_state state;

// A copy of a name in pool, or null.
const char* copy_name(const char* name, q_allocator* pool) {
  if (!pool) pool = stream2_registration_pool();
  if (!pool) return nullptr;
  // The length is capped, so a name that fills its array without a terminator is cut at
  // STREAM2_NAME_SIZE - 1 characters. The copy lets callers build their definition on the stack.
  size_t length = strnlen(name, STREAM2_NAME_SIZE - 1);
  char* copy = static_cast<char*>(pool->private_alloc(length + 1, 1, QLIB_SRC));
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  copy[length] = 0;
  return copy;
}

bool in_list(const stream2_allocator* allocator) {
  allocator_node* node = state.allocator_list;
  if (!node) return false;
  do {
    if (node->allocator == allocator) return true;
    node = node->next;
  } while (node != state.allocator_list);
  return false;
}

bool link_allocator(stream2_allocator* allocator) {
  // An allocator registered under two indices gets two table entries but one node, so shutdown
  // destroys it once.
  if (in_list(allocator)) return true;
  q_allocator* pool = stream2_allocator_object_pool();
  void* memory = pool ? pool->private_alloc(sizeof(allocator_node), alignof(allocator_node), QLIB_SRC) : nullptr;
  if (!memory) return false;
  allocator_node* node = new (memory) allocator_node{allocator, nullptr, nullptr};
  if (!state.allocator_list) {
    node->next = node->prev = node;
    state.allocator_list = node;
  } else {
    // The new node goes between the tail and the head. With A and B in the ring, adding C gives B,
    // C, A; the old tail must get its next link before the head's prev is overwritten, since it is
    // reached through that prev.
    node->next = state.allocator_list;
    node->prev = state.allocator_list->prev;
    state.allocator_list->prev->next = node;
    state.allocator_list->prev = node;
  }
  return true;
}

}  // namespace

bool stream2_register_container_type(const stream2_container_type_def& def, q_allocator* pool) {
  if (def.id >= STREAM2_TABLE_SIZE) return false;
  // Copied before the slot is touched, so a failed registration leaves an earlier type under this
  // id intact.
  const char* name = copy_name(def.name, pool);
  if (!name) return false;
  stream2_container_type& type = state.container_types[def.id];
  type.load_callback = def.load_callback;
  type.release_callback = def.release_callback;
  type.restore_callback = def.restore_callback;
  type.name = name;
  type.id = def.id;
  type.flags = def.flags & 0x3;
  type.parameter = def.parameter;
  type.allocator_index = def.allocator_index;
  // Looked up once and kept. An allocator registered after the type is not picked up here, so
  // allocators come first; index 0 gives null.
  type.allocator = stream2_get_allocator(def.allocator_index);
  type.secondary_allocator_index = def.secondary_allocator_index;
  type.secondary_allocator = stream2_get_allocator(def.secondary_allocator_index);
  return true;
}

bool stream2_register_prim_type(const stream2_prim_type_def& def, q_allocator* pool) {
  // The table has 255 entries: id 255 would be written past its end.
  if (def.id >= STREAM2_TABLE_SIZE) return false;
  const char* name = copy_name(def.name, pool);
  if (!name) return false;
  stream2_prim_type& type = state.prim_types[def.id];
  type.callbacks[0] = def.callbacks[0];
  type.callbacks[1] = def.callbacks[1];
  // Zero and negative alignments become 1. A plain cast would turn -4 into 4294967292.
  type.cpu_alignment = def.cpu_alignment < 1 ? 1 : static_cast<uint32_t>(def.cpu_alignment);
  type.gpu_alignment = def.gpu_alignment < 1 ? 1 : static_cast<uint32_t>(def.gpu_alignment);
  type.flags = def.flags & 0x1F;
  type.name = name;
  for (int variant = 0; variant < 2; ++variant) {
    // Extensions are kept as pointers, unlike the name, so the strings must outlive the
    // registration.
    type.cpu_extension[variant] = def.cpu_extension[variant];
    type.gpu_extension[variant] = def.gpu_extension[variant];
  }
  type.id = def.id;
  return true;
}

stream2_allocator* stream2_register_allocator(stream2_allocator* allocator, stream2_allocator_def* def) {
  if (!allocator || !def || !def->pool || def->index >= STREAM2_TABLE_SIZE) return nullptr;
  // Linked before the table entry is set: an allocator that can be found is also one that shutdown
  // will destroy.
  if (!link_allocator(allocator)) return nullptr;
  state.allocators[def->index] = allocator;
  if (def->in_group) stream2_group_add(allocator, def->count_against_budget != 0);
  return allocator;
}

// 0 stands for "not found" as well as for an empty name, matching stream2_get_allocator, which
// gives null for index 0.
uint8_t stream2_find_allocator(const char* name) {
  if (!name || !*name) return 0;
  for (int index = 0; index < STREAM2_TABLE_SIZE; ++index) {
    stream2_allocator* allocator = state.allocators[index];
    if (allocator && names_equal(allocator->get_name(), name)) return static_cast<uint8_t>(index);
  }
  return 0;
}

uint8_t stream2_find_prim_type(const char* name) {
  if (!name || !*name) return 0;
  for (int id = 0; id < STREAM2_TABLE_SIZE; ++id) {
    const stream2_prim_type& type = state.prim_types[id];
    // A slot with id 0 is treated as free, so a type is found only under a nonzero id.
    if (type.id != 0 && type.name && names_equal(type.name, name)) return static_cast<uint8_t>(id);
  }
  return 0;
}

uint8_t stream2_find_container_type(const char* name) {
  if (!name || !*name) return 0;
  for (int id = 1; id < STREAM2_TABLE_SIZE; ++id) {
    const stream2_container_type& type = state.container_types[id];
    if (type.name && names_equal(type.name, name)) return static_cast<uint8_t>(id);
  }
  return 0;
}

stream2_allocator* stream2_get_allocator(uint32_t index) {
  if (index == 0 || index >= static_cast<uint32_t>(STREAM2_TABLE_SIZE)) return nullptr;
  return state.allocators[index];
}

// A pointer for an id in range does not mean that the type was registered;
// stream2_prim_type_in_use tells the two apart. The same goes for container types, where an
// unregistered slot has a null name.
stream2_prim_type* stream2_get_prim_type(uint32_t id) {
  return id < static_cast<uint32_t>(STREAM2_TABLE_SIZE) ? &state.prim_types[id] : nullptr;
}

stream2_container_type* stream2_get_container_type(uint32_t id) {
  return id < static_cast<uint32_t>(STREAM2_TABLE_SIZE) ? &state.container_types[id] : nullptr;
}

// An unknown type gives an empty string, not null, so the result can go straight to a "%s".
const char* stream2_prim_type_name(uint32_t id) {
  const stream2_prim_type* type = stream2_get_prim_type(id);
  return type && type->name ? type->name : "";
}

const char* stream2_container_type_name(const stream2_container_type* type) {
  return type && type->name ? type->name : "";
}

bool stream2_prim_type_in_use(uint32_t id) {
  const stream2_prim_type* type = stream2_get_prim_type(id);
  return type && type->id != 0 && type->name;
}

// Messages longer than 1023 characters are cut. The callback receives a pointer into this stack
// buffer, so it must copy the text if it needs it after returning.
void stream2_error(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  debug_print("%s", text);
  qlog_error(false, "always_on", "%s", text);
  stream2_error_fn callback = stream2_get_settings().error_callback;
  if (callback) callback(text);
}

// Goes through the ring in registration order. Each allocator gives up its memory before its
// destructor runs; neither the objects' storage nor the nodes are freed here.
void stream2_registry_release_allocators() {
  allocator_node* node = state.allocator_list;
  if (node) {
    do {
      allocator_node* next = node->next;
      stream2_allocator* allocator = node->allocator;
      node->allocator = nullptr;
      if (allocator) {
        allocator->release_memory();
        allocator->~stream2_allocator();
      }
      node = next;
    } while (node != state.allocator_list);
  }
  state.allocator_list = nullptr;
  // Every entry now points at a destroyed object: none may be found again.
  memset(state.allocators, 0, sizeof state.allocators);
}

// This also drops the allocator pointers that container types kept from registration, which no
// longer point at live objects once the allocators are released. The name copies stay in their
// pool.
void stream2_registry_clear_types() {
  memset(state.prim_types, 0, sizeof state.prim_types);
  memset(state.container_types, 0, sizeof state.container_types);
}
