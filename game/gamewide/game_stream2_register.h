// The game's primitive and container types, registered with the streaming-container
// system at start-up (primitive types first), and the tables they come from.
#pragma once

#include <cstdint>

class q_allocator;

// Container type ids of the game's assets, as the asset commands name them.
enum asset_kind : int {
  ASSET_KIND_VEHICLE = 1,
  ASSET_KIND_ITEMS = 4,
  ASSET_KIND_ITEMS_PRELOAD = 5,
  ASSET_KIND_CHARACTER = 7,
};

const int GAME_PRIM_TYPE_COUNT = 43;
const int GAME_CONTAINER_TYPE_COUNT = 40;

// The game's primitive types in registration order; extensions are the pc forms.
struct game_prim_type_row {
  uint8_t id;
  const char* name;
  const char* cpu_extension[2];
  const char* gpu_extension[2];
  int32_t cpu_alignment;
  int32_t gpu_alignment;
  uint8_t flags;
};

// The game's container types in registration order.
struct game_container_type_row {
  uint8_t id;
  const char* name;
  uint8_t allocator_index;
  uint8_t secondary_allocator_index;
  uint8_t flags;
  int32_t parameter;
};

extern const game_prim_type_row Game_prim_types[GAME_PRIM_TYPE_COUNT];
extern const game_container_type_row Game_container_types[GAME_CONTAINER_TYPE_COUNT];

// Registers every primitive type (names copied into pool; null: the system's pool);
// a failed registration is reported and the rest go on. false when any failed.
bool game_stream2_register_prim_types(q_allocator* pool);

// The same for the container types.
bool game_stream2_register_container_types(q_allocator* pool);

// Both, primitive types first.
bool game_stream2_register(q_allocator* pool);
