// The virtual directory: banks of records loaded from qdir files, chained by name into one
// shared hash table, and the lookups the file layer makes through them.
#include "qlib/cfile/qdir.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/qdir_format.h"
#include "qlib/memory/system_memmgr.h"
#include "qlib/os/cs_wrapper.h"
#include "qlib/util/qlib_system.h"
#include "qlib/util/string_pool.h"

namespace {

// Indexes the pool, string and size arrays of a bank as well as POOL_NAMES, so a new kind needs a
// pool name here, a pool size in qdir_init and a read in load_bank, placed where the file stores
// that block.
enum string_block { DIRECTORIES = 0, NAMES = 1, EXTENSIONS = 2, STRING_BLOCKS = 3 };

const char* const POOL_NAMES[STRING_BLOCKS] = {"Qdir directory pool", "Qdir filename pool",
                                               "Qdir extension pool"};

// Global record offsets are 32-bit and span every bank's record block.
const uint32_t MAX_BLOCK_SIZE = 0x7FFFFFFFu / QDIR_MAX_BANKS;
// Caps the chain heads at 16777216 entries of 4 bytes, 64 MiB, and keeps the doubling in qdir_init
// far from overflowing 32 bits.
const uint32_t MAX_BUCKETS = 1u << 24;

// Plain data only, so that the table is ready before any static initialiser runs.
struct qdir_bank {
  // The normalised path the bank was last restored from, which choose_bank compares to reuse the
  // bank; empty while no restore has picked it.
  char path[QDIR_PATH_SIZE];
  char root[QDIR_ROOT_SIZE];
  uint8_t* record_block;
  uint32_t record_bytes;
  uint32_t record_count;
  uint32_t usable_count;  // records before the first one without a name
  uint8_t* pool_blocks[STRING_BLOCKS];
  string_pool* pools[STRING_BLOCKS];
  // The string_pool objects are built inside the bank itself and pools[] points at them, so a bank
  // must not be copied or moved while its pools exist.
  alignas(string_pool) unsigned char pool_storage[STRING_BLOCKS][sizeof(string_pool)];
  // Start of each loaded block inside its pool. The string fields of a record are byte offsets
  // from here, and string_bytes bounds them.
  const char* strings[STRING_BLOCKS];
  uint32_t string_bytes[STRING_BLOCKS];
};

// load_bank writes decoded record i over raw record i. A larger struct would overwrite raw record
// i + 1 before it had been decoded.
static_assert(sizeof(qdir_record) == QDIR_RECORD_SIZE, "records are decoded in place");

// The banks, the name hash chains over all of them and the sizes every bank is laid out with.
struct qdir_state {
  qdir_bank banks[QDIR_MAX_BANKS];
  int bank_count = 0;
  bool initialised = false;
  // One global record offset per bucket, or QDIR_NONE for an empty chain; the chain goes on
  // through the next field of the records. Null until the first load.
  int32_t* heads = nullptr;
  // Must be a power of two, because qdir_name_hash masks with buckets - 1. It must also stay fixed
  // while heads exists, since it gives that array's length.
  uint32_t buckets = QDIR_DEFAULT_BUCKETS;
  // Both the size of each record block and the stride between banks in global offsets; changing it
  // while records are linked would make every offset of bank 1 and above resolve wrongly.
  uint32_t block_size = 0;
  uint32_t pool_sizes[STRING_BLOCKS] = {};
  std::atomic<cs_wrapper*> lock{nullptr};
};
qdir_state state;

// The lock is created on first use and is not released by qdir_shutdown, which still holds it when
// it returns.
cs_wrapper* qdir_lock() { return cs_wrapper_create_once(state.lock); }

// The cast yields meaningful records only after load_bank has decoded the block; before that the
// block holds raw file bytes.
qdir_record* records_of(qdir_bank& bank) { return reinterpret_cast<qdir_record*>(bank.record_block); }

// Record 2 of bank 1 gets block_size + 2 * QDIR_RECORD_SIZE; resolve divides by block_size to get
// bank 1 back and finds record 2 in the remainder. MAX_BLOCK_SIZE keeps the result from turning
// negative.
int32_t global_offset(int bank_index, uint32_t record_index) {
  return static_cast<int32_t>(static_cast<uint32_t>(bank_index) * state.block_size + record_index * QDIR_RECORD_SIZE);
}

// The record behind a global offset, or null when the offset names none.
qdir_record* resolve(int32_t offset, int* bank_index) {
  // QDIR_NONE and other negative offsets stop here, and the zero test protects the divisions below
  // when the settings give no record block.
  if (offset < 0 || state.block_size == 0) return nullptr;
  const uint32_t at = static_cast<uint32_t>(offset);
  const uint32_t index = at / state.block_size;
  const uint32_t local = at % state.block_size;
  if (index >= static_cast<uint32_t>(QDIR_MAX_BANKS)) return nullptr;
  qdir_bank& bank = state.banks[index];
  // Testing against usable_count rather than the block size makes offsets into an emptied bank
  // resolve to null.
  if (local % QDIR_RECORD_SIZE != 0 || local / QDIR_RECORD_SIZE >= bank.usable_count) return nullptr;
  if (bank_index) *bank_index = static_cast<int>(index);
  return &records_of(bank)[local / QDIR_RECORD_SIZE];
}

// Changes ASCII capitals only, whatever the locale, so hashes made at load time and at lookup time
// agree.
void lower_in_place(char* text) {
  for (; *text; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

// name, then '.' and the extension when it has one, cut to 64 characters; false without a name.
bool full_name(const qdir_bank& bank, const qdir_record& record, char* out, size_t out_size) {
  // out_size must be at least 1: the limit below is computed from out_size - 1, and the terminator
  // is written in any case.
  if (record.name == QDIR_NONE) return false;
  const char* name = bank.strings[NAMES] + record.name;
  const char* extension = record.extension == QDIR_NONE ? "" : bank.strings[EXTENSIONS] + record.extension;
  char joined[2 * QDIR_PATH_SIZE];
  snprintf(joined, sizeof joined, "%.*s%s%.*s", static_cast<int>(QDIR_FULL_NAME_MAX), name,
           extension[0] ? "." : "", static_cast<int>(QDIR_FULL_NAME_MAX), extension);
  const size_t limit = out_size - 1 < QDIR_FULL_NAME_MAX ? out_size - 1 : QDIR_FULL_NAME_MAX;
  const size_t length = strlen(joined) < limit ? strlen(joined) : limit;
  memcpy(out, joined, length);
  out[length] = 0;
  return true;
}

// Names hash in lower case so that a name written in capitals is found as well.
uint32_t chain_of(const char* name) {
  char lowered[2 * QDIR_PATH_SIZE];
  copy_string(lowered, sizeof lowered, name);
  lower_in_place(lowered);
  return qdir_name_hash(lowered, state.buckets);
}

// Has to run while usable_count of the bank is still set, because resolve needs it to follow the
// links that lead through the bank's own records.
void unlink_bank(int bank_index) {
  if (state.heads == nullptr || state.banks[bank_index].usable_count == 0) return;
  for (uint32_t h = 0; h < state.buckets; ++h) {
    int32_t* link = &state.heads[h];
    while (*link != QDIR_NONE) {
      int owner = -1;
      qdir_record* record = resolve(*link, &owner);
      // An offset that names no record has no next field to follow, so the chain is cut at this
      // point.
      if (record == nullptr) {
        *link = QDIR_NONE;
        break;
      }
      // After a removal link stays where it is and now holds the following offset, so several
      // records of the bank in a row are all taken out.
      if (owner == bank_index) {
        *link = record->next;
      } else {
        link = &record->next;
      }
    }
  }
}

// Drops what the bank holds; its blocks stay for the next load.
void empty_bank(int bank_index) {
  // Unlinking comes first: once the counts are zero, the bank's offsets no longer resolve and the
  // chains would be cut at them, losing records of other banks.
  unlink_bank(bank_index);
  qdir_bank& bank = state.banks[bank_index];
  bank.record_bytes = 0;
  bank.record_count = 0;
  bank.usable_count = 0;
  for (int i = 0; i < STRING_BLOCKS; ++i) {
    if (bank.pools[i]) bank.pools[i]->private_clear(QLIB_SRC);
    bank.strings[i] = nullptr;
    bank.string_bytes[i] = 0;
  }
}

// A bank's blocks are kept until the process ends (the virtual directory is never taken
// down while the tool runs); qdir_shutdown gives them back for tests.
bool set_up_blocks(qdir_bank& bank) {
  // Each block is made only when absent, so a call after a partial failure goes on with what is
  // still missing, and a reload allocates nothing.
  if (bank.record_block == nullptr && state.block_size > 0) {
    bank.record_block = static_cast<uint8_t*>(default_allocator()->private_alloc(state.block_size, 16, QLIB_SRC));
  }
  if (bank.record_block == nullptr) return false;
  for (int i = 0; i < STRING_BLOCKS; ++i) {
    // A pool size of zero is not a failure: the pool stays null, and sizes_acceptable then admits
    // only files whose block of that kind is empty.
    if (bank.pools[i] != nullptr || state.pool_sizes[i] == 0) continue;
    bank.pool_blocks[i] = static_cast<uint8_t*>(default_allocator()->private_alloc(state.pool_sizes[i], 16, QLIB_SRC));
    if (bank.pool_blocks[i] == nullptr) return false;
    bank.pools[i] = new (bank.pool_storage[i]) string_pool(bank.pool_blocks[i], state.pool_sizes[i], POOL_NAMES[i]);
  }
  return true;
}

void free_blocks(qdir_bank& bank) {
  for (int i = 0; i < STRING_BLOCKS; ++i) {
    // The pools were made by placement new, so their destructor is called by hand, and before the
    // memory they manage is freed.
    if (bank.pools[i]) bank.pools[i]->~string_pool();
    bank.pools[i] = nullptr;
    if (bank.pool_blocks[i]) default_allocator()->private_free(bank.pool_blocks[i], QLIB_SRC);
    bank.pool_blocks[i] = nullptr;
  }
  if (bank.record_block) default_allocator()->private_free(bank.record_block, QLIB_SRC);
  bank.record_block = nullptr;
}

// Removes "..\" steps together with the directory before each.
void normalise_path(char* path) {
  size_t search_from = 0;
  while (true) {
    char* step = nullptr;
    // Testing three characters in turn keeps the scan inside the string; a final ".." without a
    // separator after it is therefore left alone.
    for (char* at = path + search_from; at[0] && at[1] && at[2]; ++at) {
      if (at[0] == '.' && at[1] == '.' && (at[2] == '\\' || at[2] == '/') &&
          (at == path || at[-1] == '\\' || at[-1] == '/')) {
        step = at;
        break;
      }
    }
    if (step == nullptr) return;
    // The directory before the step: from after the separator before it, or the start.
    char* directory = step == path ? nullptr : step - 1;
    if (directory != nullptr) {
      while (directory > path && directory[-1] != '\\' && directory[-1] != '/') --directory;
    }
    // A step stays when nothing can be cancelled: at the start of the path, after an empty
    // directory name, or after another "..". So "..\..\x" is unchanged.
    const bool removable = directory != nullptr && directory < step - 1 &&
                           !(directory[0] == '.' && directory[1] == '.' && directory + 2 == step - 1);
    if (!removable) {
      // Goes past the kept step; searching from the same place again would find it forever.
      search_from = static_cast<size_t>(step - path) + 3;
      continue;
    }
    // In "a\b\..\..\c" the first pass moves "..\c" over "b", giving "a\..\c", and the second
    // leaves "c". The search restarts from the beginning because the next step may now lie before
    // the old position. The terminator moves along with the text.
    memmove(directory, step + 3, strlen(step + 3) + 1);
    search_from = 0;
  }
}

// A string field names nothing, or a NUL-terminated string inside its block.
bool string_field_valid(const qdir_bank& bank, int block, int32_t field) {
  if (field == QDIR_NONE) return true;
  // Negative values other than QDIR_NONE are refused before the cast to unsigned.
  if (field < 0 || static_cast<uint32_t>(field) >= bank.string_bytes[block]) return false;
  const uint32_t left = bank.string_bytes[block] - static_cast<uint32_t>(field);
  // With a terminator guaranteed inside the block, the later string calls on names, directories
  // and extensions cannot run past it.
  return memchr(bank.strings[block] + field, 0, left) != nullptr;
}

// Closes the file on every way out of qdir_restore. It is declared there after the lock scope, so
// the close happens while the lock is still held.
class open_file {
 public:
  explicit open_file(cfile* file) : file_(file) {}
  ~open_file() { cf_close(file_); }
  open_file(const open_file&) = delete;
  open_file& operator=(const open_file&) = delete;
  cfile* get() const { return file_; }

 private:
  cfile* file_;
};

bool read_exactly(void* buffer, uint32_t bytes, cfile* file) {
  // Nothing is read for an empty block, so a qdir file without records still loads.
  if (bytes == 0) return true;
  return cf_read(buffer, bytes, file) == bytes && cf_error(file) == CF_ERROR_NONE;
}

// The header, with the bytes beyond 32 of a long header skipped; false for a refused header.
bool read_header(cfile* file, qdir_file_header* header, uint64_t* header_bytes) {
  uint8_t bytes[QDIR_HEADER_SIZE];
  if (!read_exactly(bytes, QDIR_HEADER_SIZE, file)) return false;
  if (!qdir_header_decode(bytes, sizeof(bytes), swap_bytes, header)) return false;
  *header_bytes = QDIR_HEADER_SIZE;
  if (header->version < QDIR_FIRST_VERSION) return false;
  // Older versions have only the fixed header, so the length and option fields are not looked at
  // for them.
  if (header->version < QDIR_LONG_HEADER_VERSION) return true;
  if (header->header_length < QDIR_HEADER_SIZE || header->header_option > QDIR_MAX_HEADER_OPTION) return false;
  if (header->header_length > cf_size(file)) return false;
  *header_bytes = header->header_length;
  // Cannot wrap below zero, as shorter lengths were refused above. A header of 300 bytes leaves
  // 268 to skip, read as 255 and then 13.
  uint32_t extra = header->header_length - QDIR_HEADER_SIZE;
  uint8_t piece[255];
  while (extra > 0) {
    const uint32_t bytes_now = extra < sizeof piece ? extra : static_cast<uint32_t>(sizeof piece);
    if (!read_exactly(piece, bytes_now, file)) return false;
    extra -= bytes_now;
  }
  return true;
}

// The block becomes visible through strings and string_bytes only after it has been read in full;
// until then string_field_valid refuses every offset into it.
bool read_string_block(qdir_bank& bank, int block, uint32_t bytes, cfile* file) {
  bank.strings[block] = nullptr;
  bank.string_bytes[block] = 0;
  if (bytes == 0) return true;
  if (bank.pools[block] == nullptr) return false;
  char* memory = static_cast<char*>(bank.pools[block]->private_alloc(bytes, 1, QLIB_SRC));
  if (memory == nullptr || !read_exactly(memory, bytes, file)) return false;
  bank.strings[block] = memory;
  bank.string_bytes[block] = bytes;
  return true;
}

// The sizes the header gives must be present in the file and fit the bank's blocks.
bool sizes_acceptable(const qdir_file_header& header, uint64_t header_bytes, uint32_t file_size) {
  // header_bytes is 64 bits wide and comes first, so the whole sum is made in 64 bits and huge
  // sizes cannot wrap round to a small total.
  const uint64_t total = header_bytes + header.directory_bytes + header.name_bytes +
                         header.extension_bytes + header.record_bytes;
  if (total > file_size) return false;
  // Bounding the records by block_size protects the read into record_block and keeps the bank's
  // global offsets from running into the next bank's range.
  if (header.record_bytes % QDIR_RECORD_SIZE != 0 || header.record_bytes > state.block_size) return false;
  return header.directory_bytes <= state.pool_sizes[DIRECTORIES] && header.name_bytes <= state.pool_sizes[NAMES] &&
         header.extension_bytes <= state.pool_sizes[EXTENSIONS];
}

// The chain heads, made when the first records arrive: a run without a qdir file (the
// tool's) never fills them. false when memory is short.
bool set_up_heads() {
  if (state.heads != nullptr) return true;
  state.heads = static_cast<int32_t*>(default_allocator()->private_alloc(sizeof(int32_t) * state.buckets, 4, QLIB_SRC));
  if (state.heads == nullptr) return false;
  for (uint32_t i = 0; i < state.buckets; ++i) state.heads[i] = QDIR_NONE;
  return true;
}

// Reads the blocks and the records of an open qdir file into the bank and links the records.
bool load_bank(int bank_index, cfile* file) {
  qdir_file_header header;
  uint64_t header_bytes = 0;
  if (!read_header(file, &header, &header_bytes)) return false;
  if (!sizes_acceptable(header, header_bytes, cf_size(file))) return false;
  qdir_bank& bank = state.banks[bank_index];
  if (!set_up_heads() || !set_up_blocks(bank)) return false;
  // The reads follow the order of the data in the file: directories, names, extensions, then
  // records. Nothing seeks, so the order cannot change.
  if (!read_string_block(bank, DIRECTORIES, header.directory_bytes, file)) return false;
  if (!read_string_block(bank, NAMES, header.name_bytes, file)) return false;
  if (!read_string_block(bank, EXTENSIONS, header.extension_bytes, file)) return false;
  if (!read_exactly(bank.record_block, header.record_bytes, file)) return false;

  const uint32_t count = header.record_bytes / QDIR_RECORD_SIZE;
  qdir_record* records = records_of(bank);
  uint32_t usable = count;
  for (uint32_t i = 0; i < count; ++i) {
    // Decoded into a local first, because the source bytes and records[i] are the same memory.
    qdir_record record;
    qdir_record_decode(bank.record_block + i * QDIR_RECORD_SIZE, QDIR_RECORD_SIZE, swap_bytes, &record);
    if (!string_field_valid(bank, DIRECTORIES, record.directory) || !string_field_valid(bank, NAMES, record.name) ||
        !string_field_valid(bank, EXTENSIONS, record.extension)) {
      return false;
    }
    records[i] = record;
    // Whatever the file holds in next is dropped; the link is made afresh below for this table.
    records[i].next = QDIR_NONE;
    // Only the first record without a name sets the limit. With 5 records and none for index 3,
    // usable is 3, and record 4 is neither linked nor listed although it has a name.
    if (record.name == QDIR_NONE && usable == count) usable = i;
  }
  bank.record_bytes = header.record_bytes;
  bank.record_count = count;
  bank.usable_count = usable;
  for (uint32_t i = 0; i < usable; ++i) {
    char name[QDIR_FULL_NAME_MAX + 1];
    full_name(bank, records[i], name, sizeof name);
    const uint32_t chain = chain_of(name);
    // New records go in at the head of their chain, so for equal names the one loaded last is
    // found first, both within a bank and across banks.
    records[i].next = state.heads[chain];
    state.heads[chain] = global_offset(bank_index, i);
  }
  return true;
}

// The bank a path loads into: the bank of the same path, an empty bank 0, or a new one; -1
// when ten are in use.
int choose_bank(const char* path) {
  for (int i = 0; i < state.bank_count; ++i) {
    // The comparison ignores case, so a path restored again in other capitals replaces its own
    // bank instead of taking a new one.
    if (compare_no_case(state.banks[i].path, path) == 0) return i;
  }
  // qdir_init counts bank 0 from the start with an empty path, so the first restore lands there.
  if (state.bank_count > 0 && state.banks[0].path[0] == '\0') return 0;
  if (state.bank_count >= QDIR_MAX_BANKS) return -1;
  // This bank is not counted yet; qdir_restore raises bank_count only when the load succeeds.
  return state.bank_count;
}

// The record of a name by its lower-cased file-name part, or null; under the qdir lock.
qdir_record* find_record(const char* name, int* bank_index, char* found_name, size_t found_size) {
  if (!state.initialised || name == nullptr || state.heads == nullptr) return nullptr;
  char key[QDIR_PATH_SIZE];
  // Directories in the name are ignored: "maps\a.ext" and "a.ext" look up the same record.
  file_name_part(name, key, sizeof key);
  lower_in_place(key);
  int32_t offset = state.heads[qdir_name_hash(key, state.buckets)];
  // No chain can hold more links than there are usable records, so this count ends the walk even
  // if a chain were to loop.
  uint32_t steps = qdir_record_count();
  while (offset != QDIR_NONE && steps-- > 0) {
    int owner = -1;
    qdir_record* record = resolve(offset, &owner);
    if (record == nullptr) return nullptr;
    if (full_name(state.banks[owner], *record, found_name, found_size) && compare_no_case(found_name, key) == 0) {
      *bank_index = owner;
      return record;
    }
    offset = record->next;
  }
  return nullptr;
}

// Outlives qdir_shutdown: it is the caller's choice for the whole run.
bool report_missing = true;

}  // namespace

void qdir_set_report_missing(bool report) { report_missing = report; }

// bucket_count must be a power of two for the mask to work. With 1024 buckets "a" gives 97 * 127 =
// 12319, masked to 31, and "ab" gives (31 + 98) * 127 = 16383, masked to 1023.
uint32_t qdir_name_hash(const char* name, uint32_t bucket_count) {
  uint32_t h = 0;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
    h = ((h + *c) * 127u) & (bucket_count - 1);
  }
  return h;
}

bool qdir_init(const qdir_settings* settings) {
  cs_scope hold(qdir_lock());
  if (state.initialised) return true;
  uint32_t wanted = settings ? settings->bucket_count : QDIR_DEFAULT_BUCKETS;
  if (wanted == 0) wanted = 1;
  if (wanted > MAX_BUCKETS) wanted = MAX_BUCKETS;
  // Rounds down to a power of two: a wanted count of 1000 gives 512 buckets.
  state.buckets = 1;
  while (state.buckets * 2 <= wanted) state.buckets *= 2;

  const qlib_system_settings* system = qlib_system_get_settings();
  state.block_size = system->qdir_block_size < MAX_BLOCK_SIZE ? system->qdir_block_size : MAX_BLOCK_SIZE;
  state.pool_sizes[DIRECTORIES] = system->qdir_directory_pool_size;
  state.pool_sizes[NAMES] = system->qdir_filename_pool_size;
  state.pool_sizes[EXTENSIONS] = system->qdir_extension_pool_size;

  // Clearing the banks is possible only because no pool exists here: the state is either fresh or
  // was emptied by qdir_shutdown.
  memset(state.banks, 0, sizeof state.banks);
  // The result may be ignored, since load_bank calls set_up_blocks again and refuses the load if a
  // block is still missing.
  set_up_blocks(state.banks[0]);
  state.bank_count = 1;
  state.initialised = true;
  return true;
}

void qdir_shutdown() {
  cs_scope hold(qdir_lock());
  if (!state.initialised) return;
  // Goes over all banks, not just the counted ones, because a failed first load leaves blocks in a
  // bank beyond bank_count.
  for (qdir_bank& bank : state.banks) free_blocks(bank);
  memset(state.banks, 0, sizeof state.banks);
  if (state.heads != nullptr) default_allocator()->private_free(state.heads, QLIB_SRC);
  state.heads = nullptr;
  state.bank_count = 0;
  state.initialised = false;
}

bool qdir_is_initialised() { return state.initialised; }

bool qdir_restore(const char* path, target_platform platform, bool replace, const char* root) {
  (void)replace;
  if (path == nullptr || platform_name(platform) == nullptr) return false;
  cs_scope hold(qdir_lock());
  if (!state.initialised) return false;
  platform_scope byte_order(platform);

  // A path or root that does not fit would name another file; it is refused, not cut.
  char wanted_path[QDIR_PATH_SIZE];
  char wanted_root[QDIR_ROOT_SIZE];
  if (copy_string(wanted_path, sizeof wanted_path, path) >= sizeof wanted_path) return false;
  if (copy_string(wanted_root, sizeof wanted_root, root ? root : "") >= sizeof wanted_root) return false;
  // Done before choose_bank, so that "a\..\qdir_x" and "qdir_x" share one bank.
  normalise_path(wanted_path);
  normalise_path(wanted_root);

  const int bank_index = choose_bank(wanted_path);
  if (bank_index < 0) return false;
  // The old records go before the file is opened, so a restore that fails from here on leaves this
  // path with no records rather than the previous ones.
  empty_bank(bank_index);
  qdir_bank& bank = state.banks[bank_index];
  copy_string(bank.path, sizeof bank.path, wanted_path);
  copy_string(bank.root, sizeof bank.root, wanted_root);

  const bool was_locked = cf_sync_lock();
  cf_set_sync_lock(false);
  open_file file(cf_open(wanted_path, "rb", platform, 0, DEVICE_ANY));
  // Put back before the result is examined, so that the early return below cannot leave the
  // setting changed.
  cf_set_sync_lock(was_locked);
  if (file.get() == nullptr) {
    if (report_missing) debug_print("qdir_restore: Qdir file '%s' not found!.\n", wanted_path);
    return false;
  }
  if (!load_bank(bank_index, file.get())) {
    empty_bank(bank_index);
    return false;
  }
  // True only for a new bank. A failed load never gets here, so the next new path tries the same
  // index again.
  if (bank_index == state.bank_count) ++state.bank_count;
  return true;
}

bool qdir_platform_restore(target_platform platform, bool replace, const char* root) {
  const char* name = platform_name(platform);
  if (name == nullptr) return false;
  char path[QDIR_PATH_SIZE];
  // The file has no extension and no directory; qdir_restore does the locking and the remaining
  // checks.
  snprintf(path, sizeof path, "qdir_%s", name);
  return qdir_restore(path, platform, replace, root);
}

// Size and time are set as soon as the record is found, so they are filled in even when the path
// does not fit and the result is false. With a null out_path only they are wanted.
bool qdir_find(char* out_path, size_t capacity, const char* name, uint32_t* out_size, bool no_root,
               uint64_t* out_time) {
  cs_scope hold(qdir_lock());
  int bank_index = -1;
  char found[QDIR_FULL_NAME_MAX + 1];
  const qdir_record* record = find_record(name, &bank_index, found, sizeof found);
  if (record == nullptr) return false;
  if (out_size) *out_size = record->size;
  // The cast precedes the shift so that it is done in 64 bits. A stored 1 becomes 33554432, which
  // is also the finest difference between two of these times.
  if (out_time) *out_time = static_cast<uint64_t>(record->time) << 25;
  if (out_path == nullptr) return true;
  const qdir_bank& bank = state.banks[bank_index];
  const char* root = no_root ? "" : bank.root;
  const char* directory = record->directory == QDIR_NONE ? "" : bank.strings[DIRECTORIES] + record->directory;
  int length;
  if (directory[0] != '\0') {
    // The root is joined without a separator and must bring its own: "base\", "maps" and "a.ext"
    // give "base\maps\a.ext".
    length = snprintf(out_path, capacity, "%s%s\\%s", root, directory, found);
  } else {
    length = snprintf(out_path, capacity, "%s%s", root, found);
  }
  return length >= 0 && static_cast<size_t>(length) < capacity;
}

bool qdir_set_size(const char* name, uint32_t size) {
  cs_scope hold(qdir_lock());
  int bank_index = -1;
  char found[QDIR_FULL_NAME_MAX + 1];
  qdir_record* record = find_record(name, &bank_index, found, sizeof found);
  if (record == nullptr) return false;
  // Changes the loaded record only; restoring the bank again brings back the size in the qdir
  // file.
  record->size = size;
  return true;
}

// The iterator starts at 0 and numbers the usable records of all banks in a row. With 3 in bank 0
// and 5 in bank 1, 4 means record 1 of bank 1. A restore between calls can shift these numbers.
bool qdir_next_match(int32_t* iterator, const char* extension, char* out_name, size_t capacity) {
  if (iterator == nullptr || *iterator < 0 || extension == nullptr || out_name == nullptr || capacity == 0) {
    return false;
  }
  cs_scope hold(qdir_lock());
  // Stored extensions carry no dot, so ".ext" and "ext" ask for the same; an empty extension
  // matches the records that have none.
  if (extension[0] == '.') ++extension;
  uint32_t first = static_cast<uint32_t>(*iterator);
  uint32_t before = 0;  // records of the state.banks already passed
  for (int b = 0; b < state.bank_count; ++b) {
    const qdir_bank& bank = state.banks[b];
    for (uint32_t i = first > before ? first - before : 0; i < bank.usable_count; ++i) {
      const qdir_record& record = records_of(const_cast<qdir_bank&>(bank))[i];
      const char* own = record.extension == QDIR_NONE ? "" : bank.strings[EXTENSIONS] + record.extension;
      if (compare_no_case(own, extension) != 0) continue;
      char name[QDIR_FULL_NAME_MAX + 1];
      full_name(bank, record, name, sizeof name);
      // The iterator stays on this record, so the caller can repeat the call with more room; at
      // the real end it is -1 instead.
      if (strlen(name) >= capacity) {
        *iterator = static_cast<int32_t>(before + i);
        return false;
      }
      copy_string(out_name, capacity, name);
      *iterator = static_cast<int32_t>(before + i + 1);
      return true;
    }
    before += bank.usable_count;
  }
  *iterator = -1;
  return false;
}

int qdir_bank_count() { return state.bank_count; }

// Counts usable records only, and takes no lock itself; find_record calls it with the lock already
// held.
uint32_t qdir_record_count() {
  uint32_t total = 0;
  for (int b = 0; b < state.bank_count; ++b) total += state.banks[b].usable_count;
  return total;
}

// The lookup's finder of the virtual directory's names.
bool cf_find_file_io_qdir(cf_find_info* info, const char* name, int32_t device) {
  if (name == nullptr) return false;
  uint32_t size = 0;
  uint64_t time = 0;
  // full_path may already hold a cut path when this fails, so info is meaningful only after true.
  // Size and time come from the record, without asking the disk.
  if (!qdir_find(info->full_path, sizeof(info->full_path), name, &size, false, &time)) return false;
  info->found_in = CF_SOURCE_QDIR;
  info->device = device;
  info->time = time;
  info->size = size;
  info->entry = nullptr;
  return true;
}

// 0 means either that the file is not on disk or that it is empty. A name the directory does not
// know still returns the size on disk, as the result of qdir_set_size is not used.
uint32_t cf_refresh_file_size_qdir(const char* name, const char* full_path) {
  cf_find_info fresh;
  if (!cf_find_file_io_standard(&fresh, full_path, DEVICE_DISK)) return 0;
  qdir_set_size(name, fresh.size);
  return fresh.size;
}
