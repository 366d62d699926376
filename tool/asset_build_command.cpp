// -build_vehicle | -build_character | -build_item | -build_preload_item asset files...
#include <cstring>

#include "game/gamewide/asset_assembler.h"
#include "game/gamewide/game_stream2_register.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/diagnostic.h"
#include "tool/commands_internal.h"
#include "tool/driver.h"
#include "tool/run_outcome_internal.h"
#include "tool/startup.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

namespace {

const size_t NAME_BUFFER = 256;

// The asset is named by its operand's file name without extension; the operand itself is
// not one of the asset's files.
void asset_name_of(const char* operand, char* out) {
  char file_part[NAME_BUFFER];
  file_name_part(operand, file_part, sizeof file_part);
  strip_extension(file_part, out, NAME_BUFFER);
}

// The other half of a pair input (car.gcar_pc beside car.ccar_pc), as the container system
// looks for it; false when the file's type makes no pair of it.
bool pair_half_of(const char* path, const asset_file_rule& rule, char* out, size_t out_size) {
  const stream2_prim_type* type = stream2_get_prim_type(rule.prim_type);
  if (!type || (type->flags & PRIM_TYPE_NO_FILES)) return false;
  const char* extension = find_extension(path);
  for (int variant = 0; variant < 2; ++variant) {
    const char* cpu = type->cpu_extension[variant];
    const char* gpu = type->gpu_extension[variant];
    if (cpu && gpu && strncmp(cpu, extension, STREAM2_NAME_SIZE) == 0) {
      // A half whose name does not fit is one the container system cannot find either.
      if (!change_extension(path, gpu, out, out_size)) copy_string(out, out_size, path);
      return true;
    }
  }
  return false;
}

// Names the input, or its pair half, that the asset cannot be built from; true when the
// input can be used. A name the asm file cannot hold is refused by name with its limit.
bool input_usable(const char* asset, const char* path, const asset_file_rule& rule) {
  if (argument_too_long(path)) return false;
  char name[NAME_BUFFER];
  file_name_part(path, name, sizeof name);
  if (strlen(name) > static_cast<size_t>(PRIM_NAME_MAX)) {
    diagnostic("%s: name %s is longer than %d characters", diagnostic_path(path).text, name, PRIM_NAME_MAX);
    return false;
  }
  if (!cf_exists(path)) {
    diagnostic("%s: input of asset %s is missing", path, asset);
    return false;
  }
  char half[NAME_BUFFER];
  if (pair_half_of(path, rule, half, sizeof half) && !cf_exists(half)) {
    diagnostic("%s: input of asset %s is missing: it is the pair half of %s", half, asset, path);
    return false;
  }
  return true;
}

// Names every input of the asset that cannot be used; true when all can. Files no rule
// takes are no inputs of the asset and are ignored as before.
bool inputs_present(const char* asset, char** files, int count) {
  bool present = true;
  for (int i = 0; i < count; ++i) {
    const asset_file_rule* rule = asset_file_rule_for(files[i], tool_settings.target_platform);
    if (rule && !input_usable(asset, files[i], *rule)) present = false;
  }
  return present;
}

// Builds one container of the given type from the files [first, end) and writes the asm
// file and str2 packfiles into the current folder. Every step reports its own failures. An
// asset with a missing input is not written at all, so that no incomplete asset looks whole.
void build_asset(const char* asset, int kind, char** files, int count) {
  if (!inputs_present(asset, files, count)) {
    diagnostic("%s: asm file and str2 packfile not written", asset);
    run_outcome_failed();
    return;
  }
  if (!tool_game_pools_ready()) {
    diagnostic("%s: asm file and str2 packfile not written", asset);
    return;
  }
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  asset_assembler_reset(tool_settings.target_platform);
  asset_begin_record begin = {asset, tool_pool(), tool_dynamic_pool(), 0, 1, 0};
  asset_assembler_begin(begin);
  asset_container_record container = {asset, static_cast<uint8_t>(kind), 0, ASSET_SIZE_GROUP_DEFAULT,
                                      ASSET_MAX_PRIMS, 0, 0, nullptr};
  asset_assembler_start_container(container);
  for (int i = 0; i < count; ++i) asset_assembler_add_file(files[i]);
  asset_assembler_finish_container(nullptr, 0);
  if (asset_assembler_missing_references()) run_outcome_skipped();
  if (!asset_assembler_finish()) run_outcome_failed();
}

}  // namespace

int asset_build_command(int argc, char** argv, int option_index, int kind) {
  int name_index = option_index + 1;
  if (name_index >= argc) {
    command_usage(argv[0]);
    return argc;
  }
  int first = name_index + 1;
  int end = end_of_file_list(argc, argv, first);
  char asset[NAME_BUFFER];
  asset_name_of(argv[name_index], asset);
  if (first == end) tell_empty_file_list(asset, "the asset's container");
  build_asset(asset, kind, argv + first, end - first);
  return end;
}

int build_vehicle_command(int argc, char** argv, int option_index) {
  return asset_build_command(argc, argv, option_index, ASSET_KIND_VEHICLE);
}

int build_character_command(int argc, char** argv, int option_index) {
  return asset_build_command(argc, argv, option_index, ASSET_KIND_CHARACTER);
}

int build_item_command(int argc, char** argv, int option_index) {
  return asset_build_command(argc, argv, option_index, ASSET_KIND_ITEMS);
}

int build_preload_item_command(int argc, char** argv, int option_index) {
  return asset_build_command(argc, argv, option_index, ASSET_KIND_ITEMS_PRELOAD);
}
