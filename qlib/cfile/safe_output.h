// An output file that is complete or absent: it is written under a temporary name of its own
// beside the final name and renamed over that name only once it is whole and closed, so that
// the final name holds either the file that was there before or the whole new one, whatever
// happens on the way (a failed write, a full disk, a kill, another run writing the same name).
#pragma once

#include <cstdint>

#include "qlib/cfile/cfile.h"

const int SAFE_OUTPUT_PATH_SIZE = CF_MAX_WRITE_PATH;

struct safe_output {
  cfile* file;  // open for writing while the output is open
  char final_path[SAFE_OUTPUT_PATH_SIZE];
  char temporary_path[SAFE_OUTPUT_PATH_SIZE];
  int32_t os_error;  // the operating system's reason of the latest failure, 0 when unknown
  bool unnamed;      // the file has no name until it is complete (temporary_path unused)
  bool replaces;       // the caller saw a file at the final name: it is replaced, not linked anew
  bool name_too_long;  // it failed only on the length of this output's own or temporary path
  bool durable;        // set by the caller: the file is written through to the disk before it is named
  // Set by the caller, or null: asked when the final name turns out to be taken although
  // `replaces` was not set; false keeps what stands there and fails the commit with `refused`.
  bool (*may_replace)(const char* final_path, void* context);
  void* may_replace_context;
  bool refused;  // the commit left what stood at the final name, as may_replace asked
};

// Creates a temporary file beside final_path (platform as cf_open's). Where the volume allows
// it the file has no name at all until it is complete, so a killed run leaves nothing;
// otherwise every temporary name is new: it can never be a file, link or FIFO that stood
// there. false, with nothing created.
bool safe_output_open(safe_output* out, const char* final_path, int32_t platform = 0);

// Whether outputs may start without a name (default true; the named form is what volumes
// without unnamed files get, and tests choose it to exercise that form anywhere).
void safe_output_allow_unnamed(bool allowed);

// Closes the temporary and renames it over the final name when every write and the close
// succeeded; on failure the temporary is removed and the final name is left as it was. An
// unnamed temporary takes a free final name straight once it has told what its close will
// (should the close fail all the same, the name is taken away again); over a taken name it
// goes through a temporary name, closed and checked before the rename. Only an unnamed
// temporary asks may_replace: a named one is renamed over the final name as it stands.
bool safe_output_commit(safe_output* out);

// Closes and removes the temporary; the final name is left as it was. Harmless when not open.
void safe_output_abandon(safe_output* out);

// The operating system's text for the latest failure, or fallback when none is known.
const char* safe_output_reason(const safe_output* out, const char* fallback);

// True for a name made by safe_output_open (with or without its folder): a file left by a
// run that was killed, which no command may take as an input.
bool safe_output_is_temporary_name(const char* path);

// True for a temporary name this process made (or would make): the others are files of
// another run, which was killed or is still writing.
bool safe_output_is_own_temporary_name(const char* path);
