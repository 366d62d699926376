// The memory a container's primitives are loaded into: one class per way of managing it,
// each with a cpu side and an optional gpu side, created from a stream2_allocator_def by
// its creation function and entered in the allocator table. Allocators may be gathered
// into groups that overlay one address range, of which one group at a time is active.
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
const int STREAM2_SLOT_TAG_SIZE = 32;
const uint16_t STREAM2_NO_SLOT = 0xFFFF;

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

// One bracket of a slot allocator: slots of a fixed size.
struct stream2_bracket_spec {
  int32_t cpu_size;
  int32_t gpu_size;
  int32_t count;
};

struct stream2_bracket {
  uint32_t cpu_size;
  uint32_t gpu_size;
  uint32_t first_slot;  // index of its first slot in the allocator's slot array
  uint32_t slot_count;
  uint16_t free_head;   // STREAM2_NO_SLOT when none
  uint16_t used_head;
};

// Told which bracket ran out of slots, and for which tag.
typedef void (*stream2_slot_exhausted_fn)(const char* tag, const stream2_bracket* bracket);

struct stream2_slot_allocator_data {
  const stream2_bracket_spec* brackets;
  int32_t count;
  stream2_slot_exhausted_fn exhausted;  // may be null
};

// ---- Creation functions: allocate the object from the allocator-object pool, set it
// up, register it (stream2_register_allocator) and answer it; null on failure. ----

stream2_allocator* stream2_create_mempool_allocator(stream2_allocator_def* def,
                                                    const stream2_mempool_allocator_data* data);
stream2_allocator* stream2_create_stack_allocator(stream2_allocator_def* def);
// Misaligned bases stop the set-up: the allocator is registered with no brackets.
stream2_allocator* stream2_create_slot_allocator(stream2_allocator_def* def,
                                                 const stream2_slot_allocator_data* data);
stream2_allocator* stream2_create_virtual_mempool_allocator(stream2_allocator_def* def,
                                                            virtual_mempool* pool);
stream2_allocator* stream2_create_dynamic_allocator(stream2_allocator_def* def);
// Capacities are the def's cpu and gpu sizes.
stream2_allocator* stream2_create_compacting_texture_allocator(stream2_allocator_def* def);
stream2_allocator* stream2_create_mip_streaming_allocator(stream2_allocator_def* def, q_allocator* pool);

// ---- Allocator groups: allocators that share one address range and budget ----

struct stream2_allocator_group {
  stream2_allocator** members;
  uint16_t capacity;
  uint16_t member_count;
  uint16_t active;
  uint16_t set;  // the definitions it was made in: groups of one set overlay one range
  stream2_allocator_group* next;  // the groups form one circular list
};

// Opens the definitions of a set of groups; ignored while a group is being built or
// when pool is null. Group records come from pool.
void stream2_group_definitions_begin(uintptr_t cpu_base, int32_t cpu_budget, uintptr_t gpu_base,
                                     int32_t gpu_budget, q_allocator* pool);
// Starts a group of the given capacity; ignored while one is being built.
void stream2_group_begin(int capacity);
// Places a def at the group's running offsets; false unless a group is being built.
bool stream2_group_place(stream2_allocator_def* def, int32_t cpu_size, int32_t cpu_alignment,
                         int32_t gpu_size, int32_t gpu_alignment);
// Appends an allocator; with the budget check an allocator that would pass the budget
// is dropped without a message. Ignored outside a group build or when the group is full.
void stream2_group_add(stream2_allocator* allocator, bool count_against_budget);
// Links the group into the list, inactive, and answers it; null outside a group build.
stream2_allocator_group* stream2_group_end();
void stream2_group_definitions_end();

// Makes a group the active one: empty members of the other groups of its set are
// suspended, the group's members resumed. false, naming the allocator, when a member of
// another group of the set that is not also a member of this one holds data. Groups of
// other sets (other address ranges) are left as they are.
bool stream2_switch_allocator_group(stream2_allocator_group* group);

// The first group of the list (null when none), for reports and tests.
stream2_allocator_group* stream2_first_allocator_group();

// Forgets every group and any build in progress (shutdown).
void stream2_groups_reset();

// Rounds value up to a multiple of alignment (0 and 1 leave it).
uint64_t stream2_align_up(uint64_t value, uint64_t alignment);
