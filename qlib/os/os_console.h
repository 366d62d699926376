// The process's standard streams as the console gives them.
#pragma once

#include <cstdio>

// Opens each of standard input, output and error that the process was started without on the
// null device, so that no file the tool opens later takes its place and receives the tool's
// own lines. Called first thing, before anything opens a file.
void os_open_missing_standard_streams();

// True when standard error is a terminal (a person watches it, so it may be redrawn in place).
bool os_stderr_is_terminal();
// True when standard output is a terminal.
bool os_stdout_is_terminal();

// From now on, whatever is written to standard output goes where standard error goes; the
// answer is a stream on the original standard output, for the lines that must stay there.
// null (and nothing changed) when the descriptors cannot be duplicated.
FILE* os_divert_stdout_to_stderr();

// The columns of the terminal that standard error is, as it is now; 0 when not known.
int os_stderr_columns();

// Asks the terminal of standard error to act on control sequences (cursor return is always
// understood; erasing to the end of the line is the one asked for). True when it does: a
// POSIX terminal always, a Windows console once virtual-terminal processing is on (its mode
// is put back when the process exits).
bool os_stderr_enable_terminal_controls();

// The process's arguments as UTF-8 bytes, what the user typed: on Windows read again from the
// wide command line (the runtime's own are in the ANSI code page, which loses every
// character outside it); elsewhere left as given. Called once, at the start of main.
void os_utf8_arguments(int* argc, char*** argv);

// Writes to stream go out as their bytes (binary) or with each "\n" made the platform's line
// end (text); what was written before is flushed first. POSIX streams are binary either way.
void os_stream_set_binary(FILE* stream, bool binary);
