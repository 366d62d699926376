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
// Bytes of zeros kept after every entry's data in the input buffer.
const uint32_t PACKFILE_BUILD_INPUT_SLACK = 131072;

// Starts a build: creates the output file empty and allocates the build lists. With a slurp
// pool, files unchanged since the old packfile of that name was written are taken from it.
// false when the file cannot be created or the lists cannot be allocated.
bool packfile_build_start(const char* packfile_name, bool condensed, bool quiet,
                          uint32_t compression_type, int32_t platform, q_allocator* slurp_pool,
                          bool aligned_entries);

// Adds a file with an entry alignment in bytes (0: the layout's default). false when the
// file cannot be found, the same path was already added, or the build is full.
bool packfile_build_add_file(const char* path, uint32_t alignment);

// Writes the packfile; with release the build lists are freed afterwards. On failure no
// output file is left and the build is released.
bool packfile_build_finish(bool release);

// Frees the build lists without writing anything.
void packfile_build_release();

// The build's header record (valid after finish until the build is released).
const q_packfile& packfile_header_record();

// The text of the latest start or finish failure ("Error opening packfile (%s) for output...\n").
const char* packfile_build_message();

// True while a build is started and not yet released.
bool packfile_build_active();

// Entries added so far.
uint32_t packfile_build_entry_count();
