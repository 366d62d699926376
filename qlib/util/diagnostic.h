// Diagnostics beside the system's own lines: what a generic message does not say (which
// file, the operating system's reason) goes to standard error as "<program>: text\n", so
// that standard output keeps exactly the system's lines.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "qlib/base/compiler.h"

// The word each line starts with ("qtool"); the library default is "qlib".
void diagnostic_set_program(const char* program);

// A function called before each line is written, such as one that erases a progress line
// drawn in place, so that the line does not land behind it; null for none.
void diagnostic_set_before_line(void (*before_line)());

// The longest line written whole; a longer one keeps its start and its end (where a line's
// reason stands) with "..." between them.
const int DIAGNOSTIC_LINE_SIZE = 4096;

// A path spelled as the platform's own calls take it (on POSIX every '\\' is a '/'), for the
// lines here only: standard-output lines keep the system's spelling.
struct diagnostic_path_text {
  char text[DIAGNOSTIC_LINE_SIZE];
};
diagnostic_path_text diagnostic_path(const char* path);

// One line on standard error: the program word, ": ", the formatted text and a newline.
void diagnostic(const char* format, ...) Q_PRINTF_FORMAT(1, 2);
void diagnostic_v(const char* format, va_list arguments);
