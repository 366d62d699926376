/*
 * Hands out the build's version text, bare or printed.
 */
#include "tool/version_internal.h"

#include <cstdio>

#include "tool/commands_internal.h"
#include "version_info.h"

const char* tool_version() { return QTOOL_VERSION_TEXT; }

int version_command(int, char**, int option_index) {
  printf("qtool %s\n", tool_version());
  // No operand is read, so this steps past the option alone.
  return option_index + 1;
}
