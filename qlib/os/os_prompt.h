// The Yes/No/Cancel question of the error reporter.
#pragma once

enum os_prompt_answer { OS_PROMPT_YES, OS_PROMPT_NO, OS_PROMPT_CANCEL };

// Asks on the controlling terminal when standard input and standard error are terminals
// and reads y/n/c; otherwise writes the text to standard error and answers No.
os_prompt_answer os_prompt_yes_no_cancel(const char* caption, const char* text);
