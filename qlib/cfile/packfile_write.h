// The packfile writer: one build at a time per process. Start with the output name and the
// build options, add files one by one, finish to write the whole file in one pass.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_format.h"

class q_allocator;

// Entries and name bytes a build can hold; one alignment slot more than entries is needed,
// so at most PACKFILE_BUILD_MAX_ENTRIES - 1 entries are written.
const uint32_t PACKFILE_BUILD_MAX_ENTRIES = 163840;
const uint32_t PACKFILE_BUILD_NAME_BLOCK = 9830400;

// What a build is asked for: the three choices its layout is derived from, once at start,
// and how it runs.
struct packfile_build_options {
  uint32_t compression_type;  // ZC_* of the data area; ZC_NONE stores entries as they are
  bool condensed;             // small alignments; compressed, the whole image is one stream
  bool aligned_entries;       // entries keep the alignment asked for them instead of sectors
  bool quiet;                 // no progress lines, no names of empty entries
  int32_t platform;           // the target: byte order, and the types its reader takes
  q_allocator* slurp_pool;    // null: nothing is taken from the old packfile of the name
};

// The options of a plain build for the platform: stored entries at sectors, progress told,
// nothing slurped.
packfile_build_options packfile_build_options_for(int32_t platform);

// Starts a build: creates the output under a temporary name beside the packfile's (the old
// file of that name stays as it is until finish replaces it) and allocates the build lists.
// With a slurp pool, files unchanged since the old packfile of that name was written are
// taken from it. false when the output cannot be created or the lists cannot be allocated.
bool packfile_build_start(const char* packfile_name, const packfile_build_options& options);

// Adds a file with an entry alignment in bytes (0: the layout's default). false when the
// file cannot be found, the same path was already added, an earlier entry has the same
// stored name without regard to case, the build is full, or the packfile would pass the
// format's 4 GiB; packfile_build_add_failure says which. The data pass reads the file the add
// saw: one replaced or resized since fails the finish, naming it.
bool packfile_build_add_file(const char* path, uint32_t alignment);

// Writes the packfile and renames it over the packfile's name; with release the build lists
// are freed afterwards. On failure the old file of that name is left as it was, the reason is
// told on standard error and the build is released.
bool packfile_build_finish(bool release);

// From now on every build leaves out its progress lines and the names of its empty entries,
// as a quiet build does, but keeps every line that tells a failure (a quiet build log).
void packfile_build_set_quiet_log(bool quiet_log);

// Lets later builds store entries of one name in other letters, which share one stored name
// (packfiles some other writers make, for the readers' tests); off by default.
void packfile_build_allow_shared_names(bool allowed);

// Asks that the build's packfile be written through to the disk before finish names it, so
// that it outlives a power loss; a write-through that fails fails the finish.
void packfile_build_write_through();

// Frees the build lists and removes the unfinished output; the old file stays as it was.
void packfile_build_release();

// The build's header record (valid after finish until the build is released).
const q_packfile& packfile_header_record();

// The text of the latest start or finish failure ("Error opening packfile (%s) for output...\n").
const char* packfile_build_message();

// Why the latest add was refused ("missing", "differs only in case from x", ...).
const char* packfile_build_add_failure();

// True when path names the packfile being built: its own name in its own folder (in any
// letters, whether a file stands there yet or not), its temporary, or whatever file stands
// at its name and will be replaced (any spelling, any link to it).
bool packfile_build_is_own_output(const char* path);

// True while a build is started and not yet released.
bool packfile_build_active();

// Entries added so far.
uint32_t packfile_build_entry_count();
