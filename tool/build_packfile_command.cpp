#include <cstdio>

#include "qlib/util/path_helpers.h"
#include "tool/commands.h"
#include "tool/driver.h"

int build_packfile_command(int argc, char** argv, int option_index) {
  int packfile_index = option_index + 1;
  if (packfile_index >= argc) {
    driver_print_usage(argv[0]);
    return argc;
  }
  int list_start = packfile_index + 1;
  if (list_start < argc && compare_no_case(argv[list_start], "-combine_asms") == 0) {
    if (list_start + 1 >= argc) {
      driver_print_usage(argv[0]);
      return argc;
    }
    list_start += 2;
  }
  return end_of_file_list(argc, argv, list_start);
}
