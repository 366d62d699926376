// -extract_entries packfile pattern ...: only the entries whose names match a pattern, with
// every rule of -extract_packfile.
#include <cstdlib>

#include "qlib/cfile/packfile_format.h"
#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "tool/commands_internal.h"
#include "tool/driver.h"
#include "tool/extract_entries_internal.h"
#include "tool/run_outcome_internal.h"

namespace {

struct entry_patterns {
  char** patterns;
  int count;
  bool* matched;  // per pattern, an entry matched it
  bool examined;  // the packfile was read and the filter asked about an entry
};

// An entry is wanted when any pattern matches its name; every pattern that does is noted.
bool matches_a_pattern(const q_packfile_entry& entry, void* context) {
  entry_patterns* wanted = static_cast<entry_patterns*>(context);
  wanted->examined = true;
  if (!entry.name) return false;
  bool any = false;
  for (int i = 0; i < wanted->count; ++i) {
    if (!os_name_matches(wanted->patterns[i], entry.name)) continue;
    wanted->matched[i] = true;
    any = true;
  }
  return any;
}

}  // namespace

int extract_entries_command(int argc, char** argv, int option_index) {
  int packfile_index = option_index + 1;
  int first = packfile_index + 1;
  int end = first < argc ? end_of_file_list(argc, argv, first) : argc;
  if (first >= end) {
    command_usage(argv[0]);
    return end > packfile_index ? end : argc;
  }
  entry_patterns wanted = {argv + first, end - first, static_cast<bool*>(calloc(end - first, sizeof(bool))), false};
  if (!wanted.matched) {
    diagnostic("%s: nothing extracted: out of memory", argv[packfile_index]);
    run_outcome_failed();
    return end;
  }
  run_outcome_level before = run_outcome_level_now();
  extract_packfile_entries(argv[packfile_index], matches_a_pattern, &wanted);
  // A packfile that could not be read has already been told; its patterns are not.
  bool read = wanted.examined || run_outcome_level_now() == before;
  for (int i = 0; read && i < wanted.count; ++i) {
    if (wanted.matched[i]) continue;
    diagnostic("no entry of %s matches %s", argv[packfile_index], wanted.patterns[i]);
    run_outcome_skipped();
  }
  free(wanted.matched);
  return end;
}
