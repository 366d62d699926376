// The full help (-h, -help, --help, /?), and the lines that ask only for it or the version.
// The man page is written from the same sections.
#pragma once

#include <cstddef>
#include <cstdio>

// One line of the help: an option with its operands and what it does, or an exit status
// ("64") and what it means.
struct help_row {
  const char* name;
  const char* operands;  // "" when it takes none
  const char* text;
};

// A titled table of rows; the help prints every section in order.
struct help_section {
  const char* title;      // as the help prints it, followed by ':'
  const char* man_title;  // the man page's section heading
  const help_row* rows;
  size_t count;
};

// Every section of the help, in the order printed; *count receives their number.
const help_section* help_sections(size_t* count);

// The line that opens the help: what the tool does.
const char* help_summary();

// Where the whole description stands, the help's last line.
const char* help_readme_place();

// Writes the full help to stream.
void help_print(FILE* stream);

// -h, -help, --help, /?: the full help on standard output.
int help_command(int argc, char** argv, int option_index);

// True when the line (its settings already taken out) asks only for help or the version:
// every argument is a help or version option, and there is one at least.
// Such a line is answered without the library, so nothing is printed before the answer.
bool help_only_line(int argc, char** argv);
