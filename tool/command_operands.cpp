#include "tool/commands.h"

int end_of_file_list(int argc, char** argv, int start) {
  int index = start;
  while (index < argc && argv[index][0] != '-') ++index;
  return index;
}
