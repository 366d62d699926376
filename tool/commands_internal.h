// The command handlers the driver dispatches to.
#pragma once

#include <cstddef>

// -build_packfile packfile [-combine_asms asm_filename] file-or-pattern ...
int build_packfile_command(int argc, char** argv, int option_index);

// -extract_packfile packfile
int extract_packfile_command(int argc, char** argv, int option_index);

// -extract_entries packfile pattern ...: the entries whose names match a pattern (the file
// search's wildcards, without regard to case); a pattern that matches nothing is named.
int extract_entries_command(int argc, char** argv, int option_index);

// -list_packfile packfile: a summary line and one line per entry; writes nothing.
int list_packfile_command(int argc, char** argv, int option_index);

// -build_vehicle | -build_character | -build_item | -build_preload_item asset files...
int asset_build_command(int argc, char** argv, int option_index, int kind);
int build_vehicle_command(int argc, char** argv, int option_index);
int build_character_command(int argc, char** argv, int option_index);
int build_item_command(int argc, char** argv, int option_index);
int build_preload_item_command(int argc, char** argv, int option_index);

// -verify_packfile packfile: mounts, checks the layout, decodes every entry; writes nothing.
int verify_packfile_command(int argc, char** argv, int option_index);

// -version: prints "qtool <version>" on one line.
int version_command(int argc, char** argv, int option_index);

// A command whose operands are missing: the usage text, and a failed command for -strict.
void command_usage(const char* program);

// Index of the first argument at or after start that begins with '-', or argc.
int end_of_file_list(int argc, char** argv, int start);

// A command given no file: tells that its output is written empty (so that a good output
// is never replaced silently) and notes a doubtful result for -strict.
void tell_empty_file_list(const char* output, const char* what);

// Longest file argument a command takes whole, as the platform's search buffer holds it.
const size_t ARGUMENT_MAX = 255;

// True, after a line naming it, when an argument is over ARGUMENT_MAX characters: it is
// told as too long rather than looked for and "not found" or "cannot be read".
bool argument_too_long(const char* argument);

// A command of one operand: runs it on the argument after the option and answers the index
// after it; without the operand prints the usage text and answers argc.
int single_operand_command(int argc, char** argv, int option_index, void (*run)(const char* operand));
