// The file layer's start and stop. It sits above the handles, the virtual directory and the
// packfile reader, so that none of those needs to know the others to be brought up.
#include "qlib/cfile/cfile_system.h"

#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_backing_internal.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/cfile/qdir.h"

namespace {

struct cfile_system_state {
  bool initialised = false;
};
cfile_system_state state;

// The virtual directory and, with the set-up flag, the index of the platform's own files. A
// missing index is reported by the restore and leaves lookups as they are.
bool bring_up_virtual_directory(const qdir_settings* qdir, bool qdir_setup) {
  if (!qdir_init(qdir)) return false;
  if (qdir_setup) qdir_platform_restore(data_platform, false, nullptr);
  return true;
}

}  // namespace

bool cf_init(const qdir_settings* qdir, const packfile_settings* packfiles, uint32_t ignored,
             bool qdir_setup, uint32_t max_open_files) {
  (void)ignored;
  if (state.initialised) return true;
  // The lookup asks the subsystems above it through the finders they hand it here.
  cf_register_finder(CF_SOURCE_PACKFILE, {cf_find_file_io_packfile, nullptr});
  cf_register_finder(CF_SOURCE_QDIR, {cf_find_file_io_qdir, cf_refresh_file_size_qdir});
  if (!cf_handles_init(max_open_files)) return false;
  if (!cf_memory_backing_init(max_open_files)) {
    cf_handles_shutdown();
    return false;
  }
  if (!pc_cfile_init()) {
    cf_memory_backing_shutdown();
    cf_handles_shutdown();
    return false;
  }
  state.initialised = true;
  cf_add_source(CF_SOURCE_STANDARD, CF_DEFAULT_DEVICE, false);
  if (!bring_up_virtual_directory(qdir, qdir_setup)) return false;
  if (packfiles != nullptr) packfile_system_init(*packfiles);
  return true;
}

bool cf_is_initialised() { return state.initialised; }

void cf_shutdown() {
  if (!state.initialised) return;
  packfile_system_shutdown();
  cf_handles_shutdown();
  cf_memory_backing_shutdown();
  pc_cfile_shutdown();
  cf_clear_sources();
  state.initialised = false;
}
