/*
 * Turns two tables of plain rows into type definitions and registers them with the streaming
 * system, which must already be started. Each row is copied into a zeroed definition, so fields
 * without a column stay zero. Primitive types go in before container types.
 */
#include "support/stream2_test_types.h"

#include <cstring>

#include "qlib/stream2/stream2.h"

namespace {

struct prim_row {
  uint8_t id;
  const char* name;
  const char* cpu_extension[2];
  const char* gpu_extension[2];
  int32_t cpu_alignment;
  int32_t gpu_alignment;
  uint8_t flags;
};

// An allocator index of 0 stands for none: the Effects row has no allocator, and the Zone row
// alone has a second one.
struct container_row {
  uint8_t id;
  const char* name;
  uint8_t allocator_index;
  uint8_t secondary_allocator_index;
};

const prim_row PRIM_TYPES[] = {
    {TEST_PRIM_PAIR, "Vehicles", {".ccar_pc", nullptr}, {".gcar_pc", nullptr}, 16, 16, 0},
    {TEST_PRIM_PAIR_NO_FLAGS, "Vehicle PEG", {".cpeg_pc", ".cqbm_pc"}, {".gpeg_pc", ".gqbm_pc"}, 8, 16, 0},
    {TEST_PRIM_PEG, "Peg", {".cpeg_pc", ".cqbm_pc"}, {".gpeg_pc", ".gqbm_pc"}, 8, 16, 0x02},
    {TEST_PRIM_SINGLE, "Rig", {".rig_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {TEST_PRIM_BUFFER, "Buffer", {"", nullptr}, {"", nullptr}, 16, 16, 0x04},
    {TEST_PRIM_PLACED, "Zone header (fast)", {nullptr, nullptr}, {nullptr, nullptr}, 4, 1, 0x08},
};

const container_row CONTAINER_TYPES[] = {
    {TEST_CONTAINER_ONE_ALLOCATOR, "Vehicle", 1, 0},
    {TEST_CONTAINER_ITEMS, "Items", 7, 0},
    {TEST_CONTAINER_ITEMS_PRELOAD, "Items Preload", 7, 0},
    {TEST_CONTAINER_NO_ALLOCATOR, "Effects (Vehicle)", 0, 0},
    {TEST_CONTAINER_TWO_ALLOCATORS, "Zone (High LOD)", 29, 38},
};

bool register_prim(const prim_row& row) {
  stream2_prim_type_def def;
  memset(&def, 0, sizeof def);
  def.id = row.id;
  // Copying at most one byte less than the array keeps the last zero of the memset, so a longer
  // name is cut but still terminated.
  strncpy(def.name, row.name, sizeof def.name - 1);
  // The cpu and gpu files at one index belong together: the Peg row pairs .cpeg_pc with .gpeg_pc
  // at 0 and .cqbm_pc with .gqbm_pc at 1.
  for (int variant = 0; variant < 2; ++variant) {
    def.cpu_extension[variant] = row.cpu_extension[variant];
    def.gpu_extension[variant] = row.gpu_extension[variant];
  }
  def.cpu_alignment = row.cpu_alignment;
  def.gpu_alignment = row.gpu_alignment;
  def.flags = row.flags;
  return stream2_register_prim_type(def, nullptr);
}

bool register_container(const container_row& row) {
  stream2_container_type_def def;
  memset(&def, 0, sizeof def);
  def.id = row.id;
  strncpy(def.name, row.name, sizeof def.name - 1);
  def.allocator_index = row.allocator_index;
  def.secondary_allocator_index = row.secondary_allocator_index;
  return stream2_register_container_type(def, nullptr);
}

}  // namespace

bool stream2_test_types_register() {
  bool all = true;
  // The call stands left of && so that one failure does not keep the remaining rows from being
  // registered.
  for (const prim_row& row : PRIM_TYPES) all = register_prim(row) && all;
  for (const container_row& row : CONTAINER_TYPES) all = register_container(row) && all;
  return all;
}
