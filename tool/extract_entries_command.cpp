// -extract_entries packfile pattern ...: only the entries whose names match a pattern, with
// every rule of -extract_packfile.
#include <cstdlib>
#include <cstring>

#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "qlib/base/path_helpers.h"
#include "tool/commands_internal.h"
#include "tool/driver.h"
#include "tool/extract_entries_internal.h"
#include "tool/run_outcome_internal.h"

namespace {

// A pattern as it is tried on many names: what a name must have before the full match is
// worth running.
struct entry_pattern {
  const char* text;
  bool plain;       // no wildcard: only names equal to it without regard to case match
  bool any_name;    // matches every name
  bool has_star;    // a name may be longer than the characters the pattern fixes
  size_t fixed;     // characters every matching name has: all but the stars
  size_t prefix;    // literal characters before the first wildcard
  size_t suffix;    // literal characters after the last wildcard
};

entry_pattern compile_pattern(const char* text) {
  entry_pattern p = {text, false, false, false, 0, 0, 0};
  size_t length = strlen(text);
  p.prefix = strcspn(text, "*?");
  p.plain = p.prefix == length;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '*') p.has_star = true;
    else ++p.fixed;
  }
  while (p.suffix < length - p.prefix && text[length - 1 - p.suffix] != '*' && text[length - 1 - p.suffix] != '?') {
    ++p.suffix;
  }
  // Stars alone match every name, the empty one too; so does the search's "*.*".
  p.any_name = (p.has_star && p.fixed == 0) || strcmp(text, "*.*") == 0;
  return p;
}

bool pattern_matches(const entry_pattern& p, const char* name, size_t length) {
  if (p.any_name) return true;
  if (p.has_star ? length < p.fixed : length != p.fixed) return false;
  if (compare_no_case_n(p.text, name, p.prefix) != 0) return false;
  if (compare_no_case_n(p.text + strlen(p.text) - p.suffix, name + length - p.suffix, p.suffix) != 0) return false;
  return os_name_matches(p.text, name);
}

struct entry_patterns {
  entry_pattern* patterns;
  int count;
  bool* matched;  // per pattern, an entry matched it
  bool examined;  // the packfile was read and it has entries to ask about
  int* scanned;   // the patterns tried on every name, by number
};

// Plain names are answered from the name index: the latest entry of the name, then the
// earlier ones. Every other pattern is tried on each name once.
void choose_matching(const q_packfile& packfile, const packfile_name_index* names, uint8_t* wanted, void* context) {
  entry_patterns& p = *static_cast<entry_patterns*>(context);
  p.examined = packfile.num_files > 0;
  int scan_count = 0;
  for (int i = 0; i < p.count; ++i) {
    if (!names || !p.patterns[i].plain) {
      p.scanned[scan_count++] = i;
      continue;
    }
    for (uint32_t e = packfile_name_index_latest(*names, p.patterns[i].text); e != UINT32_MAX; e = names->earlier[e]) {
      wanted[e] = 1;
      p.matched[i] = true;
    }
  }
  for (uint32_t e = 0; scan_count > 0 && e < packfile.num_files; ++e) {
    const char* name = packfile.dir[e].name;
    if (!name) continue;
    size_t length = strlen(name);
    for (int k = 0; k < scan_count; ++k) {
      int i = p.scanned[k];
      if ((wanted[e] && p.matched[i]) || !pattern_matches(p.patterns[i], name, length)) continue;
      wanted[e] = 1;
      p.matched[i] = true;
    }
  }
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
  int count = end - first;
  entry_patterns wanted = {static_cast<entry_pattern*>(calloc(count, sizeof(entry_pattern))), count,
                           static_cast<bool*>(calloc(count, sizeof(bool))), false,
                           static_cast<int*>(calloc(count, sizeof(int)))};
  if (!wanted.patterns || !wanted.matched || !wanted.scanned) {
    diagnostic("%s: nothing extracted: out of memory", argv[packfile_index]);
    run_outcome_failed();
  } else {
    for (int i = 0; i < count; ++i) wanted.patterns[i] = compile_pattern(argv[first + i]);
    run_outcome_level before = run_outcome_level_now();
    extract_packfile_entries(argv[packfile_index], choose_matching, &wanted);
    // A packfile that could not be read has already been told; its patterns are not.
    bool read = wanted.examined || run_outcome_level_now() == before;
    for (int i = 0; read && i < count; ++i) {
      if (wanted.matched[i]) continue;
      diagnostic("no entry of %s matches %s", argv[packfile_index], wanted.patterns[i].text);
      run_outcome_skipped();
    }
  }
  free(wanted.patterns);
  free(wanted.matched);
  free(wanted.scanned);
  return end;
}
