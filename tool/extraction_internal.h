// One extraction of a packfile's entries, shared by the entry-by-entry flow and the threads
// that write its files: the state the flow keeps, and what both of them tell.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/os/os_file.h"

struct cfile;

// Output paths may be as long as the platform allows.
const int OUTPUT_PATH_BUFFER = SAFE_OUTPUT_PATH_SIZE;

// One extraction: the packfile being read, which entries are wanted, and whether a failure
// that every later entry would meet again has stopped it.
struct extraction {
  const char* path;
  const q_packfile* record;
  cfile* file;  // the open file the directory was read from: every entry's bytes come from it
  int32_t platform;
  uint8_t* wanted;  // per entry, 1 when it is to be extracted; null for every entry
  bool packfile_known;
  os_file_identity packfile;  // the file being read
  bool named_known;
  os_file_identity named;     // what stood at the packfile's name once it was open
  bool stopped;
  bool output_taken;  // something stood at the latest output's name when it was looked at
  bool name_checked;  // what stands at the latest output's name has been looked at
  bool last_taken;    // the entry before found its name taken: so will this one, most likely
  const q_packfile_entry* current;  // the entry whose output is being made
  packfile_name_index names;  // the entries by folded name; names.earlier null when memory was short
  // Per entry, the earlier entry whose name the platform's file names fold alike where they
  // fold more than ASCII letters (UINT32_MAX for none); null where they do not, or memory was short.
  uint32_t* folded_earlier;
  bool replacing;     // the latest output replaces the file of an earlier entry of its name
  // Set while outputs are written on other threads: tells every output made so far before an
  // entry is told as skipped, so that the lines keep the entries' order.
  void (*before_telling)(void* context);
  void* telling_context;
};

// Tells an entry skipped for a reason the system's own lines never name (standard error only).
void tell_skip(const q_packfile_entry& entry, const char* why);

// Why an output may not take its name, null when it may; *taken tells whether anything stands
// there. Asks nothing of the extraction but what never changes while it runs.
const char* name_refusal(const extraction& x, const char* out, bool* taken);

// Tells that an entry's bytes could not be had from the packfile.
void tell_unreadable(const extraction& x, const q_packfile_entry& entry);

// Tells why an output was not written; a reason every later entry would meet again stops the
// extraction.
void write_failed(extraction& x, const char* output, int32_t reason, bool folder_unwritable, const char* unknown);

// What to say of a failed output when the operating system gave no reason.
const char* unknown_reason(const safe_output& out);

// Once stopped: one line for the entries that were not written, from entry first on, less
// written_since written all the same.
void tell_stop(const extraction& x, uint32_t first, uint32_t written_since);
