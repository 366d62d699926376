#include "qlib/stream2/stream2_shared_prims.h"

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

const uint16_t NO_SIZE = 0xFFFF;

uint64_hash_table<stream2_prim*> Shared;
uint64_hash_table<stream2_prim*> Instances;
q_allocator* Shared_pages = nullptr;
shared_size_record Sizes[STREAM2_SHARED_SIZES];
uint16_t Free_size = NO_SIZE;

uint32_t Crc_table[256];
bool Crc_ready = false;

void build_crc_table() {
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    Crc_table[n] = c;
  }
  Crc_ready = true;
}

void reset_sizes() {
  memset(Sizes, 0, sizeof Sizes);
  for (int i = 0; i < STREAM2_SHARED_SIZES; ++i) {
    Sizes[i].next = static_cast<uint16_t>(i + 1 < STREAM2_SHARED_SIZES ? i + 1 : NO_SIZE);
    Sizes[i].prev = static_cast<uint16_t>(i > 0 ? i - 1 : NO_SIZE);
  }
  Free_size = 0;
}

uint64_t prim_key(uint32_t crc, uint8_t allocator) { return (static_cast<uint64_t>(crc) << 32) + allocator; }

uint64_t instance_key(uint32_t crc, const stream2_container* container) {
  return (static_cast<uint64_t>(crc) << 32) + (container ? container->serial : 0);
}

}  // namespace

uint32_t stream2_name_crc(const char* name) {
  if (!Crc_ready) build_crc_table();
  uint32_t crc = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name ? name : ""); *p; ++p) {
    unsigned char c = (*p >= 'A' && *p <= 'Z') ? static_cast<unsigned char>(*p + ('a' - 'A')) : *p;
    crc = Crc_table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return crc;
}

bool stream2_shared_init(int32_t prim_capacity, int32_t instance_capacity, q_allocator* table_pool,
                         q_allocator* shared_pages) {
  reset_sizes();
  Shared_pages = shared_pages;
  if (prim_capacity <= 0 || instance_capacity <= 0 || !table_pool || !shared_pages) return false;
  bool ok = Shared.init(static_cast<uint32_t>(prim_capacity), table_pool);
  ok = Instances.init(static_cast<uint32_t>(instance_capacity), table_pool) && ok;
  return ok;
}

void stream2_shared_shutdown() {
  Shared.shutdown();
  Instances.shutdown();
  Shared_pages = nullptr;
  reset_sizes();
}

void stream2_shared_reset() {
  Shared.clear();
  Instances.clear();
  reset_sizes();
  if (Shared_pages) Shared_pages->private_clear(QLIB_SRC);
}

q_allocator* stream2_shared_pages() { return Shared_pages; }

stream2_prim* stream2_shared_find(uint32_t crc, uint8_t allocator) {
  stream2_prim** found = Shared.find(prim_key(crc, allocator));
  return found ? *found : nullptr;
}

bool stream2_shared_add(uint32_t crc, uint8_t allocator, stream2_prim* prim) {
  return Shared.insert(prim_key(crc, allocator), prim);
}

void stream2_shared_remove(uint32_t crc, uint8_t allocator, const stream2_prim* prim) {
  uint64_t key = prim_key(crc, allocator);
  stream2_prim** found = Shared.find(key);
  if (found && *found == prim) Shared.remove(key);
}

bool stream2_shared_instance_add(uint32_t crc, const stream2_container* container, stream2_prim* prim) {
  return Instances.insert(instance_key(crc, container), prim);
}

void stream2_shared_instance_remove(uint32_t crc, const stream2_container* container) {
  Instances.remove(instance_key(crc, container));
}

int stream2_shared_count() { return static_cast<int>(Shared.count()); }
int stream2_shared_instance_count() { return static_cast<int>(Instances.count()); }

bool stream2_shared_size(uint32_t index, uint32_t* cpu, uint32_t* gpu) {
  if (index >= static_cast<uint32_t>(STREAM2_SHARED_SIZES)) return false;
  *cpu = Sizes[index].cpu_size;
  *gpu = Sizes[index].gpu_size;
  return true;
}
