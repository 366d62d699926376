#include "qlib/cfile/packfile_write.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/base/string_hash.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_slurp_internal.h"
#include "qlib/cfile/packfile_write_state_internal.h"
#include "qlib/cfile/pc_cfile.h"
#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/log.h"

bool Packfile_build_quiet_log = false;

namespace {

// The one build of the process; the passes are handed it.
packfile_build Packfile_build;

}  // namespace

void packfile_build_set_quiet_log(bool quiet_log) { Packfile_build_quiet_log = quiet_log; }

namespace {

// The indexes start small and double as entries come, up to over three times the entry
// capacity: a build of a few files touches a few pages of them, not two mebibytes.
const uint32_t FIRST_INDEX_SLOTS = 1u << 10;
const uint32_t NAME_INDEX_SLOTS = 1u << 19;
const char END_MARKER[] = "#end";

// Entries of names equal without regard to case are refused unless asked for: no lookup
// reaches the later ones, and extraction writes them over each other.
bool shared_names_allowed = false;

// ---- The case-insensitive indexes ----

bool index_create(build_name_index* index) {
  index->slots = static_cast<uint32_t*>(calloc(FIRST_INDEX_SLOTS, sizeof(uint32_t)));
  index->mask = FIRST_INDEX_SLOTS - 1;
  index->used = 0;
  return index->slots != nullptr;
}

void index_destroy(build_name_index* index) {
  free(index->slots);
  index->slots = nullptr;
}

// Finds text among the strings that `lookup` gives for stored values; returns the slot
// holding it, or the empty slot where it belongs.
template <typename Lookup>
uint32_t* index_find(build_name_index* index, const char* text, Lookup lookup) {
  // The library's case-folding string hash; the slot count is a power of two.
  uint32_t slot = static_cast<uint32_t>(string_hash(text, static_cast<int>(index->mask + 1)));
  for (;;) {
    uint32_t* entry = &index->slots[slot];
    if (*entry == 0 || compare_no_case(lookup(*entry - 1), text) == 0) return entry;
    slot = (slot + 1) & index->mask;
  }
}

// Makes room for one more string, doubling the slots while more than half would be taken;
// false when memory is short.
template <typename Lookup>
bool index_make_room(build_name_index* index, Lookup lookup) {
  uint32_t slots = index->mask + 1;
  if ((index->used + 1) * 2 <= slots || slots >= NAME_INDEX_SLOTS) return true;
  build_name_index grown = {static_cast<uint32_t*>(calloc(slots * 2, sizeof(uint32_t))), slots * 2 - 1, index->used};
  if (!grown.slots) return false;
  for (uint32_t i = 0; i < slots; ++i) {
    if (index->slots[i]) *index_find(&grown, lookup(index->slots[i] - 1), lookup) = index->slots[i];
  }
  free(index->slots);
  *index = grown;
  return true;
}

const char* name_at(uint32_t offset) { return Packfile_build.names + offset; }
const char* path_at(uint32_t index) { return Packfile_build.paths[index]; }

// ---- Build lists ----

void free_lists() {
  packfile_build& b = Packfile_build;
  if (b.paths) {
    for (uint32_t i = 0; i < b.count; ++i) free(b.paths[i]);
  }
  if (b.data) {
    for (uint32_t i = 0; i < b.count; ++i) free(b.data[i]);
  }
  free(b.dir);
  free(b.paths);
  free(b.data);
  free(b.data_size);
  free(b.align);
  free(b.identity);
  free(b.names);
  index_destroy(&b.name_index);
  index_destroy(&b.path_index);
  b.dir = nullptr;
  b.paths = nullptr;
  b.data = nullptr;
  b.data_size = nullptr;
  b.align = nullptr;
  b.identity = nullptr;
  b.names = nullptr;
  b.count = 0;
  b.names_size = 0;
}

// calloc leaves untouched pages unbacked, so the large lists cost only what is used.
bool allocate_lists() {
  packfile_build& b = Packfile_build;
  b.dir = static_cast<q_packfile_entry*>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(q_packfile_entry)));
  b.paths = static_cast<char**>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(char*)));
  b.data = static_cast<uint8_t**>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(uint8_t*)));
  b.data_size = static_cast<uint32_t*>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(uint32_t)));
  b.align = static_cast<uint32_t*>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(uint32_t)));
  b.identity = static_cast<os_file_identity*>(calloc(PACKFILE_BUILD_MAX_ENTRIES, sizeof(os_file_identity)));
  b.names = static_cast<char*>(calloc(PACKFILE_BUILD_NAME_BLOCK, 1));
  bool indexes = index_create(&b.name_index) && index_create(&b.path_index);
  return b.dir && b.paths && b.data && b.data_size && b.align && b.identity && b.names && indexes;
}

// The name is told to at most 259 characters, so the message always fits.
void note_open_failure(const char* name) {
  packfile_build& b = Packfile_build;
  snprintf(b.message, sizeof b.message, "Error opening packfile (%.259s) for output...\n", name);
}

// The output is made under a temporary name at once, so that a build that cannot write
// fails before anything is added, and the old file of that name stays until the new is whole.
bool open_output() {
  packfile_build& b = Packfile_build;
  bool is_directory = false;
  if (!safe_output_open(&b.destination, b.name)) {
    note_open_failure(b.name);
    diagnostic("%s: cannot be written: %s", diagnostic_path(b.name).text, safe_output_reason(&b.destination, "cannot be created"));
    return false;
  }
  // An unnamed temporary cannot be matched by any search; a named one is known by identity.
  const char* temporary = b.destination.temporary_path;
  if (!temporary[0] || !os_name_identity(temporary, &b.temporary, &is_directory)) b.temporary = os_file_identity{0, 0};
  return true;
}

void note_add_failure(const char* format, const char* detail = "") {
  snprintf(Packfile_build.add_failure, sizeof Packfile_build.add_failure, format, detail);
}

// True when one more entry of size bytes after the image so far keeps every offset and the
// file's own size within the format's 32 bits; *end is where the image then ends.
bool fits_32_bits(uint32_t size, uint32_t alignment, size_t name_length, uint64_t* image_end) {
  packfile_build& b = Packfile_build;
  uint64_t offset = b.count == 0 ? 0 : packfile_align_up(b.image_end, alignment);
  uint64_t end = offset + size;
  uint64_t names = static_cast<uint64_t>(b.names_size) + name_length;
  uint64_t data_start = PACKFILE_SECTOR + packfile_round_to_sector(static_cast<uint64_t>(b.count + 1) * PACKFILE_ENTRY_SIZE) +
                        packfile_round_to_sector(names);
  *image_end = end;
  return data_start + packfile_round_to_sector(end) <= 0xFFFFFFFFull;
}

// The size and identity the own-output check just read of this very path, if it did (one
// status call gave both); used once.
bool checked_size(const char* path, uint32_t* size, os_file_identity* identity) {
  packfile_build& b = Packfile_build;
  bool known = b.checked && strcmp(b.checked_path, path) == 0 && b.checked_size < CF_MAX_FILE_SIZE;
  b.checked = false;
  if (known) {
    *size = static_cast<uint32_t>(b.checked_size);
    *identity = b.checked_identity;
  }
  return known;
}

// The entry's size and the disk file that has it: what the own-output check read, else the
// status of the name or of what it points to, else the file layer's lookup (no disk file of
// its own), else an open.
bool find_file_size(const char* path, uint32_t* size, os_file_identity* identity) {
  *identity = os_file_identity{0, 0};
  if (checked_size(path, size, identity)) return true;
  // A plain file at exactly that name: one status call tells both.
  os_name_status status;
  if (os_name_status_of(path, &status) && status.is_plain_file && status.size < CF_MAX_FILE_SIZE) {
    *size = static_cast<uint32_t>(status.size);
    *identity = status.identity;
    return true;
  }
  os_file_info info;
  if (os_file_attributes(path, &info) && !info.is_directory && info.size < CF_MAX_FILE_SIZE) {
    *size = static_cast<uint32_t>(info.size);
    if (!os_file_identity_of_path(path, identity)) *identity = os_file_identity{0, 0};
    return true;
  }
  if (cf_get_file_size(size, path)) return true;
  cfile* file = cf_open(path, "rb");
  if (!file) return false;
  *size = cf_size(file);
  if (!cf_os_identity(file, identity)) *identity = os_file_identity{0, 0};
  cf_close(file);
  return true;
}

// The path of the entry whose stored name the slot holds.
const char* path_of_stored_name(const char* stored) {
  const packfile_build& b = Packfile_build;
  for (uint32_t i = 0; i < b.count; ++i) {
    if (b.dir[i].name == stored) return b.paths[i];
  }
  return "";
}

// False, with the reason, when an earlier entry is stored under the same name.
bool name_is_free(const char* path) {
  packfile_build& b = Packfile_build;
  if (shared_names_allowed) return true;
  char name[260];
  file_name_part(path, name, sizeof name);
  uint32_t* slot = index_find(&b.name_index, name, name_at);
  if (!*slot) return true;
  note_add_failure("its name is stored already for %s", path_of_stored_name(b.names + (*slot - 1)));
  return false;
}

// The entry's name in the name block, appended unless an equal name is there already;
// null when the block is full.
const char* store_name(const char* path) {
  packfile_build& b = Packfile_build;
  char name[260];
  file_name_part(path, name, sizeof name);
  uint32_t* slot = index_find(&b.name_index, name, name_at);
  if (*slot) return b.names + (*slot - 1);
  size_t length = strlen(name) + 1;
  if (b.names_size + length > PACKFILE_BUILD_NAME_BLOCK) return nullptr;
  memcpy(b.names + b.names_size, name, length);
  *slot = b.names_size + 1;
  ++b.name_index.used;
  b.names_size += static_cast<uint32_t>(length);
  return b.names + (*slot - 1);
}

bool add_entry(const char* path, const uint8_t* data, uint32_t data_size, uint32_t alignment) {
  packfile_build& b = Packfile_build;
  if (compare_no_case(path, END_MARKER) == 0 && !data) return true;
  uint32_t size = data_size;
  os_file_identity identity = {0, 0};
  if (!data && !find_file_size(path, &size, &identity)) {
    qlog_warning(false, "qlib", " *** UNABLE TO FIND FILE %s ***\n", path);
    os_file_info info;
    bool large = os_file_attributes(path, &info) && !info.is_directory;
    note_add_failure(large ? "over the 4 GiB packfile limit" : "missing");
    return false;
  }
  if (!index_make_room(&b.path_index, path_at) || !index_make_room(&b.name_index, name_at)) return false;
  uint32_t* path_slot = index_find(&b.path_index, path, path_at);
  if (*path_slot) {
    const char* earlier = path_at(*path_slot - 1);
    if (strcmp(earlier, path) == 0) {
      note_add_failure("already added");
    } else {
      note_add_failure("differs only in case from %s", earlier);
    }
    return false;
  }
  if (!name_is_free(path)) return false;
  // The last alignment slot belongs to the end of the data image.
  if (b.count + 1 >= PACKFILE_BUILD_MAX_ENTRIES) {
    note_add_failure("over the packfile limit of 163 839 entries");
    return false;
  }
  uint32_t entry_alignment = packfile_entry_alignment(b.layout.condensed, b.layout.aligned_entries, alignment);
  uint64_t image_end = 0;
  if (!fits_32_bits(size, entry_alignment, strlen(path) + 1, &image_end)) {
    note_add_failure("over the 4 GiB packfile limit");
    return false;
  }
  const char* stored_name = store_name(path);
  if (!stored_name) {
    note_add_failure("over the packfile limit of 9 830 400 name bytes");
    return false;
  }
  char* path_copy = strdup(path);
  uint8_t* data_copy = nullptr;
  if (data) {
    data_copy = static_cast<uint8_t*>(malloc(data_size ? data_size : 1));
    if (data_copy) memcpy(data_copy, data, data_size);
  }
  if (!path_copy || (data && !data_copy)) {
    free(path_copy);
    free(data_copy);
    return false;
  }
  uint32_t i = b.count;
  b.paths[i] = path_copy;
  b.data[i] = data_copy;
  b.data_size[i] = data_size;
  b.align[i] = entry_alignment;
  b.identity[i] = identity;
  b.dir[i] = q_packfile_entry{stored_name, 0, 0, size, PACKFILE_NOT_COMPRESSED, nullptr};
  *path_slot = i + 1;
  ++b.path_index.used;
  b.count = i + 1;
  b.image_end = image_end;
  return true;
}

void print_unless_quiet(const char* text) {
  if (!Packfile_build.quiet && !Packfile_build_quiet_log) stdout_print("%s", text);
}

// Writes bytes and zero-fills the last sector.
bool write_sectors(cfile* out, const void* bytes, uint64_t length) {
  if (length == 0) return true;
  if (cf_write(bytes, static_cast<uint32_t>(length), out) != length) return false;
  static const uint8_t zeros[PACKFILE_SECTOR] = {};
  uint32_t tail = static_cast<uint32_t>(packfile_round_to_sector(length) - length);
  return tail == 0 || cf_write(zeros, tail, out) == tail;
}

bool write_directory(cfile* out) {
  packfile_build& b = Packfile_build;
  uint64_t length = static_cast<uint64_t>(b.count) * PACKFILE_ENTRY_SIZE;
  if (length == 0) return true;
  uint8_t* encoded = static_cast<uint8_t*>(malloc(length));
  if (!encoded) return false;
  packfile_entries_encode(b.dir, b.count, b.names, b.swap, encoded);
  bool written = write_sectors(out, encoded, length);
  free(encoded);
  return written;
}

bool header_pass(cfile* out) {
  packfile_build& b = Packfile_build;
  q_packfile& h = b.header;
  b.align[b.count] = 1;
  uint32_t data_size = 0;
  if (!packfile_layout_offsets(b.dir, b.align, b.count, &data_size)) return false;
  print_unless_quiet("WRITING PACKFILE HEADER...\n");
  memset(&h, 0, sizeof h);
  h.signature = PACKFILE_SIGNATURE;
  h.version = PACKFILE_VERSION;
  h.flags = b.layout.flags;
  h.num_files = b.count;
  h.dir_size = PACKFILE_ENTRY_SIZE * b.count;
  h.data_size = data_size;
  h.compressed_data_size = PACKFILE_NOT_COMPRESSED;
  h.filename_size = b.names_size;
  h.dir = b.dir;
  h.filenames = b.names;
  uint8_t block[PACKFILE_SECTOR];
  packfile_header_block_encode(h, b.swap, block);
  if (cf_write(block, PACKFILE_SECTOR, out) != PACKFILE_SECTOR) return false;
  print_unless_quiet("\n");
  print_unless_quiet("WRITING PACKFILE DIRECTORY BLOCK...\n");
  return write_directory(out) && write_sectors(out, b.names, b.names_size);
}

// Sum of the entries' compressed sizes, each but the last padded to its successor's
// alignment (2048 unless entries carry their own).
uint32_t sectored_compressed_total() {
  packfile_build& b = Packfile_build;
  uint64_t total = 0;
  for (uint32_t i = 0; i < b.count; ++i) {
    if (!b.layout.at_sectors) b.dir[i].offset = static_cast<uint32_t>(total);
    total += b.dir[i].compressed_size;
    if (i + 1 < b.count) total = packfile_align_up(total, b.align[i + 1]);
  }
  return static_cast<uint32_t>(total);
}

bool fixup_pass(cfile* out) {
  packfile_build& b = Packfile_build;
  q_packfile& h = b.header;
  h.file_size = cf_tell(out);
  bool compressed = b.layout.compressed;
  if (compressed) {
    h.compressed_data_size = b.layout.one_stream
                                 ? static_cast<uint32_t>(h.file_size - packfile_get_data_start(h))
                                 : sectored_compressed_total();
  }
  if (compressed || b.layout.condensed) {
    if (!cf_seek(out, PACKFILE_SECTOR, 0) || !write_directory(out)) return false;
  }
  h.dir = nullptr;
  h.filenames = nullptr;
  uint8_t record[PACKFILE_HEADER_SIZE];
  packfile_header_encode(h, b.swap, record);
  return cf_seek(out, 0, 0) && cf_write(record, PACKFILE_HEADER_SIZE, out) == PACKFILE_HEADER_SIZE;
}

// Why the data pass stopped at an entry: its source, since the output had no write error.
const char* source_failure(uint32_t i) {
  packfile_build& b = Packfile_build;
  if (b.refused_entry == i) return b.refused_reason;
  if (b.data[i]) return "cannot be read";
  os_file_info info;
  if (!os_file_attributes(b.paths[i], &info)) return "is missing";
  if (info.size != b.dir[i].size) return "changed size since it was added";
  return "cannot be read";
}

// Tells why the packfile was not written, removes the temporary and releases the build.
void fail_and_abandon() {
  packfile_build& b = Packfile_build;
  if (cf_error(b.destination.file) == CF_ERROR_WRITE) {
    diagnostic("%s: not written: %s", diagnostic_path(b.name).text, os_error_text(cf_os_error(b.destination.file)));
  } else if (b.spill_error != 0) {
    diagnostic("%s: not written: waiting output could not be kept: %s", diagnostic_path(b.name).text,
               os_error_text(b.spill_error));
  } else if (b.lacked_memory) {
    // The entry the pass stopped at is sound: what failed was a buffer for its bytes.
    diagnostic("%s: not written: out of memory", diagnostic_path(b.name).text);
  } else if (b.failed_entry < b.count) {
    diagnostic("%s: not written: %s %s", diagnostic_path(b.name).text, diagnostic_path(b.paths[b.failed_entry]).text,
               source_failure(b.failed_entry));
  } else {
    diagnostic("%s: not written", diagnostic_path(b.name).text);
  }
  safe_output_abandon(&b.destination);
  packfile_build_release();
}

// The folder part of a path ("." for none), as the platform's calls take it.
void folder_of(const char* path, char* out, size_t out_size) {
  size_t folder = folder_part_length(path);
  if (folder == 0 || folder >= out_size) {
    copy_string(out, out_size, folder == 0 ? "." : "");
    return;
  }
  memcpy(out, path, folder);
  out[folder] = 0;
}

// True when path is the packfile's own name in its own folder, in any letters: the place the
// build writes, whether a file stands there yet or not, and whichever run put it there.
bool names_output_place(const char* path) {
  const packfile_build& b = Packfile_build;
  char name[260], own_name[260];
  file_name_part(path, name, sizeof name);
  file_name_part(b.name, own_name, sizeof own_name);
  if (compare_no_case(name, own_name) != 0) return false;
  char folder[SAFE_OUTPUT_PATH_SIZE], own_folder[SAFE_OUTPUT_PATH_SIZE];
  folder_of(path, folder, sizeof folder);
  folder_of(b.name, own_folder, sizeof own_folder);
  if (!folder[0] || !own_folder[0]) return false;
  if (compare_no_case(folder, own_folder) == 0) return true;
  os_file_identity a, own;
  return os_file_identity_of_path(folder, &a) && os_file_identity_of_path(own_folder, &own) && os_same_file(a, own);
}

}  // namespace

packfile_build_options packfile_build_options_for(int32_t platform) {
  packfile_build_options options = {};
  options.compression_type = ZC_NONE;
  options.platform = platform;
  return options;
}

bool packfile_build_start(const char* packfile_name, const packfile_build_options& options) {
  packfile_build& b = Packfile_build;
  if (b.active) return false;  // one build at a time
  // A name cut to fit would be another file: it is refused before anything is made.
  if (packfile_name == nullptr) return false;
  if (strlen(packfile_name) >= sizeof b.name) {
    note_open_failure(packfile_name);
    diagnostic("%s: cannot be written: its name is longer than the %zu characters a packfile name may have",
               diagnostic_path(packfile_name).text, sizeof b.name - 1);
    return false;
  }
  b.quiet = options.quiet;
  b.platform = options.platform;
  b.layout = packfile_layout_of(
      packfile_make_flags(options.compression_type, options.condensed, options.aligned_entries),
      options.compression_type);
  b.slurp_pool = options.slurp_pool;
  b.swap = swap_bytes;
  b.message[0] = 0;
  b.add_failure[0] = 0;
  b.image_end = 0;
  b.failed_entry = UINT32_MAX;
  b.lacked_memory = false;
  b.spill_error = 0;
  b.refused_entry = UINT32_MAX;
  b.refused_reason = "";
  if (b.slurp_pool && !packfile_slurp_active()) packfile_slurp_start(packfile_name, b.slurp_pool);
  copy_string(b.name, sizeof b.name, packfile_name);
  if (!open_output()) {
    packfile_slurp_stop();
    return false;
  }
  if (!allocate_lists()) {
    diagnostic("%s: not written: out of memory", diagnostic_path(b.name).text);
    free_lists();
    safe_output_abandon(&b.destination);
    packfile_slurp_stop();
    return false;
  }
  memset(&b.header, 0, sizeof b.header);
  b.active = true;
  return true;
}

bool packfile_build_add_file(const char* path, uint32_t alignment) {
  if (!Packfile_build.active || !path) return false;
  const packfile_slurp_data* slurped = packfile_slurp_fresh(path);
  if (slurped) return add_entry(path, slurped->data, slurped->size, alignment);
  return add_entry(path, nullptr, 0, alignment);
}

bool packfile_build_finish(bool release) {
  packfile_build& b = Packfile_build;
  if (!b.active) return false;
  packfile_slurp_stop();  // slurped entries were copied when they were added
  cfile* out = b.destination.file;
  if (!header_pass(out) || !packfile_write_data_pass(b, out) || !fixup_pass(out) || cf_error(out)) {
    fail_and_abandon();
    return false;
  }
  if (!safe_output_commit(&b.destination)) {
    note_open_failure(b.name);
    diagnostic("%s: not written: %s", diagnostic_path(b.name).text, safe_output_reason(&b.destination, "cannot be renamed"));
    packfile_build_release();
    return false;
  }
  if (release) packfile_build_release();
  return true;
}

void packfile_build_release() {
  safe_output_abandon(&Packfile_build.destination);
  packfile_slurp_stop();
  free_lists();
  Packfile_build.active = false;
}

const q_packfile& packfile_header_record() { return Packfile_build.header; }

const char* packfile_build_message() { return Packfile_build.message; }

const char* packfile_build_add_failure() { return Packfile_build.add_failure; }

bool packfile_build_is_own_output(const char* path) {
  packfile_build& b = Packfile_build;
  if (!b.active || !path) return false;
  if (safe_output_is_own_temporary_name(path)) return true;
  if (names_output_place(path)) return true;
  os_name_status status;
  b.checked = false;
  if (!os_name_status_of(path, &status)) return false;
  const os_file_identity& identity = status.identity;
  if (status.is_plain_file && strlen(path) < sizeof b.checked_path) {
    memcpy(b.checked_path, path, strlen(path) + 1);
    b.checked_size = status.size;
    b.checked_identity = identity;
    b.checked = true;
  }
  if (os_same_file(identity, b.temporary)) return true;
  // Whatever stands at the packfile's name now is what finish replaces, whichever run put it
  // there. A plain file of one name is not at the packfile's name (names_output_place said
  // so), which spares a status call per input; a link is known by what it points to.
  if (status.is_plain_file && status.links <= 1) return false;
  os_file_identity followed = identity;
  if (!status.is_plain_file && !status.is_directory && !os_file_identity_of_path(path, &followed)) return false;
  os_name_status standing;
  return os_name_status_of(b.name, &standing) &&
         (os_same_file(standing.identity, identity) || os_same_file(standing.identity, followed));
}

void packfile_build_allow_shared_names(bool allowed) { shared_names_allowed = allowed; }

void packfile_build_write_through() { Packfile_build.destination.durable = true; }

bool packfile_build_active() { return Packfile_build.active; }

uint32_t packfile_build_entry_count() { return Packfile_build.count; }
