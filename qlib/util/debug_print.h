// debug_print: one formatted text, at once, to standard output and the debugger output.
#pragma once

#include "qlib/util/compiler.h"

// The size of the shared buffer one text is formatted into.
const int DEBUG_PRINT_BUFFER_SIZE = 1024;

// Formats into a shared 1024-byte buffer (cut at 1023 characters) and writes it; adds no newline.
void debug_print(const char* format, ...) Q_PRINTF_FORMAT(1, 2);

// Takes and releases the print lock that debug_print and the error reporter share.
void debug_print_lock();
void debug_print_unlock();
