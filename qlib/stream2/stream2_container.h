// Containers and primitives: a container is a named set of primitives loaded and released
// as one; a primitive is one asset file or a cpu/gpu pair of files. Builds open a block
// (start), add primitives, and close it (finish), which registers the container by name.
// At most two builds may be open at once (nested).
//
// Records hold host-order values; the asm writer applies the target's byte order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/stream2/stream2.h"

class q_allocator;
class string_pool;

// stream2_container_flags.
const uint16_t CONTAINER_LOAD_STATE_BITS = 0x007F;  // the streaming runtime's load states
const uint16_t CONTAINER_IN_LOAD_QUEUE = 0x0002;
const uint16_t CONTAINER_IN_RELEASE_LIST = 0x0004;
const uint16_t CONTAINER_PACKED = 0x0080;      // its str2 packfile was written
const uint16_t CONTAINER_NOT_FITTED = 0x0100;  // finish skips the fit
const uint16_t CONTAINER_NOT_PACKED = 0x0200;  // the asm writer writes no str2 packfile
const uint16_t CONTAINER_HAS_OVERRIDES = 0x0400;
const uint16_t CONTAINER_RELEASED = 0x0800;    // a stub: no primitives, still registered

// stream2_prim_flags.
const uint8_t PRIM_VISITED = 0x01;   // by the fit in progress
const uint8_t PRIM_PAIR = 0x04;      // has a gpu file
const uint8_t PRIM_DISABLED = 0x08;  // excluded from the container
const uint8_t PRIM_SHARED_SIZE = 0x10;  // sizes come from the shared size table
const uint8_t PRIM_CLEARED_20 = 0x20;   // cleared at finish
const uint8_t PRIM_NON_CRITICAL = 0x40;  // the fit may disable it
const uint8_t PRIM_CARRIED_80 = 0x80;

const uint8_t STREAM2_SHARED_SIZE_GROUP = 255;
const uint8_t CONTAINER_DEFAULT_PRIORITY = 64;
const uint32_t CONTAINER_BLOB_MAX = 1024;
const int PRIM_NAME_MAX = 63;  // characters of a primitive's file name
const int STREAM2_REGISTRY_SIZE = 9000;
const int STREAM2_SHARED_SIZES = 2048;

// The sizes the stats counters charge per record.
const uint32_t PRIM_STRUCT_BYTES = 36;
const uint32_t CONTAINER_STRUCT_BYTES = 68;
const uint32_t ENTRY_BYTES = 4;
const uint32_t OVERRIDE_ENTRY_BYTES = 12;

struct stream2_prim {
  const char* name;       // the file name, extension kept
  const char* directory;  // the path up to and including its last separator
  uint32_t cpu_size;
  uint32_t gpu_size;      // 0 unless a pair
  uintptr_t runtime_words[2];  // the streaming runtime's (where the parts were loaded)
  uint8_t type;           // primitive type id
  uint8_t flags;          // PRIM_*
  uint8_t size_group;     // 255: shared
  uint8_t allocator;      // explicit allocator index; 0: the container type's default
  uint16_t references_and_variant;  // bits 0-1 variant; bits 2-15 load references
  uint16_t container_count;         // finished containers that list it
  uint16_t shared_size_index;       // used with PRIM_SHARED_SIZE
  uint16_t spare;
};

// The sizes a packed container was built with, where they differ from the primitive's.
struct stream2_override_entry {
  stream2_prim* prim;
  uint32_t cpu_size;
  uint32_t gpu_size;
};

struct stream2_container {
  uint16_t reference_count;
  uint32_t packed_offset;  // data start of its str2 packfile
  uint32_t packed_size;    // that packfile's compressed data size
  uint32_t runtime_words[2];
  uintptr_t* entries;      // primitive address | 1 when enabled, in add order
  stream2_override_entry* override_entries;
  uint16_t entry_count;
  uint16_t flags;          // CONTAINER_*
  uint8_t priority;
  uint8_t spare;
  uint16_t override_count;
  stream2_container_type* type;
  void* blob;
  uint32_t blob_size;
  const char* name;
  const char* stub_parent_name;  // the container whose loading created this stub
  void* runtime_request;
  stream2_container* queue_prev;
  stream2_container* queue_next;
  uint32_t serial;  // the container's identity in the shared-instance keys
};

// Sizes and flags of a primitive as an asm file gives them.
struct stream2_prepackaged {
  uint8_t flags;
  uint8_t variant;
  uint32_t cpu_size;
  uint32_t gpu_size;
};

// The sixteen counters of the stats report, in its order.
struct stream2_stats {
  uint32_t prims;
  uint32_t prim_struct_bytes;
  uint32_t prim_name_bytes;
  uint32_t prim_category_bytes;
  uint32_t shared_prims;
  uint32_t shared_instances;
  uint32_t shared_struct_bytes;
  uint32_t shared_name_bytes;
  uint32_t containers;
  uint32_t container_struct_bytes;
  uint32_t container_name_bytes;
  uint32_t stub_parent_name_bytes;
  uint32_t entries;
  uint32_t entry_bytes;
  uint32_t override_entries;
  uint32_t override_entry_bytes;
};

extern stream2_stats Stream2_stats;

// ---- Entry words ----
inline stream2_prim* stream2_entry_prim(uintptr_t entry) {
  return reinterpret_cast<stream2_prim*>(entry & ~static_cast<uintptr_t>(1));
}
inline bool stream2_entry_enabled(uintptr_t entry) { return (entry & 1) != 0; }

inline uint8_t stream2_prim_variant(const stream2_prim* prim) { return prim->references_and_variant & 3; }
inline uint16_t stream2_prim_references(const stream2_prim* prim) { return prim->references_and_variant >> 2; }

// The primitive's effective allocator index: its own, or its container type's default.
uint8_t stream2_prim_allocator_index(const stream2_prim* prim, const stream2_container* container);

// The primitive's sizes, from the shared size table when PRIM_SHARED_SIZE is set.
void stream2_prim_sizes(const stream2_prim* prim, uint32_t* cpu, uint32_t* gpu);

// Reads a primitive's sizes again from its files (both files of a pair); false, with the
// sizes kept, when a file is missing. Types without files keep their sizes.
bool stream2_prim_refresh_sizes(stream2_prim* prim);

// ---- Builds ----

// Opens a build block for a container of the given name and type; fails when two blocks
// are open, the two pools are one, max_prims is 0, or the name is registered already
// (unless it is a refillable stub). Every failure leaves no block open.
bool stream2_container_start(const char* name, q_allocator* container_pool, q_allocator* scratch_pool,
                             uint8_t type, uint8_t unfitted, uint8_t unpacked, string_pool* strings,
                             int max_prims);

// Adds (or shares) a primitive to the innermost open block; a name already in the block
// gives its primitive. null when no block is open or the primitive cannot be made.
stream2_prim* stream2_container_add_prim(const char* path, uint8_t type, uint8_t allocator, uint8_t size_group,
                                         uint8_t flags, const stream2_prepackaged* prepackaged,
                                         const char* category);

// Enters a created primitive into the innermost block's prim table; false when full.
bool stream2_container_add_prim2(stream2_prim* prim);

// Closes the innermost block: builds the entry table, copies a blob of 1 to 1024 bytes,
// fits (unless loading or unfitted) and registers the name. The container, registered or
// not; null when no block is open or the entry table cannot be allocated.
stream2_container* stream2_container_finish(bool loading, const void* blob, uint32_t blob_size);

// Closes the innermost block without registering anything: its primitives are dropped
// and the scratch pool is rolled back. For readers that meet bad data mid-container.
void stream2_container_abort();

// Open build blocks (0 to 2).
int stream2_open_build_count();
// The container of the innermost open block, or null.
stream2_container* stream2_building_container();

// ---- Registry ----

stream2_container* stream2_find_container(const char* name);

// Calls visit for every registered container in iteration order (bucket 0 to 8999, each
// chain from its most recent name); stops when visit answers false.
void stream2_visit_containers(bool (*visit)(stream2_container* container, void* user), void* user);

int stream2_registered_container_count();

// Empties the registry (the containers stay where they are) and resets the shared tables.
void stream2_container_registry_clear();

// ---- Stubs ----

// Turns an idle container into a stub: its primitives are dropped, it stays registered.
void stream2_container_release(stream2_container* container);
// Brings a stub back (its restore callback runs); it has no primitives until refilled.
void stream2_container_restore(stream2_container* container);

// Stores a stub parent name in the container pool; false when it cannot be stored.
bool stream2_container_set_stub_parent(stream2_container* container, const char* parent, q_allocator* pool);

// ---- Set-up (stream2_init and stream2_shutdown) ----

// Empties the registry and the blocks and builds the shared tables for the given
// capacities: their entries in table_pool, the shared records in shared_pages.
bool stream2_containers_init(int32_t shared_prims, int32_t shared_instances, q_allocator* table_pool,
                             q_allocator* shared_pages);
// Drops load references, the shared tables and the registry.
void stream2_containers_shutdown();
// The thread that owns the build blocks.
void stream2_set_build_owner(uint32_t thread);
