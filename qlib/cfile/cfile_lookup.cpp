// The lookup order and its finders: which source knows a name, in what order the sources are
// asked, and what each one reports about the file it found.
#include <atomic>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/os/os_file.h"

namespace {

// Keeps an ordered list of (source type, device) pairs and answers a name by running the finder of
// each enabled entry from the front until one succeeds. The list and the finder table are shared
// by all threads and guarded by the lock from cf_lookup_lock, which a search holds while its
// finders run. Sources are added, reordered and switched on or off separately from registering
// finders. The existence, size and refresh queries all go through cf_find_file, so they follow the
// same order.
struct cf_source {
  int32_t source_type;
  int32_t device;
  uint8_t enabled;
};

// The first source_count entries are live, in the order they are asked. A pair appears at most
// once, because cf_add_source looks for it before adding.
cf_source sources[CF_MAX_SOURCES];
int source_count = 0;
std::atomic<cs_wrapper*> lookup_lock_holder{nullptr};

// The entry with the pair, or -1. Called under the lookup lock.
int find_source(int32_t source_type, int32_t device) {
  for (int i = 0; i < source_count; ++i) {
    if (sources[i].source_type == source_type && sources[i].device == device) return i;
  }
  return -1;
}

void clear_info(cf_find_info* info) {
  memset(info, 0, sizeof(*info));
  info->found_in = -1;
  info->device = -1;
}

// The finder of each source type, by type; the loose files' own, the others as registered.
const int SOURCE_TYPE_COUNT = 3;
cf_source_finder finders[SOURCE_TYPE_COUNT] = {{cf_find_file_io_standard, nullptr}, {}, {}};

// The finder row of a known source type, or null for an unknown one.
const cf_source_finder* finder_of(int32_t source_type) {
  return source_type >= 0 && source_type < SOURCE_TYPE_COUNT ? &finders[source_type] : nullptr;
}

// Runs the finder of a source type; false also for an unknown type, which ends the search.
bool run_finder(int32_t source_type, cf_find_info* info, const char* name, int32_t device,
                bool* known) {
  const cf_source_finder* finder = finder_of(source_type);
  *known = finder != nullptr;
  // A known type whose row has no find function counts as a miss, so the search goes on to the
  // next source.
  return finder && finder->find && finder->find(info, name, device);
}

// Takes the lock itself. False means the pair is not listed; setting the state it already has
// still returns true.
bool set_enabled(int32_t source_type, int32_t device, bool enabled) {
  cs_scope hold(cf_lookup_lock());
  const int index = find_source(source_type, device);
  if (index < 0) return false;
  sources[index].enabled = enabled ? 1 : 0;
  return true;
}

}  // namespace

cs_wrapper* cf_lookup_lock() { return cs_wrapper_create_once(lookup_lock_holder); }

bool cf_register_finder(int32_t source_type, const cf_source_finder& finder) {
  // The loose files' finder cannot be replaced from outside.
  if (source_type != CF_SOURCE_PACKFILE && source_type != CF_SOURCE_QDIR) return false;
  cs_scope hold(cf_lookup_lock());
  finders[source_type] = finder;
  return true;
}

// ---- The lookup order ----

bool cf_add_source(int32_t source_type, int32_t device, bool at_front) {
  cs_scope hold(cf_lookup_lock());
  const int index = find_source(source_type, device);
  // A listed pair is never added twice. It keeps its enabled flag, so adding a disabled source
  // again does not enable it.
  if (index >= 0) {
    if (at_front && index > 0) {
      // The entry is copied out first because the shift overwrites its slot: moving C to the front
      // of A, B, C shifts two entries and gives C, A, B.
      const cf_source moved = sources[index];
      memmove(&sources[1], &sources[0], sizeof(cf_source) * static_cast<size_t>(index));
      sources[0] = moved;
    }
    return true;
  }
  // Must come before the shift below, which writes one slot past the current end.
  if (source_count >= CF_MAX_SOURCES) return false;
  const cf_source added = {source_type, device, 1};
  if (at_front) {
    memmove(&sources[1], &sources[0], sizeof(cf_source) * static_cast<size_t>(source_count));
    sources[0] = added;
  } else {
    sources[source_count] = added;
  }
  ++source_count;
  return true;
}

void cf_clear_sources() {
  cs_scope hold(cf_lookup_lock());
  // Lowering the count is enough, since every loop stops at it. Registered finders stay in place.
  source_count = 0;
}

bool cf_source_enabled(int32_t source_type, int32_t device) {
  cs_scope hold(cf_lookup_lock());
  const int index = find_source(source_type, device);
  return index >= 0 && sources[index].enabled != 0;
}

bool cf_enable_source(int32_t source_type, int32_t device) {
  return set_enabled(source_type, device, true);
}

bool cf_disable_source(int32_t source_type, int32_t device) {
  return set_enabled(source_type, device, false);
}

int cf_source_count() {
  cs_scope hold(cf_lookup_lock());
  return source_count;
}

// Any of the output pointers may be null. The lock is released between calls, so a walk by index
// can see the order change, and an index past the end returns false.
bool cf_source_at(int index, int32_t* source_type, int32_t* device, bool* enabled) {
  cs_scope hold(cf_lookup_lock());
  if (index < 0 || index >= source_count) return false;
  if (source_type) *source_type = sources[index].source_type;
  if (device) *device = sources[index].device;
  if (enabled) *enabled = sources[index].enabled != 0;
  return true;
}

cf_source_scope::cf_source_scope(int32_t source_type, int32_t device, bool enable)
    : source_type_(source_type), device_(device), changed_(false), was_enabled_(false) {
  cs_scope hold(cf_lookup_lock());
  const int index = find_source(source_type, device);
  // For an unlisted pair changed_ stays false, and the destructor then does nothing.
  if (index < 0) return;
  was_enabled_ = sources[index].enabled != 0;
  if (was_enabled_ != enable) {
    sources[index].enabled = enable ? 1 : 0;
    changed_ = true;
  }
}

cf_source_scope::~cf_source_scope() {
  // Restores only what the constructor flipped. The pair is searched for again, as its index may
  // have moved meanwhile; if it has been removed, nothing happens.
  if (changed_) set_enabled(source_type_, device_, was_enabled_);
}

// ---- Searching ----

bool cf_find_file(cf_find_info* info, const char* name, int32_t device) {
  cs_scope hold(cf_lookup_lock());
  // Cleared before the name is checked, so a refused name also leaves found_in at -1.
  clear_info(info);
  if (name == nullptr || name[0] == '\0') return false;
  for (int i = 0; i < source_count; ++i) {
    const cf_source& source = sources[i];
    if (!source.enabled) continue;
    if (device != DEVICE_ANY && device != source.device) continue;
    bool known = true;
    // The finder gets the source's own device, so DEVICE_ANY is never passed on unless a source
    // was added with it.
    if (run_finder(source.source_type, info, name, source.device, &known)) return true;
    if (!known) return false;
    // Wipes whatever a failed finder may have filled in, both for the next finder and for the
    // caller if none succeeds.
    clear_info(info);
  }
  return false;
}

bool cf_disk_is_asked_first(int32_t device) {
  cs_scope hold(cf_lookup_lock());
  for (int i = 0; i < source_count; ++i) {
    const cf_source& source = sources[i];
    if (!source.enabled || (device != DEVICE_ANY && device != source.device)) continue;
    // The first enabled source that matches the device decides alone. With a packfile source ahead
    // of the loose files the answer is false; with that source disabled it is true.
    return source.source_type == CF_SOURCE_STANDARD && source.device == DEVICE_DISK;
  }
  return false;
}

bool cf_find_file_io_standard(cf_find_info* info, const char* name, int32_t device) {
  if (device != DEVICE_DISK || name == nullptr) return false;
  // A longer name cannot be kept whole, and a cut name would be another file.
  if (strlen(name) >= CF_FULL_PATH_SIZE) return false;
  os_file_info attributes;
  if (!os_file_attributes(name, &attributes)) return false;
  // The limit is tested on the size as the system reports it, before it is narrowed to 32 bits.
  // Until this point info is untouched.
  if (attributes.is_directory || attributes.size >= CF_MAX_FILE_SIZE) return false;
  copy_string(info->full_path, sizeof(info->full_path), name);
  info->time = attributes.write_time;
  info->size = static_cast<uint32_t>(attributes.size);
  info->found_in = CF_SOURCE_STANDARD;
  info->device = DEVICE_DISK;
  info->entry = nullptr;
  return true;
}

bool cf_exists(const char* name) {
  cf_find_info info;
  return cf_find_file(&info, name, DEVICE_ANY);
}

// On failure the caller's size is left as it was.
bool cf_get_file_size(uint32_t* size, const char* name, int32_t device) {
  cf_find_info info;
  if (!cf_find_file(&info, name, device)) return false;
  if (size) *size = info.size;
  return true;
}

// Looks the name up first, then asks the source that has it again. A result of 0 can mean not
// found, no refresh function or an empty file.
uint32_t cf_refresh_file_size(const char* name, bool take_time, int32_t device) {
  (void)take_time;
  cf_find_info info;
  if (!cf_find_file(&info, name, device)) return 0;
  cf_find_info fresh;
  switch (info.found_in) {
    case CF_SOURCE_STANDARD:
      // The file may have vanished since the lookup, so fresh is read only when this second query
      // succeeds.
      return cf_find_file_io_standard(&fresh, info.full_path, info.device) ? fresh.size : 0;
    case CF_SOURCE_PACKFILE:
      debug_print(
          "Tried to do a cf_refresh_file_size on a file in a packfile. This is currently "
          "unsupported. Talk to NARV if this is a problem.\n");
      return info.size;
    default: {
      // The row is read under the lock, as cf_init may set it while another thread looks up.
      cf_source_finder finder = {};
      {
        cs_scope hold(cf_lookup_lock());
        if (const cf_source_finder* row = finder_of(info.found_in)) finder = *row;
      }
      // Works on the copied row, so the refresh function runs without the lookup lock being held
      // here.
      return finder.refresh ? finder.refresh(name, info.full_path) : 0;
    }
  }
}
