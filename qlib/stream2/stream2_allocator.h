// The memory a container's primitives are loaded into: one class per way of managing it,
// each with a cpu side and an optional gpu side, created from a stream2_allocator_def by
// its creation function and entered in the allocator table. Allocators may be gathered
// into groups that overlay one address range, of which one group at a time is active
// (stream2_allocator_group.h); the slot class has its own file (stream2_slot_allocator.h).
//
// The tool never streams: it needs an allocator's name (asm files carry it), its maxima
// (the fit) and that creation succeeds. The allocation operations define the maxima.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2.h"

class dynamic_mempool;
class virtual_mempool;

const int STREAM2_ALLOCATOR_NAME_SIZE = 64;

// Results of stream2_allocator::allocate.
const int STREAM2_ALLOC_FAILED = 0;
const int STREAM2_ALLOC_NOT_NOW = 1;  // suspended, or no free slot
const int STREAM2_ALLOC_DONE = 3;

const int STREAM2_STACK_MARKS = 16;
const int STREAM2_MARK_TAG_SIZE = 64;

// The set-up record from which an allocator is created.
struct stream2_allocator_def {
  uint8_t index;              // slot in the allocator table
  const char* name;           // copied into the allocator
  q_allocator* pool;          // set by group placement; the creation functions lend theirs
  uint8_t in_group;           // join the group being built
  uint8_t count_against_budget;
  uintptr_t cpu_base;         // addresses of the managed ranges
  int32_t cpu_size;
  int32_t cpu_alignment;
  uintptr_t gpu_base;
  int32_t gpu_size;
  int32_t gpu_alignment;
};

// A def with the defaults: everything 0, alignments 1.
stream2_allocator_def stream2_allocator_def_make(uint8_t index, const char* name);

class stream2_allocator {
 public:
  stream2_allocator();
  virtual ~stream2_allocator();                                                            // 0
  // Gives up the backing memory (shutdown).
  virtual void release_memory() {}                                                         // 1
  // Makes the calling thread the owner of the backing pools.
  virtual void take_ownership() {}                                                         // 2
  // Whether allocate would succeed now.
  virtual bool can_allocate(uint32_t cpu_size, uint32_t cpu_alignment, uint32_t gpu_size,
                            uint32_t gpu_alignment) = 0;                                   // 3
  // The largest cpu and gpu sizes one container can get: the fit's maxima.
  virtual void get_max_sizes(uint32_t* cpu, uint32_t* gpu) = 0;                            // 4
  virtual bool is_empty() = 0;                                                             // 5
  // Whether [first, last] overlaps the cpu (gpu) memory, ends included.
  virtual bool owns_cpu_range(uintptr_t first, uintptr_t last) = 0;                        // 6
  virtual bool owns_gpu_range(uintptr_t first, uintptr_t last) = 0;                        // 7
  virtual int cpu_total() = 0;                                                             // 8
  virtual int gpu_total() = 0;                                                             // 9
  // A constant per class, kept for the streaming runtime.
  virtual int capabilities() = 0;                                                          // 10
  // STREAM2_ALLOC_FAILED, _NOT_NOW or _DONE.
  virtual int allocate(uint32_t cpu_size, uint32_t cpu_alignment, void** cpu, uint32_t gpu_size,
                       uint32_t gpu_alignment, void** gpu, uint32_t spare, const char* tag,
                       uint32_t tag_value) = 0;                                            // 11
  virtual void compact() = 0;                                                              // 12
  virtual void translate(void* cpu, void** out_cpu, void* gpu, void** out_gpu) = 0;        // 13
  // Gives back one allocation.
  virtual void release(void* cpu, void* gpu) = 0;                                          // 14
  virtual void suspend() = 0;                                                              // 15
  virtual void resume(int flag) = 0;                                                       // 16

  const char* get_name() const { return name_; }
  bool is_suspended() const { return suspended_ != 0; }
  q_allocator* get_backing() const { return backing_; }
  // Copies the name, cut to fit.
  void set_name(const char* name);

 protected:
  char name_[STREAM2_ALLOCATOR_NAME_SIZE];
  uint8_t suspended_;
  q_allocator* backing_;
};

// ---- Class data records ----

struct stream2_mempool_allocator_data {
  uint8_t single_container;  // release empties the pools
  split_mempool* pool;       // borrowed when given; otherwise one is created from the def
};

// ---- Creation functions: allocate the object from the allocator-object pool, set it
// up, register it (stream2_register_allocator) and answer it; null on failure. ----

stream2_allocator* stream2_create_mempool_allocator(stream2_allocator_def* def,
                                                    const stream2_mempool_allocator_data* data);
stream2_allocator* stream2_create_stack_allocator(stream2_allocator_def* def);
stream2_allocator* stream2_create_virtual_mempool_allocator(stream2_allocator_def* def,
                                                            virtual_mempool* pool);
stream2_allocator* stream2_create_dynamic_allocator(stream2_allocator_def* def);
// Capacities are the def's cpu and gpu sizes.
stream2_allocator* stream2_create_compacting_texture_allocator(stream2_allocator_def* def);
stream2_allocator* stream2_create_mip_streaming_allocator(stream2_allocator_def* def, q_allocator* pool);

// Rounds value up to a multiple of alignment (0 and 1 leave it).
uint64_t stream2_align_up(uint64_t value, uint64_t alignment);
