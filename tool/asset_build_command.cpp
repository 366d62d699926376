#include <cstdio>

#include "tool/commands.h"
#include "tool/driver.h"

int asset_build_command(int argc, char** argv, int option_index, int kind) {
  (void)kind;
  int name_index = option_index + 1;
  if (name_index >= argc) {
    driver_print_usage(argv[0]);
    return argc;
  }
  return end_of_file_list(argc, argv, name_index + 1);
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
