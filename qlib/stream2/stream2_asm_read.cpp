// The asm reader: versions 7 to 11, taken as untrusted; a file that fails a check is
// refused whole, with nothing of it registered.
#include "qlib/stream2/stream2_asm.h"

#include <cstring>

#include "qlib/base/byte_order.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/base/string_hash.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_container.h"
#include "qlib/util/log.h"

namespace {

// A longer string is cut to this length without failing the load, which is why the name buffers
// below are STRING_KEEP + 1 bytes, the last one for the terminator.
const int STRING_KEEP = 63;  // characters the reader keeps of any string
const uint32_t EMPTY_RECORD_MAX_PRIMS = 2048;
const uint8_t PEG_TYPE = 16;
const uint8_t LOW_MIPS_TYPE = 17;

// Bounded reads from the file's bytes: a read past the end sets the failure and reads nothing.
class asm_reader {
 public:
  asm_reader(const uint8_t* data, uint32_t size) : data_(data), size_(size), position_(0), failed_(false) {}

  // Failure is sticky: once a read or seek fails, each later read fails too and gives 0, an empty
  // string or null. Callers can therefore read a run of fields and test this once at the end,
  // before using any of them.
  bool failed() const { return failed_; }
  void fail() { failed_ = true; }
  uint32_t position() const { return position_; }
  // A position equal to the size is accepted, since a file may end exactly there; a refused seek
  // leaves the position where it was.
  void seek(uint32_t position) {
    if (position > size_) failed_ = true;
    else position_ = position;
  }

  uint8_t u8() { return need(1) ? data_[position_++] : 0; }
  // Multi-byte fields follow swap_bytes as it stands when the load runs. Nothing in the reader
  // works the byte order out from the file, so it has to be right beforehand.
  uint16_t u16() {
    if (!need(2)) return 0;
    uint16_t value = load_u16(data_ + position_, swap_bytes);
    position_ += 2;
    return value;
  }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t value = load_u32(data_ + position_, swap_bytes);
    position_ += 4;
    return value;
  }
  // Keeps at most 63 characters; the rest of a longer string is skipped.
  void string(char* out) {
    out[0] = 0;
    uint16_t length = u16();
    // When the length itself could not be read it comes back as 0, but need(0) still answers false
    // because the failure is set, so out stays empty.
    if (!need(length)) return;
    uint32_t kept = length < STRING_KEEP ? length : STRING_KEEP;
    memcpy(out, data_ + position_, kept);
    out[kept] = 0;
    // The position moves by the stored length, not the kept one: a name of 100 characters leaves
    // 63 in out and still puts the reader on the field after all 100.
    position_ += length;
  }
  // The answer points into the file's image and is not a copy, so it is good only while the
  // image's buffer is.
  const uint8_t* bytes(uint64_t count) {
    if (!need(count)) return nullptr;
    const uint8_t* at = data_ + position_;
    position_ += static_cast<uint32_t>(count);
    return at;
  }
  uint32_t remaining() const { return size_ - position_; }

 private:
  // position_ never passes size_, so the subtraction cannot wrap. The count is 64 bits wide so
  // that a product of file values arrives whole: 0x40000001 old words of 4 bytes would wrap to 4
  // in 32 bits and pass.
  bool need(uint64_t count) {
    if (failed_ || count > size_ - position_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  const uint8_t* data_;
  uint32_t size_;
  uint32_t position_;
  bool failed_;
};

// The type and allocator here are ids of the running program, already translated by map_id; the
// ids stored in the file do not get past read_prim.
struct prim_record {
  char name[STRING_KEEP + 1];
  uint8_t type;
  uint8_t allocator;
  uint8_t flags;
  uint8_t variant;
  uint32_t cpu_size;
  uint32_t gpu_size;
  uint8_t size_group;
};

struct container_record {
  char name[STRING_KEEP + 1];
  uint8_t type;
  uint16_t flags;
  uint16_t entry_count;
  uint32_t packed_offset;
  char stub_parent[STRING_KEEP + 1];
  uint32_t blob_size;
  // Points into the file's image, null when the blob is empty; the record does not own it.
  const uint8_t* blob;
  uint32_t old_count;
  uint32_t packed_size;
  bool has_size_table;
  uint32_t size_table;  // position of the size table (or the old words)
  uint32_t prims;       // position of the first primitive record
};

// What stays the same for every record of one load. The three id tables are filled only for files
// of version 8 and later, and file_name points to a buffer in stream2_asm_load, so the context
// must not outlive that call.
struct load_context {
  uint16_t version;
  bool mapped;  // version 8 and later: ids go through the name tables
  uint8_t allocators[256];
  uint8_t prim_types[256];
  uint8_t container_types[256];
  const char* file_name;
  q_allocator* container_pool;
  q_allocator* scratch_pool;
  string_pool* strings;
  stream2_load_options options;
};

// A file id as the running program's: through the name table, or as it stands in files
// without tables (where 255 names no entry and refuses the file).
bool map_id(const load_context& load, const uint8_t* table, uint8_t id, uint8_t* out) {
  // An id that the file's own table did not list maps to 0, because read_name_table clears the map
  // first; in a file with tables this step refuses nothing.
  if (load.mapped) {
    *out = table[id];
    return true;
  }
  *out = id;
  return id < STREAM2_TABLE_SIZE;
}

// Reads the stored ids into locals and translates them only after the whole record proved present,
// so that a cut record is not mistaken for one with a bad id. The field order must match the one
// write_record uses.
bool read_prim(asm_reader& in, const load_context& load, prim_record* prim) {
  in.string(prim->name);
  uint8_t type = in.u8();
  uint8_t allocator = in.u8();
  prim->flags = in.u8();
  prim->variant = in.u8();
  prim->cpu_size = in.u32();
  prim->gpu_size = in.u32();
  prim->size_group = in.u8();
  if (in.failed()) return false;
  return map_id(load, load.prim_types, type, &prim->type) && map_id(load, load.allocators, allocator, &prim->allocator);
}

// Reads a container record up to its primitives and checks that all of it is present.
bool read_record(asm_reader& in, const load_context& load, container_record* record) {
  in.string(record->name);
  uint8_t type = in.u8();
  record->flags = in.u16();
  record->entry_count = in.u16();
  record->packed_offset = in.u32();
  record->stub_parent[0] = 0;
  if (load.version >= 10) in.string(record->stub_parent);
  record->blob_size = in.u32();
  // The blob size is tested before the blob is read, so an oversized one is refused even when the
  // file does hold that many bytes.
  if (in.failed() || record->blob_size > CONTAINER_BLOB_MAX) return false;
  record->blob = record->blob_size ? in.bytes(record->blob_size) : nullptr;
  // The count of old words is a field only in version 8 and below; reading it for a later version
  // would shift every field after it by four bytes.
  record->old_count = load.version <= 8 ? in.u32() : 0;
  record->packed_size = in.u32();
  if (in.failed() || !map_id(load, load.container_types, type, &record->type)) return false;
  record->has_size_table = load.version >= 11 || (record->flags & CONTAINER_PACKED);
  record->size_table = in.position();
  if (record->has_size_table) {
    // Version 9 and later hold a cpu and a gpu size for each entry, so 3 entries take 24 bytes.
    // Older files hold single words, and their number comes from old_count, not from the entry
    // count.
    uint64_t bytes = load.version >= 9 ? static_cast<uint64_t>(record->entry_count) * 8
                                       : static_cast<uint64_t>(record->old_count) * 4;
    // Only steps over the table and checks that it is present; recorded_sizes comes back to it by
    // position.
    in.bytes(bytes);
  }
  record->prims = in.position();
  return !in.failed();
}

// The whole record, primitives included, is present and well formed.
bool check_record(asm_reader& in, const load_context& load) {
  container_record record;
  if (!read_record(in, load, &record)) return false;
  prim_record prim;
  for (uint32_t i = 0; i < record.entry_count; ++i) {
    if (!read_prim(in, load, &prim)) return false;
  }
  return true;
}

// Fills map so that map[file id] is the running program's id for the same name. A cut table marks
// the reader as failed, while an unknown name is reported here and leaves the reader unfailed;
// load_image uses that difference to avoid a second message.
bool read_name_table(asm_reader& in, uint8_t* map, uint8_t (*find)(const char*), const char* message,
                     const char* file_name) {
  memset(map, 0, 256);
  uint32_t count = in.u32();
  // Each entry takes at least three bytes.
  if (in.failed() || count > in.remaining() / 3) {
    in.fail();
    return false;
  }
  char name[STRING_KEEP + 1];
  for (uint32_t i = 0; i < count; ++i) {
    in.string(name);
    uint8_t index = in.u8();
    if (in.failed()) return false;
    // find answering 0 counts as not found, so index 0 cannot be the target of a listed name.
    uint8_t running = find(name);
    if (!running) {
      stream2_error(message, name, file_name);
      return false;
    }
    map[index] = running;
  }
  return true;
}

void refused(const load_context& load) {
  stream2_error("Prepackaged streaming data (%s) is truncated or malformed and was not loaded.\n", load.file_name);
}

// A record of either special type matches whatever type the existing primitive has. The rule runs
// one way: an existing primitive of such a type does not match a record of another type.
bool types_match(uint8_t record_type, uint8_t existing_type) {
  return record_type == existing_type || record_type == PEG_TYPE || record_type == LOW_MIPS_TYPE;
}

// A pair's files are named by its variant's two extensions. A primitive loaded from a file
// may claim a pair of a variant its type has no files for: there is nothing on disk to read
// its sizes from, and they are kept as a missing file would keep them.
bool pair_files_named(const stream2_prim* prim) {
  if (!(prim->flags & PRIM_PAIR)) return true;
  const stream2_prim_type* type = stream2_get_prim_type(prim->type);
  if (!type || (type->flags & PRIM_TYPE_NO_FILES)) return true;
  int variant = stream2_prim_variant(prim) & 1;
  return type->cpu_extension[variant] != nullptr && type->gpu_extension[variant] != nullptr;
}

// Verify mode: the records must match the existing container's entries one by one.
bool verify_prims(asm_reader& in, const load_context& load, const container_record& record,
                  stream2_container* existing) {
  for (uint32_t i = 0; i < record.entry_count; ++i) {
    prim_record prim;
    if (!read_prim(in, load, &prim)) return false;
    // Indexing by the record's entry number is in range only because load_container has compared
    // the two entry counts before calling.
    stream2_prim* current = stream2_entry_prim(existing->entries[i]);
    if (!types_match(prim.type, current->type) || prim.allocator != current->allocator ||
        prim.size_group != current->size_group || !names_equal(prim.name, current->name)) {
      return false;
    }
    // A packed container takes its sizes from the record. Otherwise they are refreshed from the
    // files, provided that the primitive's files can be named.
    if (record.flags & CONTAINER_PACKED) {
      current->cpu_size = prim.cpu_size;
      current->gpu_size = prim.gpu_size;
    } else if (pair_files_named(current)) {
      stream2_prim_refresh_sizes(current);
    }
  }
  return true;
}

// Builds the container from its records; null when a step fails (nothing is registered then).
stream2_container* create_container(asm_reader& in, const load_context& load, const container_record& record,
                                    bool add_prims, bool with_blob) {
  // A record without primitives asks for room for 2048 instead of 0.
  int max_prims = record.entry_count ? record.entry_count : static_cast<int>(EMPTY_RECORD_MAX_PRIMS);
  if (!stream2_container_start(record.name, load.container_pool, load.scratch_pool, record.type,
                               (record.flags & CONTAINER_NOT_FITTED) ? 1 : 0, 0, load.strings, max_prims)) {
    return nullptr;
  }
  for (uint32_t i = 0; i < record.entry_count; ++i) {
    prim_record prim;
    if (!read_prim(in, load, &prim)) {
      stream2_container_abort();
      return nullptr;
    }
    // The record is read even when the primitive is not added, so that the reader ends at the next
    // container. A stub relies on this.
    if (!add_prims) continue;
    stream2_prepackaged prepackaged = {prim.flags, prim.variant, prim.cpu_size, prim.gpu_size};
    if (!stream2_container_add_prim(prim.name, prim.type, prim.allocator, prim.size_group, prim.flags, &prepackaged,
                                    nullptr)) {
      stream2_container_abort();
      return nullptr;
    }
  }
  // Reached only after every primitive was read and, where wanted, added; each failure inside the
  // loop aborts the started build first, so no build stays open behind a null answer.
  return stream2_container_finish(true, with_blob ? record.blob : nullptr, with_blob ? record.blob_size : 0);
}

// The recorded sizes of entry i: the size table, or the old words walked in entry order.
void recorded_sizes(asm_reader& in, const load_context& load, const container_record& record,
                    const stream2_container* container, uint32_t index, uint32_t* old_word, uint32_t* cpu,
                    uint32_t* gpu) {
  const stream2_prim* prim = stream2_entry_prim(container->entries[index]);
  // The current sizes are the default: an entry without a recorded size then compares as equal and
  // gets no override.
  stream2_prim_sizes(prim, cpu, gpu);
  if (load.version >= 9) {
    in.seek(record.size_table + index * 8);
    *cpu = in.u32();
    *gpu = in.u32();
    return;
  }
  const stream2_prim_type* type = stream2_get_prim_type(prim->type);
  // Entries that are disabled or whose type has no files own no old word, so they must not advance
  // old_word, or every later entry would read its neighbour's size.
  if (!stream2_entry_enabled(container->entries[index]) || (type && (type->flags & PRIM_TYPE_NO_FILES))) return;
  if (*old_word < record.old_count) {
    in.seek(record.size_table + *old_word * 4);
    *cpu = in.u32();
    ++*old_word;
  }
  // The gpu word exists only for a pair with a gpu size. For a plain entry, such a pair and
  // another plain entry the words are cpu, cpu, gpu, cpu, and the last entry reads word 3.
  if ((prim->flags & PRIM_PAIR) && prim->gpu_size != 0 && *old_word < record.old_count) {
    in.seek(record.size_table + *old_word * 4);
    *gpu = in.u32();
    ++*old_word;
  }
}

// Override entries for every entry whose recorded size differs from the current one.
bool add_overrides(asm_reader& in, const load_context& load, const container_record& record,
                   stream2_container* container) {
  // The reader stands after the record's primitives here. recorded_sizes moves it back into the
  // size table, so the place is kept and restored below; otherwise the next container would be
  // read from the middle of this one.
  uint32_t end = in.position();
  uint32_t count = record.entry_count < container->entry_count ? record.entry_count : container->entry_count;
  uint32_t differing = 0;
  // The first pass only counts, so that the second can fill an array of exactly that size. Both
  // must apply the same test in the same order, or the array would not fit. With no difference
  // found nothing is allocated and the container's flags stay as they were.
  for (int pass = 0; pass < 2; ++pass) {
    stream2_override_entry* overrides = nullptr;
    if (pass == 1) {
      if (differing == 0) break;
      // The array comes from the container pool because the container keeps it after the load,
      // while the scratch pool is rolled back.
      overrides = static_cast<stream2_override_entry*>(load.container_pool->private_alloc(
          sizeof(stream2_override_entry) * differing, alignof(stream2_override_entry), QLIB_SRC));
      if (!overrides) return false;
    }
    // The walk over the old words starts again in each pass, since a word's place depends on the
    // entries before it.
    uint32_t old_word = 0;
    uint32_t made = 0;
    for (uint32_t i = 0; i < count; ++i) {
      stream2_prim* prim = stream2_entry_prim(container->entries[i]);
      uint32_t cpu, gpu, current_cpu, current_gpu;
      recorded_sizes(in, load, record, container, i, &old_word, &cpu, &gpu);
      stream2_prim_sizes(prim, &current_cpu, &current_gpu);
      // A gpu difference counts only for a pair that has a gpu size now: current sizes 100 and 0
      // against recorded 100 and 50 make no override.
      bool differs = cpu != current_cpu || ((prim->flags & PRIM_PAIR) && current_gpu != 0 && gpu != current_gpu);
      if (!differs) continue;
      if (pass == 0) {
        ++differing;
      } else {
        overrides[made++] = {prim, cpu, gpu};
      }
    }
    if (pass == 1) {
      container->override_entries = overrides;
      container->override_count = static_cast<uint16_t>(made);
      container->flags |= CONTAINER_HAS_OVERRIDES;
      Stream2_stats.override_entries += made;
      Stream2_stats.override_entry_bytes += made * OVERRIDE_ENTRY_BYTES;
    }
  }
  in.seek(end);
  return !in.failed();
}

// Loads one record in one of three ways: verify matches it against an existing container, stub
// mode creates a new one, and a plain load reuses a container that is not released or creates one.
// Each way that succeeds consumes the primitives too, which leaves the reader at the next record.
bool load_container(asm_reader& in, const load_context& load) {
  container_record record;
  if (!read_record(in, load, &record)) return false;
  const stream2_load_options& options = load.options;
  stream2_container* container = nullptr;
  bool existed = false;
  bool stub_type = false;

  if (options.verify) {
    // Verify needs the containers to exist and stub mode needs them not to, so the two together
    // are refused.
    if (options.stub_mode) return false;
    container = stream2_find_container(record.name);
    if (!container || container->entry_count != record.entry_count || !container->type ||
        container->type->id != record.type) {
      return false;
    }
    if (!verify_prims(in, load, record, container)) return false;
    existed = true;
  } else {
    stream2_container* existing = stream2_find_container(record.name);
    if (options.stub_mode) {
      if (existing) return false;
      const stream2_container_type* type = stream2_get_container_type(record.type);
      // Only types with a secondary allocator become stubs; in stub mode the others are created
      // with their primitives but, like the stubs, without the blob.
      stub_type = type && type->secondary_allocator;
      container = create_container(in, load, record, !stub_type, false);
      if (!container) return false;
    } else if (existing && !(existing->flags & CONTAINER_RELEASED)) {
      prim_record prim;
      // The container is kept as it is, but its primitives must still be read past to reach the
      // next record.
      for (uint32_t i = 0; i < record.entry_count; ++i) read_prim(in, load, &prim);
      container = existing;
      existed = true;
    } else {
      container = create_container(in, load, record, true, true);
      if (!container) return false;
      existed = existing != nullptr;
    }
  }

  if (options.stub_mode && stub_type) {
    // A record that names no parent, as in versions before 10, takes the asm file's own name.
    const char* parent = record.stub_parent[0] ? record.stub_parent : load.file_name;
    stream2_container_set_stub_parent(container, parent, load.container_pool);
    stream2_container_release(container);
    return !in.failed();
  }
  if (container->flags & CONTAINER_RELEASED) stream2_container_restore(container);
  // Only packed records reach add_overrides, and each of these has a size table in every version
  // read here. keep_sizes protects only containers that existed before this record; a new one
  // still gets its recorded sizes.
  if ((record.flags & CONTAINER_PACKED) && !(existed && options.keep_sizes)) {
    container->flags |= CONTAINER_PACKED;
    if (!add_overrides(in, load, record, container)) return false;
    container->packed_offset = record.packed_offset;
    container->packed_size = record.packed_size;
  }
  return !in.failed();
}

// Header and name tables; leaves the reader at the first container record.
bool read_front(asm_reader& in, load_context* load, uint16_t* container_count) {
  in.u32();  // the signature is not checked
  uint16_t version = in.u16();
  *container_count = in.u16();
  if (in.failed()) return false;
  // A version above 11 is read with the layout of version 11.
  load->version = version > ASM_VERSION ? ASM_VERSION : version;
  load->mapped = load->version >= 8;
  if (!load->mapped) return true;
  return read_name_table(in, load->allocators, stream2_find_allocator,
                         "Encountered an unrecognized streaming allocator (%s) in prepackaged streaming data (%s). If "
                         "you see this it means someone probably renamed a stream allocator without recrunching "
                         "data.\n",
                         load->file_name) &&
         read_name_table(in, load->prim_types, stream2_find_prim_type,
                         "Encountered an unrecognized prim type (%s) in prepackaged streaming data (%s). If you see "
                         "this it means someone probably renamed a stream primitive type without recrunching data.\n",
                         load->file_name) &&
         read_name_table(in, load->container_types, stream2_find_container_type,
                         "Encountered an unrecognized container type (%s) in prepackaged streaming data (%s). If you "
                         "see this it means someone probably renamed a stream container type without recrunching "
                         "data.\n",
                         load->file_name);
}

// Walks the records twice: first only to check them, then from the same position to load them.
// Failures in the second walk come from the running program's state, such as a container that
// verify cannot match; it stops there, with the containers before it already loaded.
bool load_image(const uint8_t* data, uint32_t size, load_context* load) {
  asm_reader in(data, size);
  uint16_t count = 0;
  if (!read_front(in, load, &count)) {
    // An unknown name has had its own message, so only a reader failure is reported here.
    if (in.failed()) refused(*load);
    return false;
  }
  uint32_t first = in.position();
  // The whole file is checked before anything is registered.
  for (uint32_t i = 0; i < count; ++i) {
    if (!check_record(in, *load)) {
      refused(*load);
      return false;
    }
  }
  in.seek(first);
  for (uint32_t i = 0; i < count; ++i) {
    if (!load_container(in, *load)) return false;
  }
  return true;
}

}  // namespace

bool stream2_asm_load(cfile* memory_file, const char* path, q_allocator* container_pool, q_allocator* scratch_pool,
                      string_pool* strings, const stream2_load_options* options) {
  if (!container_pool || !scratch_pool || (!memory_file && !path)) return false;
  load_context load;
  // Clearing the context also makes null options mean a plain load, with every option off.
  memset(&load, 0, sizeof load);
  if (options) load.options = *options;
  load.container_pool = container_pool;
  load.scratch_pool = scratch_pool;
  load.strings = strings;

  mempool_mark mark;
  // The mark is set before the first scratch allocation, and each way out from here on must
  // release it.
  mempool_mark_set(&mark, scratch_pool, QLIB_SRC);
  cfile* file = memory_file;
  if (!file) {
    file = cf_open(path, "rb");
    if (!file) {
      mempool_mark_release(&mark);
      return !load.options.pass_through;
    }
  }
  char file_name[STRING_KEEP + 1];
  file_name_part(path ? path : file->file_name, file_name, sizeof file_name);
  load.file_name = file_name;

  // Reading starts at the file's current position, so a memory file may have been read up to where
  // its asm data begins.
  uint32_t size = cf_size(file) - cf_tell(file);
  // An empty file allocates nothing and goes on to load_image, where the first header read fails
  // and the file is refused as truncated.
  uint8_t* data = size ? static_cast<uint8_t*>(scratch_pool->private_alloc(size, 4, QLIB_SRC)) : nullptr;
  // A buffer the scratch pool cannot give has been reported by the pool.
  bool ok = size == 0 || data != nullptr;
  if (ok && size && cf_read(data, size, file) != size) {
    refused(load);
    ok = false;
  }
  // A file passed in by the caller stays open; only one opened here is closed.
  if (!memory_file) cf_close(file);
  if (ok) ok = load_image(data, size, &load);
  // A pool gets the file's buffer back with the mark below.
  if (!scratch_pool->private_is_pool()) q_allocator_free_if_can(scratch_pool, data, QLIB_SRC);
  mempool_mark_release(&mark);
  return ok;
}
