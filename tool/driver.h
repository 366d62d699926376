// The program entry's work: start-up, the argument scan, shutdown and the usage text.
#pragma once

// A command consumes its option and operands and returns the index of the first
// argument it did not consume; the scan resumes there.
typedef int (*command_handler)(int argc, char** argv, int option_index);

// Walks the arguments left to right; true when any option was recognised.
bool driver_scan_arguments(int argc, char** argv);

// Prints the usage text with the program's own argument 0.
void driver_print_usage(const char* program);

// Response files expanded, the run's settings applied, then start-up, scan, shutdown and
// the usage text when nothing was recognised. The status is 0 unless strict mode is on:
// then 0 ok, 1 something skipped, 2 a command failed, 64 nothing recognised.
int tool_main(int argc, char** argv);
