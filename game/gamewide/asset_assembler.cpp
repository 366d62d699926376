#include "game/gamewide/asset_assembler.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/asset/asset_cache.h"
#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/diagnostic.h"

namespace {

const uint8_t PRIM_TYPE_VEHICLES = 1;
const uint8_t PRIM_TYPE_CHARACTER_MESH = 5;
const uint8_t PRIM_TYPE_CHARACTER_MORPH = 7;
const uint8_t PRIM_TYPE_PEG = 16;
const uint8_t PRIM_TYPE_STATIC_MESH = 19;
const uint8_t PRIM_TYPE_RIG = 20;
const uint8_t PRIM_TYPE_MATERIAL = 22;

const int EXTENSION_SIZE = 64;
const int PATH_SIZE = 256;

// Tried in order. The morph and material-library rows are written without the leading
// '.' that every extension of a file begins with, so no file ever matches them: character
// morphs and material libraries are left out of asset builds as the table stands.
const asset_file_rule FILE_RULES[] = {
    {".csmesh", PRIM_TYPE_STATIC_MESH, 1},
    {".ccmesh", PRIM_TYPE_CHARACTER_MESH, 1},
    {".rig", PRIM_TYPE_RIG, 0},
    {".ccar", PRIM_TYPE_VEHICLES, 0},
    {".cpeg", PRIM_TYPE_PEG, 0},
    {".cqbm", PRIM_TYPE_PEG, 0},
    {"cmorph", PRIM_TYPE_CHARACTER_MORPH, 0},
    {"matlib", PRIM_TYPE_MATERIAL, 1},
};

const char* const ALWAYS_LOADED_PEGS[ALWAYS_LOADED_PEG_COUNT] = {"startup.peg", "always_loaded.peg",
                                                                 "always_loaded_veh.peg"};

assembler_state state = {};
int32_t default_size_group = ASSET_SIZE_GROUP_DEFAULT;
// Lets a build find primitives in an already registered container; matters only with
// reuse existing, which nothing sets.
uint8_t existing_lookups_allowed = 0;
uint32_t missing_references = 0;

always_loaded_bitmap_table always_loaded_table(hash_table_zeroed);
// The CPU parts of the always-loaded pegs stay loaded for the bitmaps' names.
peg_header* always_loaded_pegs[ALWAYS_LOADED_PEG_COUNT] = {};

// The platform's form of an extension stem (".cqbm" -> ".cqbm_pc").
bool platform_form(const char* stem, target_platform platform, char* out) {
  return platform_extension(stem, platform, out, EXTENSION_SIZE);
}

// Counts one frame of a bitmap; a full table leaves the name out.
void count_bitmap(const char* name) {
  unsigned char* count = always_loaded_table.find_value(name);
  if (count) {
    if (*count < 0xFF) ++*count;
    return;
  }
  const unsigned char one = 1;
  always_loaded_table.insert_value(name, &one);
}

// Enters every frame of a peg under its bitmap's name with the build platform's
// single-bitmap extension.
void enter_peg_bitmaps(const peg_header& peg, const char* bitmap_extension) {
  for (uint32_t k = 0; k < peg.frame_count; ++k) {
    const char* frame_name = peg.frames[k].name;
    if (!frame_name) continue;
    char name[ASSET_BITMAP_NAME_SIZE];
    // A name too long for the buffer cannot be the name of a primitive either.
    if (!change_extension(frame_name, bitmap_extension, name, sizeof name)) continue;
    count_bitmap(name);
  }
}

// Size group rule of every add: the given group, else the container's default, else 0;
// -1 when the result is outside 0 to 255.
int32_t effective_size_group(int32_t size_group) {
  if (size_group == ASSET_SIZE_GROUP_DEFAULT) size_group = default_size_group;
  if (size_group == ASSET_SIZE_GROUP_DEFAULT) size_group = 0;
  return size_group >= 0 && size_group <= 255 ? size_group : -1;
}

// The crunched file whose header lists the primitive's dependencies: the first CPU
// extension of the type that exists beside the path, else the path itself.
bool find_dependency_source(const char* path, const char* base, const stream2_prim& prim, char* out,
                            size_t out_size) {
  const stream2_prim_type* type = stream2_get_prim_type(prim.type);
  for (int variant = 0; type && variant < 2; ++variant) {
    const char* extension = type->cpu_extension[variant];
    if (!extension) continue;
    char candidate[ASSET_BITMAP_NAME_SIZE];
    if (change_extension(base, extension, candidate, sizeof candidate) && cf_exists(candidate)) {
      copy_string(out, out_size, candidate);
      return true;
    }
  }
  if (!cf_exists(path) || strlen(path) >= out_size) return false;
  copy_string(out, out_size, path);
  return true;
}

// Adds the bitmaps the file's header names, each as a peg primitive in the parent's
// size group; a bitmap that cannot be added is skipped.
void expand_dependencies(const char* path, const stream2_prim& prim, uint8_t size_group) {
  char base[PATH_SIZE];
  strip_extension(path, base, sizeof base);
  char found[PATH_SIZE];
  if (!find_dependency_source(path, base, prim, found, sizeof found)) return;
  if (!asset_cache_initialized()) {
    debug_print("Assertion Failed! (%s)\nFile: %s - Line:%d\n", "asset_cache_initialized()",
                ASSET_ASSEMBLER_MODULE, ASSET_CACHE_ASSERT_LINE);
  }
  asset_cache_qfile_data* entry = asset_cache_get_file(found, 0, false);
  if (!entry) return;
  char bitmap_extension[EXTENSION_SIZE];
  if (!platform_form(".cqbm", state.build_platform, bitmap_extension)) return;
  for (int i = 0; i < entry->get_dependency_count(); ++i) {
    const char* base_name = entry->get_dependency_base_name(i);
    char bitmap[ASSET_BITMAP_NAME_SIZE];
    // A name that does not fit is refused whole: a cut name would be another bitmap.
    if (!base_name || !change_extension(base_name, bitmap_extension, bitmap, sizeof bitmap)) continue;
    uint8_t always = asset_assembler_is_always_loaded(bitmap) ? ASSET_PRIM_ALWAYS_LOADED : 0;
    // Bitmaps are taken only from packfiles and the virtual directory.
    cf_source_scope packed_only(CF_SOURCE_STANDARD, DEVICE_DISK, false);
    if (!stream2_container_add_prim(bitmap, PRIM_TYPE_PEG, 0, size_group, always, nullptr, found)) {
      diagnostic("%s: not added to asset %s: referenced by %s and not found in a packfile", bitmap,
                 state.asset_name, found);
      ++missing_references;
    }
  }
}

// One primitive of the open build; null when the size group is out of range or the
// container system cannot add it (it has reported a missing file already).
stream2_prim* add_primitive(const char* path, uint8_t type, int32_t size_group, uint8_t* group_used) {
  int32_t group = effective_size_group(size_group);
  if (group < 0) return nullptr;
  *group_used = static_cast<uint8_t>(group);
  return stream2_container_add_prim(path, type, 0, *group_used, 0, nullptr, nullptr);
}

void release_scratch_pool() {
  if (!state.scratch_pool) return;
  // Its memory goes back with the allocator's mark.
  state.scratch_pool->~mempool();
  state.scratch_pool = nullptr;
}

// Builds "tmp container mem" over a block of the allocator; false when either part
// cannot be had.
bool make_scratch_pool(q_allocator* allocator) {
  void* object = allocator->private_alloc(sizeof(mempool), alignof(mempool), QLIB_SRC);
  if (!object) return false;
  state.scratch_pool = new (object) mempool();
  void* block = allocator->private_alloc(ASSET_SCRATCH_POOL_SIZE, 16, QLIB_SRC);
  if (!block) {
    release_scratch_pool();
    return false;
  }
  state.scratch_pool->init(block, ASSET_SCRATCH_POOL_SIZE, "tmp container mem", 1, 0);
  return true;
}

// Gives the allocator (and its GPU pool) back to the marks begin took.
void restore_marks() {
  if (state.gpu_pool) state.gpu_pool->private_restore_to_mark(state.gpu_mark, QLIB_SRC);
  if (state.allocator) state.allocator->private_restore_to_mark(state.allocator_mark, QLIB_SRC);
  state.allocator = nullptr;
  state.gpu_pool = nullptr;
  state.container_pool = nullptr;
}

}  // namespace

const asset_file_rule* asset_file_rule_for(const char* path, target_platform platform) {
  if (!path) return nullptr;
  char extension[EXTENSION_SIZE];
  get_extension(path, extension, sizeof extension);
  for (const asset_file_rule& rule : FILE_RULES) {
    char wanted[EXTENSION_SIZE];
    if (platform_form(rule.extension_stem, platform, wanted) && compare_no_case(extension, wanted) == 0) {
      return &rule;
    }
  }
  return nullptr;
}

void asset_assembler_reset(target_platform platform) {
  state.build_platform = platform;
  copy_string(state.output_directory, sizeof state.output_directory, ".");
  state.write_str2 = 1;
  state.notify = nullptr;
}

bool asset_assembler_begin(const asset_begin_record& record) {
  if (state.allocator || !record.allocator) return false;
  state.reuse_existing = 0;
  state.allocator = record.allocator;
  state.allocator_mark = record.allocator->private_mark();
  state.gpu_pool = nullptr;
  state.gpu_mark = 0;
  q_allocator* gpu = record.allocator->private_is_split() ? record.allocator->private_get_gpu_pool() : nullptr;
  if (gpu) {
    state.gpu_pool = gpu;
    state.gpu_mark = gpu->private_mark();
  }
  copy_string(state.asset_name, sizeof state.asset_name, record.asset_name ? record.asset_name : "");
  state.peg_mode = record.peg_mode;
  state.unpacked_default = record.unpacked_default;
  state.container_pool = record.container_pool;
  existing_lookups_allowed = record.allow_existing_lookups;
  missing_references = 0;
  state.building = 0;
  if (!make_scratch_pool(record.allocator)) {
    restore_marks();
    return false;
  }
  if (state.peg_mode) asset_assembler_register_always_loaded_pegs();
  return true;
}

bool asset_assembler_start_container(const asset_container_record& record) {
  if (!state.allocator || !state.scratch_pool || state.building) return false;
  default_size_group = record.default_size_group;
  uint8_t unpacked = record.unpacked;
  if (state.unpacked_default && !record.peg_container) unpacked = 1;
  char name[ASSET_NAME_SIZE];
  copy_string(name, sizeof name, record.asset_name ? record.asset_name : "");
  if (!stream2_container_start(name, state.container_pool, state.scratch_pool, record.container_type,
                               record.unfitted, unpacked, record.strings, record.max_prims)) {
    return false;
  }
  state.building = 1;
  return true;
}

bool asset_assembler_add_file(const char* path) {
  if (!state.building) return false;
  const asset_file_rule* rule = asset_file_rule_for(path, state.build_platform);
  if (!rule) return false;
  uint8_t size_group = 0;
  stream2_prim* prim = add_primitive(path, rule->prim_type, ASSET_SIZE_GROUP_DEFAULT, &size_group);
  if (!prim) return false;
  if (rule->expand_dependencies) expand_dependencies(path, *prim, size_group);
  return true;
}

stream2_container* asset_assembler_finish_container(const void* blob, uint32_t blob_size) {
  if (!state.building) return nullptr;
  state.building = 0;
  state.container = stream2_container_finish(false, blob, blob_size);
  return state.container;
}

bool asset_assembler_asm_path(char* out, int out_size) {
  const char* platform = platform_name(state.build_platform);
  if (!platform || out_size <= 0) return false;
  int length = snprintf(out, static_cast<size_t>(out_size), "%s\\%s%s_%s", state.output_directory,
                        state.asset_name, ".asm", platform);
  return length >= 0 && length < out_size;
}

bool asset_assembler_finish() {
  if (!state.allocator) return false;
  // A build left open would outlive the scratch pool it works in: it is dropped unregistered.
  if (state.building) {
    stream2_container_abort();
    state.building = 0;
  }
  state.peg_mode = 0;
  state.reuse_existing = 0;
  state.container = nullptr;
  bool saved = false;
  {
    cf_source_scope loose_files(CF_SOURCE_STANDARD, DEVICE_DISK, true);
    // Peg mode would assemble the asset's own peg here; no command of this tool asks
    // for it, and this build has no peg assembler.
    char path[PATH_SIZE];
    if (asset_assembler_asm_path(path, sizeof path)) {
      saved = stream2_asm_save(path, state.write_str2 != 0, state.build_platform, state.notify);
      if (saved && state.notify) state.notify(path, 1);
    }
  }
  state.asset_name[0] = 0;
  release_scratch_pool();
  restore_marks();
  return saved;
}

const assembler_state& asset_assembler_get_state() { return state; }

uint32_t asset_assembler_missing_references() { return missing_references; }

void asset_assembler_register_always_loaded_pegs() {
  if (state.pegs_registered) return;
  state.pegs_registered = 1;
  char peg_extension[EXTENSION_SIZE], bitmap_extension[EXTENSION_SIZE];
  if (!platform_form(".cpeg", state.build_platform, peg_extension) ||
      !platform_form(".cqbm", state.build_platform, bitmap_extension)) {
    return;
  }
  // The bitmap manager registers no pegs in this tool, so each peg is read from its file.
  for (int i = 0; i < ALWAYS_LOADED_PEG_COUNT; ++i) {
    char peg_name[ASSET_BITMAP_NAME_SIZE];
    if (!change_extension(ALWAYS_LOADED_PEGS[i], peg_extension, peg_name, sizeof peg_name)) continue;
    peg_header* peg = peg_load_cpu(peg_name, default_allocator());
    if (!peg) continue;
    always_loaded_pegs[i] = peg;
    enter_peg_bitmaps(*peg, bitmap_extension);
  }
}

bool asset_assembler_is_always_loaded(const char* bitmap_name) {
  asset_assembler_register_always_loaded_pegs();
  return always_loaded_table.find(bitmap_name) != always_loaded_bitmap_table::NONE;
}

always_loaded_bitmap_table& asset_assembler_always_loaded_table() { return always_loaded_table; }

void asset_assembler_forget_always_loaded() {
  for (peg_header*& peg : always_loaded_pegs) {
    peg_release(peg, default_allocator());
    peg = nullptr;
  }
  always_loaded_table.reset();
  state.pegs_registered = 0;
}
