#include "tool/driver.h"

#include <cstdio>

#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/path_helpers.h"
#include "tool/commands.h"
#include "tool/startup.h"
#include "tool/tool_settings.h"

tool_settings_record tool_settings = {0, "."};

namespace {

struct command_option {
  const char* option;
  command_handler handler;
};

const command_option COMMAND_OPTIONS[] = {
    {"-build_vehicle", build_vehicle_command},
    {"-build_character", build_character_command},
    {"-build_item", build_item_command},
    {"-build_preload_item", build_preload_item_command},
    {"-build_packfile", build_packfile_command},
    {"-extract_packfile", extract_packfile_command},
    {"-list_packfile", list_packfile_command},
};

const char USAGE_TEXT[] =
    "USAGE: %s\n"
    "           <-build_vehicle [filename, ...]>\n"
    "           <-build_character [filename, ...]>\n"
    "           <-build_item [filename, ...]>\n"
    "           <-build_packfile [packfile filename] <-combine_asms asm_filename> [filename, ...]>\n"
    "           <-extract_packfile filename>\n";

// "-working_dir dir": the folder is created with any missing parents (an existing one is
// fine; a failure is told and the commands go on). With no folder after the option "." stays.
int working_dir_option(int argc, char** argv, int index) {
  if (index + 1 >= argc) return argc;
  tool_settings.working_dir = argv[index + 1];
  if (!os_create_directories(tool_settings.working_dir)) {
    diagnostic("%s: the working folder cannot be created: %s", tool_settings.working_dir, os_error_text(os_last_error()));
  }
  return index + 2;
}

}  // namespace

void driver_print_usage(const char* program) { printf(USAGE_TEXT, program ? program : ""); }

bool driver_scan_arguments(int argc, char** argv) {
  bool recognised = false;
  int index = 1;
  while (index < argc) {
    const char* argument = argv[index];
    if (compare_no_case(argument, "-working_dir") == 0) {
      recognised = true;
      index = working_dir_option(argc, argv, index);
      continue;
    }
    command_handler handler = nullptr;
    for (const command_option& option : COMMAND_OPTIONS) {
      if (compare_no_case(argument, option.option) == 0) handler = option.handler;
    }
    if (!handler) {
      ++index;
      continue;
    }
    recognised = true;
    int next = handler(argc, argv, index);
    index = next > index ? next : index + 1;  // never revisit an argument
  }
  return recognised;
}

int tool_main(int argc, char** argv) {
  tool_startup();
  bool recognised = driver_scan_arguments(argc, argv);
  tool_shutdown();
  if (!recognised) driver_print_usage(argc > 0 ? argv[0] : "");
  fflush(stdout);
  return 0;
}
