// How far the writer's data pass has come, for a host that shows progress on long writes.
// Nobody watches by default.
#pragma once

#include <cstdint>

struct packfile_build;

struct packfile_write_progress {
  uint32_t entries_done;
  uint32_t entries_total;
  uint64_t bytes_done;   // of the uncompressed data image
  uint64_t bytes_total;
};

typedef void (*packfile_write_progress_fn)(const packfile_write_progress& progress, void* user);

// The hook the data pass calls after each entry's bytes are written; null for none.
void packfile_write_set_progress_hook(packfile_write_progress_fn hook, void* user);

// Called by the data pass of the build when its entry i is written.
void packfile_write_progress_entry_done(const packfile_build& b, uint32_t i);
