// The streaming tests' own primitive and container types: a few of each with the shapes the
// tests need (pairs of files for one variant or both, a lone file, a buffer, a type that must
// be placed by an allocator; containers with an allocator, none, or two), so that the
// streaming system is tested without the game's tables.
#pragma once

#include <cstdint>

// Primitive types.
const uint8_t TEST_PRIM_PAIR = 1;           // "Vehicles": .ccar_pc / .gcar_pc, variant 0 only
const uint8_t TEST_PRIM_PAIR_NO_FLAGS = 3;  // "Vehicle PEG": pegs of both variants, no flags
const uint8_t TEST_PRIM_PEG = 16;           // "Peg": pegs of both variants
const uint8_t TEST_PRIM_SINGLE = 20;        // "Rig": a cpu file alone
const uint8_t TEST_PRIM_BUFFER = 39;        // "Buffer": no file of its own
const uint8_t TEST_PRIM_PLACED = 44;        // "Zone header (fast)": needs an allocator

// Container types.
const uint8_t TEST_CONTAINER_ONE_ALLOCATOR = 1;  // "Vehicle", allocator 1
const uint8_t TEST_CONTAINER_ITEMS = 4;          // "Items", allocator 7
const uint8_t TEST_CONTAINER_ITEMS_PRELOAD = 5;  // "Items Preload", allocator 7
const uint8_t TEST_CONTAINER_NO_ALLOCATOR = 24;  // "Effects (Vehicle)": no default allocator
const uint8_t TEST_CONTAINER_TWO_ALLOCATORS = 30;  // "Zone (High LOD)", allocators 29 and 38

// Registers the tables above with the started system (primitive types first); false when
// any registration failed.
bool stream2_test_types_register();
