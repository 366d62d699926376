/*
 * Keeps two hash tables that map a name's checksum to a primitive: one per allocator for the
 * shared primitives, one per container for the instances. Names are hashed without regard to ASCII
 * case, and the checksum fills the upper half of each 64-bit key. Both tables, the page pool
 * pointer and the size records live in one static state, so stream2_shared_init must run before
 * entries are added. A reset empties everything for reuse, while a shutdown also gives up the
 * tables' storage and forgets the pool.
 */
#include "qlib/stream2/stream2_shared_prims_internal.h"

#include <cstring>

#include "qlib/memory/q_allocator.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/dynamic_hash_table.h"

namespace {

struct shared_size_record {
  uint32_t cpu_size;
  uint32_t gpu_size;
  uint16_t next;
  uint16_t prev;
};

// Ends the chain of size records in both directions.
const uint16_t NO_SIZE = 0xFFFF;

// The name checksum: the reflected CRC-32 polynomial, one table entry per byte value.
const uint32_t CRC_POLYNOMIAL = 0xEDB88320u;
const uint32_t CRC_TABLE_SIZE = 256;

// The shared primitives and instances, the pages their records take, the size records and
// the name checksum table.
struct shared_prims_state {
  uint64_hash_table<stream2_prim*> shared;
  uint64_hash_table<stream2_prim*> instances;
  q_allocator* shared_pages;
  shared_size_record sizes[STREAM2_SHARED_SIZES];
  uint16_t free_size = NO_SIZE;
  uint32_t crc_table[CRC_TABLE_SIZE];
  bool crc_ready;
};
shared_prims_state state;

void build_crc_table() {
  for (uint32_t n = 0; n < CRC_TABLE_SIZE; ++n) {
    uint32_t c = n;
    // Eight steps, one per bit of the byte. For n = 128, seven shifts bring c to 1 and the eighth
    // gives the polynomial itself, so entry 128 is 0xEDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? CRC_POLYNOMIAL ^ (c >> 1) : c >> 1;
    state.crc_table[n] = c;
  }
  state.crc_ready = true;
}

// Zeroes the sizes and chains all records in index order as free: record 0 has no prev, the last
// has no next, and the chain starts at 0.
void reset_sizes() {
  memset(state.sizes, 0, sizeof state.sizes);
  for (int i = 0; i < STREAM2_SHARED_SIZES; ++i) {
    state.sizes[i].next = static_cast<uint16_t>(i + 1 < STREAM2_SHARED_SIZES ? i + 1 : NO_SIZE);
    state.sizes[i].prev = static_cast<uint16_t>(i > 0 ? i - 1 : NO_SIZE);
  }
  state.free_size = 0;
}

// The allocator fits in the low byte, so the addition cannot carry into the checksum: crc
// 0x12345678 with allocator 3 gives 0x1234567800000003.
uint64_t prim_key(uint32_t crc, uint8_t allocator) { return (static_cast<uint64_t>(crc) << 32) + allocator; }

// Keyed by the container's serial, not its address; a null container counts as serial 0.
uint64_t instance_key(uint32_t crc, const stream2_container* container) {
  return (static_cast<uint64_t>(crc) << 32) + (container ? container->serial : 0);
}

}  // namespace

uint32_t stream2_name_crc(const char* name) {
  // Built on first use, so names can be hashed before stream2_shared_init.
  if (!state.crc_ready) build_crc_table();
  uint32_t crc = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
    unsigned char c = (*p >= 'A' && *p <= 'Z') ? static_cast<unsigned char>(*p + ('a' - 'A')) : *p;
    crc = state.crc_table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

bool stream2_shared_init(int32_t prim_capacity, int32_t instance_capacity, q_allocator* table_pool,
                         q_allocator* shared_pages) {
  reset_sizes();
  state.shared_pages = shared_pages;
  if (prim_capacity <= 0 || instance_capacity <= 0 || !table_pool || !shared_pages) return false;
  bool ok = state.shared.init(static_cast<uint32_t>(prim_capacity), table_pool);
  // The init call stands left of the && so that the second table is set up even when the first
  // failed.
  ok = state.instances.init(static_cast<uint32_t>(instance_capacity), table_pool) && ok;
  return ok;
}

void stream2_shared_shutdown() {
  state.shared.shutdown();
  state.instances.shutdown();
  state.shared_pages = nullptr;
  reset_sizes();
}

void stream2_shared_reset() {
  state.shared.clear();
  state.instances.clear();
  reset_sizes();
  // Cleared last, once neither table can lead to a record in these pages any more.
  if (state.shared_pages) state.shared_pages->private_clear(QLIB_SRC);
}

q_allocator* stream2_shared_pages() { return state.shared_pages; }

stream2_prim* stream2_shared_find(uint32_t crc, uint8_t allocator) {
  stream2_prim** found = state.shared.find(prim_key(crc, allocator));
  return found ? *found : nullptr;
}

bool stream2_shared_add(uint32_t crc, uint8_t allocator, stream2_prim* prim) {
  return state.shared.insert(prim_key(crc, allocator), prim);
}

void stream2_shared_remove(uint32_t crc, uint8_t allocator, const stream2_prim* prim) {
  uint64_t key = prim_key(crc, allocator);
  stream2_prim** found = state.shared.find(key);
  // Another primitive may hold this key, for instance when this one's own add was refused; its
  // entry must survive.
  if (found && *found == prim) state.shared.remove(key);
}

bool stream2_shared_instance_add(uint32_t crc, const stream2_container* container, stream2_prim* prim) {
  return state.instances.insert(instance_key(crc, container), prim);
}

void stream2_shared_instance_remove(uint32_t crc, const stream2_container* container) {
  state.instances.remove(instance_key(crc, container));
}

int stream2_shared_count() { return static_cast<int>(state.shared.count()); }
int stream2_shared_instance_count() { return static_cast<int>(state.instances.count()); }

bool stream2_shared_size(uint32_t index, uint32_t* cpu, uint32_t* gpu) {
  // On a bad index the outputs are left unwritten.
  if (index >= static_cast<uint32_t>(STREAM2_SHARED_SIZES)) return false;
  *cpu = state.sizes[index].cpu_size;
  *gpu = state.sizes[index].gpu_size;
  return true;
}
