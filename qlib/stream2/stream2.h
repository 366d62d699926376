// The streaming-container system's vocabulary: the tables of allocators, primitive types
// and container types, each 255 entries indexed by an 8-bit id (0 means none). Memory
// refers to types and allocators by id; asm files refer to them by name, and the find
// functions translate names back to the running program's ids.
#pragma once

#include <cstdint>

#include "qlib/base/compiler.h"

class q_allocator;
class dynamic_mempool;
class page_pool;
class page_mempool;
class stream2_allocator;
struct stream2_allocator_def;
struct stream2_container;
struct stream2_prim;

const int STREAM2_TABLE_SIZE = 255;  // ids 0 to 254
const int STREAM2_NAME_SIZE = 64;    // name buffers of the registration records
const uint8_t STREAM2_NO_ID = 0;

// The dynamic (destub) set registered by stream2_init.
const uint8_t STREAM2_DESTUB_ALLOCATOR = 254;
const uint8_t STREAM2_DESTUB_CONTAINER = 254;
const uint8_t STREAM2_DESTUB_PRIM = 254;
const uint8_t STREAM2_DESTUB_PRIM_BUF = 253;

// stream2_prim_type flags.
const uint8_t PRIM_TYPE_STORED_01 = 0x01;     // stored only
const uint8_t PRIM_TYPE_GPU_BUDGET = 0x02;    // a pair's gpu part counts as gpu memory
const uint8_t PRIM_TYPE_NO_FILES = 0x04;      // sizes are given, nothing is on disk
const uint8_t PRIM_TYPE_NEEDS_ALLOCATOR = 0x08;  // no add without some allocator
const uint8_t PRIM_TYPE_STORED_10 = 0x10;     // stored only ("Low Mips", "AL peg")

typedef int (*stream2_error_fn)(const char* text);
typedef bool (*stream2_container_load_fn)(stream2_container* container);
typedef void (*stream2_container_release_fn)(stream2_container* container);
typedef void (*stream2_container_restore_fn)(stream2_container* container);
typedef void (*stream2_prim_type_fn)(stream2_prim* prim);

// Passed by value to stream2_init and kept for the life of the system.
struct stream2_settings {
  dynamic_mempool* pool;   // replaced by the system's own "stream2 tools" pool
  page_pool* pages;        // replaced by the system's own "stream2 tools" page pool
  uint8_t option;          // stored, not interpreted
  int32_t shared_prim_capacity;
  int32_t shared_instance_capacity;
  stream2_error_fn error_callback;  // receives every stream2_error text; may be null
};

struct stream2_prim_type {
  stream2_prim_type_fn callbacks[2];  // stored only
  uint32_t cpu_alignment;             // at least 1 once registered
  uint32_t gpu_alignment;
  uint8_t flags;                      // PRIM_TYPE_*
  const char* name;                   // copied at registration; null while unused
  const char* cpu_extension[2];       // per variant; not copied
  const char* gpu_extension[2];       // a variant with a gpu extension makes pairs
  uint8_t id;                         // equals the index when in use
};

struct stream2_container_type {
  stream2_container_load_fn load_callback;
  stream2_container_release_fn release_callback;
  stream2_container_restore_fn restore_callback;
  const char* name;  // copied at registration; null while unused
  uint8_t id;
  uint8_t flags;      // bits 0 and 1, stored only
  int32_t parameter;  // stored only
  // The allocator pointers are those the allocator table held at registration: an
  // allocator registered later leaves them null while the indices stay right.
  stream2_allocator* allocator;
  uint8_t allocator_index;
  stream2_allocator* secondary_allocator;
  uint8_t secondary_allocator_index;
};

struct stream2_container_type_def {
  uint8_t id;
  char name[STREAM2_NAME_SIZE];
  stream2_container_load_fn load_callback;
  stream2_container_restore_fn restore_callback;
  stream2_container_release_fn release_callback;
  uint8_t allocator_index;
  uint8_t secondary_allocator_index;  // 0 = none
  uint8_t flags;
  int32_t parameter;
};

struct stream2_prim_type_def {
  uint8_t id;
  char name[STREAM2_NAME_SIZE];
  const char* cpu_extension[2];  // each may be null
  const char* gpu_extension[2];
  stream2_prim_type_fn callbacks[2];
  int32_t cpu_alignment;
  int32_t gpu_alignment;
  uint8_t flags;
};

// Starts the system once (its pools, the shared tables, the destub set); a second call
// while started does nothing. Answers whether the system is started afterwards.
bool stream2_init(const stream2_settings& settings);

// Stops a started system: drops load references, the shared tables and every allocator
// (released, then destroyed, in registration order); the tables are emptied so that a
// later stream2_init starts afresh.
void stream2_shutdown();

bool stream2_is_started();

// The settings in force (the pool fields point at the system's own pools once started).
const stream2_settings& stream2_get_settings();

// The system's "stream2 tools" pools; null while not started.
dynamic_mempool* stream2_tools_pool();
page_pool* stream2_tools_page_pool();
// The "stream2 dynamic container pp" page mempool; null while not started.
page_mempool* stream2_dynamic_container_pages();

// The thread that started the system; 0 while not started.
uint32_t stream2_owner_thread();

// The process-wide pool of allocator objects, list nodes and the pools they own.
q_allocator* stream2_allocator_object_pool();

// Overwrites the entry of def.id and copies the name into pool (null: the system's pool).
// false for an id above 254 or when the name cannot be copied; nothing is stored then.
bool stream2_register_container_type(const stream2_container_type_def& def, q_allocator* pool);

// The same for primitive types; alignments below 1 become 1. false only for id 255 or
// when the name cannot be copied.
bool stream2_register_prim_type(const stream2_prim_type_def& def, q_allocator* pool);

// Enters an allocator at def's index and in the list shutdown walks; joins the group
// being built when def asks. null when def names no pool or the index is 255.
stream2_allocator* stream2_register_allocator(stream2_allocator* allocator, stream2_allocator_def* def);

// Index of the first allocator (0 to 254) whose name equals name ignoring case; 0 when none.
uint8_t stream2_find_allocator(const char* name);
// Id of the first in-use primitive type of that name ignoring case; 0 when none.
uint8_t stream2_find_prim_type(const char* name);
// Id (1 to 254) of the container type of that name ignoring case; 0 when none.
uint8_t stream2_find_container_type(const char* name);

// The allocator at an index; null for 0, for 255 and above, and for empty entries.
stream2_allocator* stream2_get_allocator(uint32_t index);

// The table entry of an id, in use or not; null for 255 and above.
stream2_prim_type* stream2_get_prim_type(uint32_t id);
stream2_container_type* stream2_get_container_type(uint32_t id);

// A printable type name: "" for an unused entry.
const char* stream2_prim_type_name(uint32_t id);
const char* stream2_container_type_name(const stream2_container_type* type);

// The system's error report: formatted into 1024 bytes (cut), printed, logged on
// "always_on" and handed to the settings' error callback.
void stream2_error(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

// Whether a primitive type id is registered.
bool stream2_prim_type_in_use(uint32_t id);

// Where names are copied when registration is given no pool: the system's pool once
// started, else the allocator-object pool.
q_allocator* stream2_registration_pool();

// Shutdown's part of the registry: every listed allocator releases its memory and is
// destroyed in registration order, and the allocator table is emptied; the type tables
// are emptied.
void stream2_registry_release_allocators();
void stream2_registry_clear_types();
