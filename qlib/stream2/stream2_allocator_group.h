// Allocator groups: allocators that overlay one address range and share its budget, of
// which one group of a definitions set is active at a time.
#pragma once

#include <cstdint>

#include "qlib/stream2/stream2_allocator.h"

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
