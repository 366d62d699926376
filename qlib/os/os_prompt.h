// The Yes/No/Cancel question of the error reporter.
#pragma once

enum os_prompt_answer { OS_PROMPT_YES, OS_PROMPT_NO, OS_PROMPT_CANCEL };

// Asks on the controlling terminal (the console) when standard input and standard error
// are one, and reads y/n/c; otherwise writes the text to standard error and answers No at
// once, so that a batch run never waits for an answer nobody can give.
os_prompt_answer os_prompt_yes_no_cancel(const char* caption, const char* text);

// True when standard input and standard error are a terminal (console) someone types at.
bool os_prompt_is_interactive();

// Unattended runs (strict mode of scripts and build farms): every later question is written
// to standard error and answered No at once, even on a terminal.
void os_prompt_set_unattended(bool unattended);
