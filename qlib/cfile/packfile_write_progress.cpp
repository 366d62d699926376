/*
 * Passes the data pass's progress to one process-wide hook, which is set together with its user
 * pointer; while it is null, finished entries are reported to nobody.
 */
#include "qlib/cfile/packfile_write_progress.h"

#include "qlib/cfile/packfile_write_state_internal.h"

namespace {

struct progress_hook_state {
  packfile_write_progress_fn hook;
  void* user;
};

progress_hook_state state = {nullptr, nullptr};

}  // namespace

void packfile_write_set_progress_hook(packfile_write_progress_fn hook, void* user) { state = {hook, user}; }

void packfile_write_progress_entry_done(const packfile_build& b, uint32_t i) {
  if (!state.hook) return;
  const q_packfile_entry& entry = b.dir[i];
  // An entry at offset 4096 of size 100 reports 4196 bytes done.
  packfile_write_progress progress = {i + 1, b.count, static_cast<uint64_t>(entry.offset) + entry.size,
                                      b.header.data_size};
  state.hook(progress, state.user);
}
