// The slot allocator: brackets of fixed-size slots, each slot a split pool of its own that
// holds one container at a time.
#pragma once

#include <cstdint>

#include "qlib/stream2/stream2_allocator.h"

const int STREAM2_SLOT_TAG_SIZE = 32;
const uint16_t STREAM2_NO_SLOT = 0xFFFF;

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

// Misaligned bases stop the set-up: the allocator is registered with no brackets.
stream2_allocator* stream2_create_slot_allocator(stream2_allocator_def* def,
                                                 const stream2_slot_allocator_data* data);
