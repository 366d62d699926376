#include <cstdio>

#include "tool/commands.h"
#include "tool/driver.h"

int extract_packfile_command(int argc, char** argv, int option_index) {
  if (option_index + 1 >= argc) {
    driver_print_usage(argv[0]);
    return argc;
  }
  return option_index + 2;
}
