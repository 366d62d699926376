// The tables that let containers share primitives: shared primitives keyed by
// (CRC-32 of the lower-cased name, effective allocator), instances keyed by (CRC-32, the
// container's identity), the page pool that holds shared records and their names, and
// the shared size table. The keys' buckets are uint64_hash's (Thomas Wang's mix of the
// two words XOR-ed).
#pragma once

#include <cstdint>

class q_allocator;
struct stream2_container;
struct stream2_prim;

// CRC-32 (reflected, polynomial 0xEDB88320, initial 0, no final inversion) of the name
// with every character lower-cased.
uint32_t stream2_name_crc(const char* name);

// Builds both tables (entries from table_pool, which must free) and remembers the page
// pool of shared records; false when a capacity is not positive or a pool is missing.
bool stream2_shared_init(int32_t prim_capacity, int32_t instance_capacity, q_allocator* table_pool,
                         q_allocator* shared_pages);
// Gives the tables' storage back.
void stream2_shared_shutdown();
// Empties both tables, the shared size table and the shared records' page pool.
void stream2_shared_reset();

// The pool shared records and their names come from; null before init.
q_allocator* stream2_shared_pages();

stream2_prim* stream2_shared_find(uint32_t crc, uint8_t allocator);
// A full table refuses the entry: the primitive is then used but cannot be shared.
bool stream2_shared_add(uint32_t crc, uint8_t allocator, stream2_prim* prim);
// Removes the entry only when it holds that primitive.
void stream2_shared_remove(uint32_t crc, uint8_t allocator, const stream2_prim* prim);

bool stream2_shared_instance_add(uint32_t crc, const stream2_container* container, stream2_prim* prim);
void stream2_shared_instance_remove(uint32_t crc, const stream2_container* container);

int stream2_shared_count();
int stream2_shared_instance_count();

// The sizes of a shared size record; false for an index outside the table.
bool stream2_shared_size(uint32_t index, uint32_t* cpu, uint32_t* gpu);
