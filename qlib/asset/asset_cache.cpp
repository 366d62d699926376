#include "qlib/asset/asset_cache.h"

#include <cstring>
#include <new>

#include "qlib/asset/q_file_header.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/util/hash_table.h"

namespace {

const char* const MODULE = "util\\asset_cache";

// The dependency count is a 16-bit field; a longer name list is cut there.
const uint32_t MAX_DEPENDENCIES = 0xFFFF;

// Interned names are packed into blocks of this size (a longer name gets a block of its own).
const size_t NAME_BLOCK_SIZE = 65536;

typedef str_data_hash_table_cached<asset_cache_data*, ASSET_CACHE_MAX_ENTRIES, uint32_t> entry_table_type;
typedef str_hash_table_cached<ASSET_CACHE_MAX_ENTRIES, uint32_t> name_table_type;

struct name_block {
  name_block* next;
  size_t size;
  size_t used;
  char* text() { return reinterpret_cast<char*>(this + 1); }
};

struct cache_state {
  bool started;
  entry_table_type* entries;
  name_table_type* names;
  q_allocator* allocator;
  target_platform platform;
  int option;
  char file_name[ASSET_CACHE_FILE_NAME_SIZE];
  asset_cache_data* made;  // every entry of the run, dropped or not
  name_block* blocks;      // newest first; the first is the one being filled
};

cache_state state;

// Room for length characters and a zero at the end of the current block.
char* reserve_name(size_t length) {
  name_block* block = state.blocks;
  if (block == nullptr || block->size - block->used < length + 1) {
    size_t size = length + 1 > NAME_BLOCK_SIZE ? length + 1 : NAME_BLOCK_SIZE;
    void* memory = ::operator new(sizeof(name_block) + size, std::nothrow);
    if (memory == nullptr) return nullptr;
    block = new (memory) name_block;
    block->next = state.blocks;
    block->size = size;
    block->used = 0;
    state.blocks = block;
  }
  char* at = block->text() + block->used;
  block->used += length + 1;
  return at;
}

// Gives back the reservation just made (the name was interned already).
void unreserve_name(size_t length) { state.blocks->used -= length + 1; }

void free_name_blocks() {
  while (state.blocks) {
    name_block* next = state.blocks->next;
    ::operator delete(state.blocks);
    state.blocks = next;
  }
}

// The one copy of the first length characters of text; null when out of memory. A full
// name table keeps the copy outside the table, so the name is still usable.
const char* intern(const char* text, size_t length) {
  char* copy = reserve_name(length);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  uint32_t found = state.names->find(copy);
  if (found != name_table_type::NONE) {
    unreserve_name(length);
    return state.names->key_at(found);
  }
  state.names->insert_key(copy);
  return copy;
}

// The last-write time of the file a search found: a packfile entry takes the time of
// the packfile that holds it.
uint64_t found_file_time(const cf_find_info& info) {
  if (info.found_in != CF_SOURCE_PACKFILE) return info.time;
  if (info.entry == nullptr || info.entry->parent == nullptr) return 0;
  cf_find_info packfile;
  if (!cf_find_file(&packfile, info.entry->parent->full_name, DEVICE_ANY)) return 0;
  return packfile.time;
}

uint32_t cache_time(uint64_t time) { return static_cast<uint32_t>(time >> ASSET_CACHE_TIME_SHIFT); }

// Whether an entry may answer for a file found (or not) by the search.
bool entry_still_good(const asset_cache_data* entry, bool found, uint64_t time) {
  if (!found) return false;
  if (entry->get_kind() != ASSET_CACHE_KIND_QFILE) return false;
  if (time == 0) return true;
  return cache_time(time) <= entry->get_file_time();
}

}  // namespace

// Fills entries from a loaded header; the only writer of the entries' fields.
struct asset_cache_access {
  static bool fill(asset_cache_qfile_data* entry, const q_file_header* header, uint32_t payload_bytes,
                   uint64_t time) {
    entry->file_time_ = cache_time(time);
    if (payload_bytes > 0) {
      entry->data_ = new (std::nothrow) uint8_t[payload_bytes];
      if (entry->data_ == nullptr) return false;
      memcpy(entry->data_, q_file_header_payload(header), payload_bytes);
      entry->data_size_ = payload_bytes;
    }
    return fill_dependencies(entry, header);
  }

  static bool fill_dependencies(asset_cache_qfile_data* entry, const q_file_header* header) {
    uint32_t limit = header->names_count < MAX_DEPENDENCIES ? header->names_count : MAX_DEPENDENCIES;
    uint32_t count = 0;
    for (const char* name = q_file_header_names(header); name && *name && count < limit;
         name = q_file_header_next_name(header, name)) {
      ++count;
    }
    if (count == 0) return true;
    entry->dependencies_ = new (std::nothrow) asset_cache_dependency[count];
    if (entry->dependencies_ == nullptr) return false;
    const char* name = q_file_header_names(header);
    for (uint32_t i = 0; i < count; ++i, name = q_file_header_next_name(header, name)) {
      const char* extension = find_extension(name);
      asset_cache_dependency& dependency = entry->dependencies_[i];
      dependency.base_name = intern(name, static_cast<size_t>(extension - name));
      dependency.extension = intern(extension, strlen(extension));
      if (dependency.base_name == nullptr || dependency.extension == nullptr) return false;
      entry->dependency_count_ = static_cast<uint16_t>(i + 1);
    }
    return true;
  }

  static void mark_used(asset_cache_data* entry) { entry->flags_ |= ASSET_CACHE_USED; }
  static void remember(asset_cache_data* entry) {
    entry->next_made_ = state.made;
    state.made = entry;
  }
  static asset_cache_data* next_made(asset_cache_data* entry) { return entry->next_made_; }
};

asset_cache_data::asset_cache_data(const char* name, uint8_t kind)
    : data_size_(0), file_time_(0), data_(nullptr), name_(name), kind_(kind), flags_(0), next_made_(nullptr) {}

asset_cache_data::~asset_cache_data() { delete[] data_; }

asset_cache_qfile_data::asset_cache_qfile_data(const char* name)
    : asset_cache_data(name, ASSET_CACHE_KIND_QFILE), dependencies_(nullptr), dependency_count_(0) {}

asset_cache_qfile_data::~asset_cache_qfile_data() { delete[] dependencies_; }

const char* asset_cache_qfile_data::get_dependency_extension(int i) const {
  if (i < 0 || i >= dependency_count_) return nullptr;
  return dependencies_[i].extension;
}

const char* asset_cache_qfile_data::get_dependency_base_name(int i) const {
  if (i < 0 || i >= dependency_count_) return nullptr;
  return dependencies_[i].base_name;
}

bool asset_cache_qfile_data::get_dependency_full_name(int i, char* buffer, size_t length) const {
  if (buffer == nullptr || length == 0) return false;
  buffer[0] = '\0';
  if (i < 0 || i >= dependency_count_) return false;
  size_t base = copy_string(buffer, length, dependencies_[i].base_name);
  if (base >= length) return false;
  size_t extension = copy_string(buffer + base, length - base, dependencies_[i].extension);
  return base + extension < length;
}

bool asset_cache_start(const char* cache_file_name, target_platform platform, q_allocator* allocator,
                       int option) {
  if (state.started || allocator == nullptr) return false;
  state.entries = hash_table_create_zeroed<entry_table_type>();
  state.names = hash_table_create_zeroed<name_table_type>();
  if (state.entries == nullptr || state.names == nullptr) {
    hash_table_destroy_zeroed(state.entries);
    hash_table_destroy_zeroed(state.names);
    state.entries = nullptr;
    state.names = nullptr;
    return false;
  }
  state.allocator = allocator;
  state.platform = platform;
  state.option = option;
  state.made = nullptr;
  state.blocks = nullptr;
  // Only remembered: the cache lives in memory for the run.
  copy_string(state.file_name, sizeof state.file_name, cache_file_name ? cache_file_name : "");
  state.started = true;
  return true;
}

void asset_cache_stop() {
  if (!state.started) return;
  for (asset_cache_data* entry = state.made; entry;) {
    asset_cache_data* next = asset_cache_access::next_made(entry);
    delete entry;
    entry = next;
  }
  state.made = nullptr;
  free_name_blocks();
  hash_table_destroy_zeroed(state.entries);
  hash_table_destroy_zeroed(state.names);
  state.entries = nullptr;
  state.names = nullptr;
  state.allocator = nullptr;
  state.file_name[0] = '\0';
  state.started = false;
}

bool asset_cache_initialized() { return state.started; }

const char* asset_cache_file_name() { return state.file_name; }
target_platform asset_cache_platform() { return state.platform; }
int asset_cache_option() { return state.option; }

int asset_cache_entry_count() { return state.started ? state.entries->count() : 0; }
int asset_cache_name_count() { return state.started ? state.names->count() : 0; }

namespace {

// Loads the file and builds its entry; null when it cannot be loaded. Whatever the load
// takes from the cache allocator goes back before the answer.
asset_cache_qfile_data* load_entry(const char* name, uint32_t extra_bytes, uint64_t time) {
  q_allocator* allocator = state.allocator;
  mempool_mark mark;
  mempool_mark_set(&mark, allocator, MODULE, __LINE__);
  uint32_t payload_bytes = 0;
  q_file_header* header =
      q_file_header_load(name, allocator, /*report=*/true, extra_bytes, /*small_first_read=*/false, &payload_bytes);
  asset_cache_qfile_data* entry = nullptr;
  if (header != nullptr) {
    const char* interned = intern(name, strlen(name));
    if (interned) entry = new (std::nothrow) asset_cache_qfile_data(interned);
    if (entry && !asset_cache_access::fill(entry, header, payload_bytes, time)) {
      delete entry;
      entry = nullptr;
    }
    // A manager keeps no marks: the loaded block is handed back by itself.
    if (!allocator->private_is_pool()) q_allocator_free_if_can(allocator, header, QLIB_SRC);
  }
  mempool_mark_release(&mark);
  return entry;
}

}  // namespace

asset_cache_qfile_data* asset_cache_get_file(const char* name, uint32_t wanted, bool whole_file) {
  if (!state.started || name == nullptr || name[0] == '\0') return nullptr;
  asset_cache_data** slot = state.entries->find_value(name);
  asset_cache_data* entry = slot ? *slot : nullptr;

  cf_find_info info;
  bool found = cf_find_file(&info, name, DEVICE_ANY);
  uint64_t time = found ? found_file_time(info) : 0;
  if (entry && !entry_still_good(entry, found, time)) {
    state.entries->remove(entry->get_name());
    entry = nullptr;
  }
  if (!found) return nullptr;

  if (entry == nullptr) {
    uint32_t extra_bytes = info.size;
    if (!whole_file && wanted < extra_bytes) extra_bytes = wanted;
    asset_cache_qfile_data* loaded = load_entry(name, extra_bytes, time);
    if (loaded == nullptr) return nullptr;
    asset_cache_access::remember(loaded);
    // A full table leaves the entry out; it is loaded again on the next request.
    asset_cache_data* value = loaded;
    state.entries->insert_value(loaded->get_name(), &value);
    entry = loaded;
  }
  asset_cache_access::mark_used(entry);
  return static_cast<asset_cache_qfile_data*>(entry);
}
