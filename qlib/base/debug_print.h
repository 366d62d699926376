// debug_print: one formatted text, at once, to standard output and the debugger output.
#pragma once

#include "qlib/base/compiler.h"

// The size of the shared buffer one text is formatted into.
const int DEBUG_PRINT_BUFFER_SIZE = 1024;

// Formats into a shared 1024-byte buffer (cut at 1023 characters) and writes it; adds no newline.
void debug_print(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

// The tool's own text on standard output, whole, exactly as printf writes it, with the
// standard-output hook around it.
void stdout_print(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

// Functions called around every text debug_print and stdout_print write, so that a line
// drawn on the terminal (progress) can step aside before it and come back after it; after
// learns whether the text ended its line. Null for none; standard output is flushed after
// each text while a hook is set.
void debug_print_set_stdout_hook(void (*before)(), void (*after)(bool line_ended));

// Takes and releases the print lock that debug_print and the error reporter share.
void debug_print_lock();
void debug_print_unlock();
