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
// The worst level noted so far.
run_outcome_level run_outcome_level_now();
// Back to OK (tests run the driver more than once in one process).
void run_outcome_reset();
