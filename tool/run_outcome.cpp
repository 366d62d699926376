#include "tool/run_outcome_internal.h"

namespace {

struct run_outcome_state_record {
  run_outcome_level level;
};

run_outcome_state_record run_outcome_state = {RUN_OUTCOME_OK};

void raise_to(run_outcome_level level) {
  if (level > run_outcome_state.level) run_outcome_state.level = level;
}

}  // namespace

void run_outcome_skipped() { raise_to(RUN_OUTCOME_SKIPPED); }
void run_outcome_failed() { raise_to(RUN_OUTCOME_FAILED); }
run_outcome_level run_outcome_level_now() { return run_outcome_state.level; }
void run_outcome_reset() { run_outcome_state.level = RUN_OUTCOME_OK; }
