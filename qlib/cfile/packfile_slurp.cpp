/*
 * Reads an existing packfile whole into the caller's pool and maps entry names to byte ranges
 * inside that image, so lookups hand out pointers rather than copies. One file-wide state serves
 * all calls: start fills it, fresh queries it and drops stale names, stop clears it. Pointers
 * handed out lie in pool memory that stop gives back, so callers must copy the bytes before then.
 */
#include "qlib/cfile/packfile_slurp_internal.h"

#include <cstring>
#include <new>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/util/hash_table.h"

namespace {

const int SLURP_TABLE_SIZE = 8000;
// Smaller packfiles are cheaper to rebuild than to slurp.
const uint32_t SLURP_MIN_PACKFILE = 102400;
const size_t SLURP_NAME_LENGTH = 63;

typedef str_data_hash_table_cached<packfile_slurp_data, SLURP_TABLE_SIZE, uint16_t> slurp_table;

struct slurp_state {
  q_allocator* pool;
  uint32_t mark;
  slurp_table* table;
  uint64_t packfile_time;
};

// A set pool means a slurp has started; a set table means lookups can be answered. Stop resets
// both, which lets a later start run.
slurp_state state = {nullptr, 0, nullptr, 0};

// The file-name part a slurped entry is known by.
void slurp_key(const char* path, char* key) {
  char name[260];
  file_name_part(path, name, sizeof name);
  copy_string(key, SLURP_NAME_LENGTH + 1, name);
}

char* pool_copy(q_allocator* pool, const char* text) {
  size_t length = strlen(text) + 1;
  char* copy = static_cast<char*>(pool->private_alloc(length, 1, __FILE__, __LINE__));
  if (copy) memcpy(copy, text, length);
  return copy;
}

void index_entries(const q_packfile& packfile) {
  for (uint32_t i = 0; i < packfile.num_files; ++i) {
    const q_packfile_entry& entry = packfile.dir[i];
    if (!entry.name) continue;
    char key[SLURP_NAME_LENGTH + 1];
    slurp_key(entry.name, key);
    // Of entries sharing a key, the first in the directory wins.
    if (state.table->find(key) != slurp_table::NONE) continue;
    // The key buffer lasts one turn of the loop, so the table is given a copy that lives in the
    // pool until stop.
    char* name = pool_copy(state.pool, key);
    if (!name) continue;
    packfile_slurp_data data = {packfile.data + entry.offset, entry.size};
    state.table->insert_value(name, &data);  // beyond the table's room: not kept
  }
}

void load_old_packfile(const char* packfile_name, const cf_find_info& found) {
  size_t capacity = state.pool->private_get_total();
  if (found.size > capacity) {
    debug_print("packfile %s is too large to slurp!\n", packfile_name);
    return;
  }
  // These cases leave without a message: 102400 bytes is skipped, 102401 goes on. The table stays
  // active but empty, so every lookup returns null.
  if (found.size <= SLURP_MIN_PACKFILE || found.size == capacity) return;
  q_packfile* packfile = nullptr;
  if (!packfile_read_whole(packfile_name, state.pool, &packfile, false) || !packfile || !packfile->data) {
    debug_print("failed to slurp packfile %s\n", packfile_name);
    return;
  }
  index_entries(*packfile);
  packfile_unmount_all();  // the image stays in the pool
}

}  // namespace

void packfile_slurp_start(const char* packfile_name, q_allocator* pool) {
  if (state.pool || !pool) return;
  state.pool = pool;
  // The mark precedes the first allocation, so one restore takes back table, names and image
  // together.
  state.mark = pool->private_mark();
  void* memory = pool->private_alloc(sizeof(slurp_table), alignof(slurp_table), __FILE__, __LINE__);
  state.table = memory ? new (memory) slurp_table() : nullptr;
  cf_find_info found;
  bool exists;
  {
    // The scope covers only this lookup; the load below runs after it has closed.
    cf_source_scope loose_files(CF_SOURCE_STANDARD, DEVICE_DISK, true);
    exists = cf_find_file(&found, packfile_name, DEVICE_ANY);
  }
  if (!exists || !state.table) {
    debug_print("unable to find packfile %s\n", packfile_name);
    packfile_slurp_stop();
    return;
  }
  state.packfile_time = found.time;
  load_old_packfile(packfile_name, found);
}

bool packfile_slurp_active() { return state.table != nullptr; }

// Fresh: still found, not written after the old packfile (a file inside a packfile counts
// with that packfile's own time), and of the slurped size.
const packfile_slurp_data* packfile_slurp_fresh(const char* path) {
  if (!state.table) return nullptr;
  char key[SLURP_NAME_LENGTH + 1];
  slurp_key(path, key);
  const packfile_slurp_data* data = state.table->find_value(key);
  if (!data) return nullptr;
  cf_find_info found;
  bool fresh = cf_find_file(&found, path, DEVICE_ANY);
  if (fresh) {
    uint64_t time = found.time;
    if (found.entry && found.entry->parent) {
      cf_find_info parent;
      time = cf_find_file_io_standard(&parent, found.entry->parent->full_name, DEVICE_DISK) ? parent.time : 0;
    }
    fresh = time <= state.packfile_time && found.size == data->size;
  }
  if (fresh) return data;
  // Later queries for this name end at the table, without another file lookup.
  state.table->remove(key);
  return nullptr;
}

void packfile_slurp_stop() {
  if (!state.pool) return;
  // The table was built by placement new, so its destructor is called by hand, before its memory
  // returns to the pool.
  if (state.table) state.table->~slurp_table();
  state.pool->private_restore_to_mark(state.mark, __FILE__, __LINE__);
  state = slurp_state{nullptr, 0, nullptr, 0};
}
