/*
 * Asks on standard error and reads lines until one starts with y, n or c in either case;
 * unattended or non-terminal runs get No after the text is printed.
 */
#include "qlib/os/os_prompt.h"

#include <ctype.h>
#include <stdio.h>

namespace {

struct prompt_state {
  bool unattended;
};

prompt_state state = {false};

}  // namespace

void os_prompt_set_unattended(bool unattended) { state.unattended = unattended; }

os_prompt_answer os_prompt_yes_no_cancel(const char* caption, const char* text) {
  bool interactive = !state.unattended && os_prompt_is_interactive();
  fprintf(stderr, "%s\n%s", caption, text);
  if (!interactive) {
    fflush(stderr);
    return OS_PROMPT_NO;
  }
  for (;;) {
    fprintf(stderr, "[y]es / [n]o / [c]ancel? ");
    fflush(stderr);
    char line[64];
    // End of input or a read error counts as No, since asking again could loop forever.
    if (!fgets(line, sizeof line, stdin)) return OS_PROMPT_NO;
    int answer = tolower(static_cast<unsigned char>(line[0]));
    if (answer == 'y') return OS_PROMPT_YES;
    if (answer == 'n') return OS_PROMPT_NO;
    if (answer == 'c') return OS_PROMPT_CANCEL;
  }
}
