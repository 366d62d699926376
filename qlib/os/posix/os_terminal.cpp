/*
 * A prompt needs both standard input and standard error to be terminals.
 */
#include "qlib/os/os_prompt.h"

#include <unistd.h>

bool os_prompt_is_interactive() { return isatty(STDIN_FILENO) && isatty(STDERR_FILENO); }
