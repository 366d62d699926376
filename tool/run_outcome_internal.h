// What the run's commands came to, for the opt-in strict exit status. Commands note what
// happened; only the driver turns it into a status, and only when strict mode is on.
#pragma once

enum run_outcome_level {
  RUN_OUTCOME_OK = 0,
  RUN_OUTCOME_SKIPPED = 1,  // every command ran to its end, something was skipped or not loaded
  RUN_OUTCOME_FAILED = 2,   // a command failed: its output was not written
};

// Something was skipped or not loaded (an entry, an asm file, an asset input).
void run_outcome_skipped();
// A command failed; its output was not written.
void run_outcome_failed();
// A command did what it was asked, but a script must not take the result for a success
// (an output written empty because no file was given): the strict status of a failure,
// without the command counting as failed.
void run_outcome_doubtful();
// Failures noted so far, so that a caller can tell whether one command of many failed.
int run_outcome_failures();
// The worst level noted so far.
run_outcome_level run_outcome_level_now();
// Back to OK (tests run the driver more than once in one process).
void run_outcome_reset();
