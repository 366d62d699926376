/*
 * Small helpers the command handlers share to read their operands and to note a usage, empty-list
 * or over-long-argument problem. Handlers return the index where the driver resumes scanning, so
 * argc ends the line.
 */
#include "tool/commands_internal.h"

#include <cstring>

#include "qlib/util/diagnostic.h"

#include "tool/driver.h"
#include "tool/run_outcome_internal.h"

void command_usage(const char* program) {
  driver_print_usage(program);
  run_outcome_failed();
}

int end_of_file_list(int argc, char** argv, int start) {
  // An empty argument stays in the list, since its first character is the terminator, not '-'.
  int index = start;
  while (index < argc && argv[index][0] != '-') ++index;
  return index;
}

int single_operand_command(int argc, char** argv, int option_index, void (*run)(const char* operand)) {
  if (option_index + 1 >= argc) {
    command_usage(argv[0]);
    return argc;
  }
  run(argv[option_index + 1]);
  return option_index + 2;
}

void tell_empty_file_list(const char* output, const char* what) {
  diagnostic("%s: no file was given: %s is written empty", output, what);
  run_outcome_doubtful();
}

bool argument_too_long(const char* argument) {
  size_t length = strlen(argument);
  if (length <= ARGUMENT_MAX) return false;
  diagnostic("%s: too long: %zu characters where at most %zu are taken", diagnostic_path(argument).text, length,
             ARGUMENT_MAX);
  return true;
}
