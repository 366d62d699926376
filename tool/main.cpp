/*
 * Hands the process arguments to tool_main and returns its result as the exit status.
 */
#include "tool/driver.h"

int main(int argc, char** argv) { return tool_main(argc, argv); }
