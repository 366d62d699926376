/*
 * Helpers the command handlers share for stepping through argv and for reporting a missing
 * operand.
 */
#include "tool/commands_internal.h"

#include "tool/driver.h"
#include "tool/run_outcome_internal.h"

void command_usage(const char* program) {
  driver_print_usage(program);
  run_outcome_failed();
}

int end_of_file_list(int argc, char** argv, int start) {
  int index = start;
  while (index < argc && argv[index][0] != '-') ++index;
  return index;
}

int single_operand_command(int argc, char** argv, int option_index, void (*run)(const char* operand)) {
  if (option_index + 1 >= argc) {
    command_usage(argv[0]);
    return argc;
  }
  // An operand that begins with '-' is taken as it stands, not as another option.
  run(argv[option_index + 1]);
  return option_index + 2;
}
