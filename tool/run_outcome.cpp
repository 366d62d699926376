/*
 * Keeps one process-wide outcome: a level that only rises until a reset, and a failure count.
 */
#include "tool/run_outcome_internal.h"

namespace {

struct run_outcome_state {
  run_outcome_level level;
  int failures;
};

run_outcome_state state = {RUN_OUTCOME_OK, 0};

void raise_to(run_outcome_level level) {
  // Relies on the enum's ascending order: a skip (1) after a failure (2) changes nothing.
  if (level > state.level) state.level = level;
}

}  // namespace

void run_outcome_skipped() { raise_to(RUN_OUTCOME_SKIPPED); }
void run_outcome_failed() {
  raise_to(RUN_OUTCOME_FAILED);
  ++state.failures;
}
run_outcome_level run_outcome_level_now() { return state.level; }
void run_outcome_doubtful() { raise_to(RUN_OUTCOME_FAILED); }
int run_outcome_failures() { return state.failures; }
void run_outcome_reset() {
  state.level = RUN_OUTCOME_OK;
  state.failures = 0;
}
