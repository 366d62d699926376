// The writer's build state: owned by the writer's entry points, which hand it to the passes
// (the passes reach no build of their own). Internal to the writer.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/os/os_file.h"

struct cfile;
class q_allocator;

// Case-insensitive index of strings by offset, for the name block and the added paths.
struct build_name_index {
  uint32_t* slots;  // offset + 1 of a string, 0 = empty
  uint32_t mask;
  uint32_t used;  // slots taken; at most half of them, so that probes stay short
};

// Set by packfile_build_set_quiet_log: progress lines left out, failure lines kept.
extern bool Packfile_build_quiet_log;

struct packfile_build {
  bool active;
  char name[260];
  bool quiet;
  bool swap;  // byte order of the build, fixed at start
  // Derived once at start from the options; the passes ask it, never the options, how the
  // build's data area is laid out.
  packfile_layout layout;
  int32_t platform;
  q_allocator* slurp_pool;

  q_packfile_entry* dir;
  char** paths;
  uint8_t** data;       // slurped entries only
  uint32_t* data_size;  // slurped entries only
  uint32_t* align;      // one more than entries
  // The disk file each add saw, which the data pass must read; {0, 0} where the file layer
  // found it elsewhere (a mounted packfile, a virtual directory) or the entry is slurped.
  os_file_identity* identity;
  char* names;
  uint32_t names_size;
  uint32_t count;
  build_name_index name_index;  // offsets into names
  build_name_index path_index;  // indices + 1 into paths (stored as offsets of paths)

  q_packfile header;
  char message[512];

  // The packfile is written under a temporary name and replaces the old file only when whole.
  safe_output destination;
  os_file_identity temporary;
  // The size the own-output check read of a plain file, for the add of that same path that
  // follows it: the add then needs no status call of its own.
  char checked_path[260];
  uint64_t checked_size;
  os_file_identity checked_identity;
  bool checked;
  uint64_t image_end;           // end of the data image so far, for the 32-bit limits
  char add_failure[600];        // why the latest add was refused
  uint32_t failed_entry;        // the entry the data pass stopped at, or UINT32_MAX
  bool lacked_memory;           // a buffer of the data pass could not be had: told as such
  int spill_error;              // the spill of the threaded pass failed: the system's reason, else 0
  // Why the data pass could not open an entry as its add saw it, for the line naming it.
  uint32_t refused_entry;       // UINT32_MAX when none was refused
  const char* refused_reason;

  // Buffers kept across entries and builds; they grow only when an entry needs more.
  uint8_t* input;
  uint64_t input_capacity;
  uint8_t* output;
  uint64_t output_capacity;
};

// The data pass of the build: every entry's bytes, padded or compressed as its layout says.
bool packfile_write_data_pass(packfile_build& b, cfile* out);
