// The asset assembler: turns the crunched files of one game asset into streaming data.
// One container named after the asset gets a primitive per recognised file and the
// bitmaps its meshes depend on; finish writes the asm file of every registered container
// and, before it, each container's str2 packfile.
//
// A small state machine over the container builds, called in this order:
//   reset, begin, start container, add file (per file), finish container, finish.
// Bitmaps that live in one of the always-loaded pegs ("startup", "always_loaded",
// "always_loaded_veh") are listed in the container flagged, never packed.
#pragma once

#include <cstdint>

#include "qlib/base/platform.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/util/hash_table.h"

class q_allocator;
class mempool;
class string_pool;
struct peg_header;
struct stream2_container;
struct stream2_prim;

#define ASSET_ASSEMBLER_MODULE "game\\gamewide\\asset_assembler"

const int ASSET_NAME_SIZE = 64;        // the asset name keeps at most 63 characters
const int ASSET_OUTPUT_DIR_SIZE = 64;
const int ASSET_BITMAP_NAME_SIZE = 64;  // bitmap and peg names formed by the assembler
const int ASSET_MAX_PRIMS = 2048;
const uint32_t ASSET_SCRATCH_POOL_SIZE = 1048576;  // "tmp container mem"
const int32_t ASSET_SIZE_GROUP_DEFAULT = -1;
// A dependency served by the always-loaded pegs: listed in the container, not packed.
const uint8_t ASSET_PRIM_ALWAYS_LOADED = 0x08;
// The line the missing-asset-cache report names.
const int ASSET_CACHE_ASSERT_LINE = 640;

const int ALWAYS_LOADED_PEG_COUNT = 3;
const int ALWAYS_LOADED_MAX_BITMAPS = 1024;
// Bitmap name (at most 63 characters, case-insensitive) -> frames counted over the pegs.
typedef str_data_hash_table<unsigned char, ALWAYS_LOADED_MAX_BITMAPS, 64, unsigned short> always_loaded_bitmap_table;

// The process-wide state of the assembler.
struct assembler_state {
  target_platform build_platform;  // copied at every reset
  uint8_t pegs_registered;         // the always-loaded pegs have been read
  uint8_t peg_mode;
  uint8_t reuse_existing;          // nothing sets it
  q_allocator* allocator;          // set by begin, forgotten by finish
  uint32_t allocator_mark;
  uint32_t gpu_mark;
  q_allocator* container_pool;
  stream2_container* container;    // closed by the last finish-container step
  mempool* scratch_pool;           // "tmp container mem", alive from begin to finish
  uint8_t unpacked_default;
  uint8_t write_str2;
  stream2_notify_fn notify;
  char output_directory[ASSET_OUTPUT_DIR_SIZE];
  char asset_name[ASSET_NAME_SIZE];
  q_allocator* gpu_pool;           // the GPU pool gpu_mark belongs to, or null
  uint8_t building;                // a container build of this assembler is open
};

struct asset_begin_record {
  const char* asset_name;       // cut to 63 characters
  q_allocator* allocator;       // marks, the scratch pool's memory
  q_allocator* container_pool;  // where containers and primitives live
  uint8_t peg_mode;
  uint8_t allow_existing_lookups;
  uint8_t unpacked_default;
};

struct asset_container_record {
  const char* asset_name;
  uint8_t container_type;
  uint8_t unfitted;
  int32_t default_size_group;  // -1: none
  int32_t max_prims;
  uint8_t unpacked;
  uint8_t peg_container;       // exempt from the begin record's unpacked default
  string_pool* strings;        // may be null
};

// One row of the table that gives a crunched file its primitive type by extension.
struct asset_file_rule {
  const char* extension_stem;  // joined with "_" and the platform name
  uint8_t prim_type;
  uint8_t expand_dependencies;  // add the bitmaps the file depends on
};

// The first rule whose extension for the platform equals the path's (ignoring case);
// null when none does.
const asset_file_rule* asset_file_rule_for(const char* path, target_platform platform);

// Build platform = the given target platform; output directory "."; str2 writing on; no
// notify callback.
void asset_assembler_reset(target_platform platform);

// Marks the allocator, keeps the asset name and pools, and builds the scratch pool from
// the allocator. false when a build is already begun or the scratch pool cannot be had.
bool asset_assembler_begin(const asset_begin_record& record);

// Opens the asset's container build. false when not begun or the container cannot be
// started (a name already registered is reported by the container system).
bool asset_assembler_start_container(const asset_container_record& record);

// Adds the file as a primitive of its rule's type, and the bitmaps it depends on when
// the rule asks for them. false when the file matches no rule or nothing was added.
bool asset_assembler_add_file(const char* path);

// Closes the container build; the container, or null when none was open.
stream2_container* asset_assembler_finish_container(const void* blob, uint32_t blob_size);

// Writes "<output directory>\<asset><.asm_platform>" with every registered container
// (and their str2 packfiles first), then gives back everything begin took. The save's
// result; false also when not begun.
bool asset_assembler_finish();

// The path finish writes for the current asset; false when it does not fit.
bool asset_assembler_asm_path(char* out, int out_size);

const assembler_state& asset_assembler_get_state();

// Bitmaps that the asset's meshes name but that could not be added since the last begin.
uint32_t asset_assembler_missing_references();

// Whether the bitmap lives in an always-loaded peg; the pegs are read on the first call.
bool asset_assembler_is_always_loaded(const char* bitmap_name);

// Reads the always-loaded pegs into the table, once per process (until forgotten).
void asset_assembler_register_always_loaded_pegs();

always_loaded_bitmap_table& asset_assembler_always_loaded_table();

// Gives back the always-loaded pegs and empties the table, so that the next check reads
// the pegs again (for shutdown and tests).
void asset_assembler_forget_always_loaded();
