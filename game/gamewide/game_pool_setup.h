// The game's memory pools and stream2 allocators, made as the last step of start-up: the
// memory each container type's primitives are fitted against and whose names asm files
// carry. Sections run in a fixed order, each under its memory-tracking label; sizes are
// those of pc, the tool's only target.
//
// On pc the memory grouped allocators overlay and every gpu side only serve accounting,
// yet each pool is given address space of its own (reserved, its pages untouched) so that
// no pool ever claims addresses nobody has.
#pragma once

#include <cstdint>

class q_mempool_base;
struct stream2_allocator_group;

// The game-side pools that allocators borrow keep cpu sizes the game chooses elsewhere;
// these hold one container of the kind each serves.
const int32_t GAME_ANIMATION_CPU_BYTES = 0x100000;
const int32_t GAME_INTERFACE_CPU_BYTES = 0x100000;
const int32_t GAME_INTERFACE_GPU_BYTES = 0xF00000;
const int32_t GAME_DECALS_CPU_BYTES = 0x20000;
const int32_t GAME_DECALS_GPU_BYTES = 0x80000;
const int32_t GAME_LUT_CPU_BYTES = 0x1000;
const int32_t GAME_LUT_GPU_BYTES = 0x30000;

// The groups the set-up builds and what each of its three switches answered.
struct game_pool_groups {
  stream2_allocator_group* zone[3];      // A, B and C over one zone range
  stream2_allocator_group* coop_remote_player;
  stream2_allocator_group* cutscene[3];  // cutscene, world and customization over one range
  bool zone_switched;                    // to zone B
  bool coop_switched;
  bool cutscene_switched;                // to the customization group
};

// Creates the pools and allocators section by section; needs a started streaming system
// with the game's types. The blocks that live as long as the game come from permanent,
// the host's pool, which the set-up keeps until game_pool_shutdown. A second call while
// set up answers true at once. false when the system is not started, permanent is null,
// or an allocator, a range or a switch failed (the rest is made).
bool game_pool_setup(q_mempool_base* permanent);

// Gives back the borrowed pools, reserved ranges and permanent-pool blocks; call after
// stream2_shutdown. false, releasing nothing, while the streaming system still runs,
// since its allocators point into this memory.
bool game_pool_shutdown();

bool game_pool_is_set_up();

// Whether the latest set-up failed for want of address space (a range or a virtual pool
// could not be reserved), so that the host can tell it as out of memory.
bool game_pool_lacked_memory();

// The groups of the latest set-up, valid while the streaming system runs (their records
// are its); all null before a set-up and after game_pool_shutdown.
const game_pool_groups* game_pool_get_groups();
