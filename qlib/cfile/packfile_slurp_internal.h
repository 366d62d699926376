// The writer's slurp of an old packfile: files unchanged since the old packfile of the same
// name was written are taken from its data image instead of from disk. Internal to the writer.
#pragma once

#include <cstdint>

class q_allocator;

// Bytes of an entry inside the slurped data image.
struct packfile_slurp_data {
  const uint8_t* data;
  uint32_t size;
};

// Loads the old packfile of that name into the pool and indexes its entries by name; prints
// why nothing was slurped when the packfile is missing, cannot be read or is too large.
void packfile_slurp_start(const char* packfile_name, q_allocator* pool);

// True while a slurp is active.
bool packfile_slurp_active();

// The slurped bytes of the file when it is unchanged since the old packfile was written;
// a stale name is forgotten. null when the file must come from disk.
const packfile_slurp_data* packfile_slurp_fresh(const char* path);

// Forgets the table and gives the pool back to where the slurp found it.
void packfile_slurp_stop();
