// Response files: an argument "@path" stands for the lines of that file, one argument a
// line, so that a build system can pass more names than a command line holds.
#pragma once

// The argument vector after expansion; it lives until the process ends.
struct argument_vector {
  int argc;
  char** argv;
};

// Every "@path" after argument 0 replaced by the file's lines (a leading byte-order mark
// and a trailing CR dropped, empty lines skipped, no "@" expansion inside). A file that
// cannot be read gets a line naming it and stands for itself, taken literally; one that
// holds a NUL byte or is over the size limit gets a line and stands for nothing: the run fails.
argument_vector expand_response_files(int argc, char** argv);
