// Containers and primitives: the two build blocks, the prim tables, the container name
// registry, the shared-primitive tables, stubs and the stats counters.
#include "qlib/stream2/stream2_container.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/qerror.h"
#include "qlib/base/string_hash.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/stream2/format_thousands.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "qlib/stream2/stream2_shared_prims_internal.h"
#include "qlib/util/hash_table.h"
#include "qlib/util/log.h"
#include "qlib/util/string_pool.h"

const char* const MODULE = "stream2\\stream2_container";

// Running totals that this file raises when containers and primitives are made and lowers through
// uncount when they go.
stream2_stats Stream2_stats = {};

namespace {

// Because links are stored as entry + 1, a table cleared to zero bytes is already a table of empty
// chains, and entry 0 can still be linked, as 1.
const uint32_t NO_LINK = 0;  // prim table links hold entry + 1
const int CATEGORY_SIZE = 256;
// Stands in as the directory of a primitive whose path has none. It is static storage, so
// free_text recognises it by address and never hands it to a pool.
const char EMPTY_TEXT[] = "";

struct prim_add_entry {
  stream2_prim* prim;
  // Position the primitive takes in the finished container's entry array, given out in the order
  // of adding.
  uint32_t order;
  uint32_t next;  // entry + 1 of the next in the bucket, 0 at the end
  uint32_t prev;
  uint32_t key;   // string_hash of the name
  uint32_t bucket;
};

// State of one container under construction. The two tables live in the scratch pool and go when
// the block closes; the container, its entry array and its blob come from the container pool and
// stay.
struct build_block {
  stream2_container* container;
  bool refilling;  // the container is a registered stub being filled again
  // Heads of the hash chains, one bucket for each of the capacity slots, holding entry + 1 or
  // NO_LINK.
  uint32_t* buckets;
  prim_add_entry* entries;
  uint32_t capacity;
  uint32_t used;
  uint32_t next_id;
  q_allocator* container_pool;
  q_allocator* scratch_pool;
  bool scratch_is_pool;
  // Offset of the scratch pool before the tables were taken; meaningful only when scratch_is_pool
  // is set.
  uint32_t scratch_mark;
  // When given, names of the container and of its unshared primitives are interned here rather
  // than copied, so they are neither counted as name bytes nor freed one by one.
  string_pool* strings;
  uint32_t owner;
};

const int BUILD_BLOCKS = 2;
typedef str_data_hash_table_cached<stream2_container*, STREAM2_REGISTRY_SIZE, uint16_t> container_registry;

// The containers being built, the thread that may build them and the registry of containers.
struct container_state {
  // Used as a stack: a second build may open inside the first, and adding, finishing and aborting
  // act on the last one opened.
  build_block blocks[BUILD_BLOCKS];
  int open_blocks;
  uint32_t build_owner;
  // Not set back by init or shutdown, so a container made after a restart does not take up an
  // earlier serial again.
  uint32_t next_serial = 1;  // identities of containers in the shared-instance keys
  container_registry registry;
};
container_state state;

// Lowers a counter but stops at zero rather than wrapping: taking 8 from 5 leaves 0, taking 3 from
// 5 leaves 2.
void uncount(uint32_t* counter, uint32_t amount) { *counter = *counter > amount ? *counter - amount : 0; }

// The file name inside a path: after its last '\\' or '/'.
const char* file_name_pointer(const char* path) {
  // A path without separators is its own file name, and one that ends in a separator yields an
  // empty name. For "a\\b/c.ext" the result points at "c.ext".
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

// The build that adding, finishing and aborting work on, or null when none is open.
build_block* innermost() { return state.open_blocks > 0 ? &state.blocks[state.open_blocks - 1] : nullptr; }

// ---- Copies of names ----

// A copy of text in pool; null when it cannot be had.
char* copy_text(const char* text, q_allocator* pool) {
  if (!pool) return nullptr;
  size_t length = strlen(text);
  char* copy = static_cast<char*>(pool->private_alloc(length + 1, 1, QLIB_SRC));
  if (!copy) return nullptr;
  memcpy(copy, text, length + 1);
  return copy;
}

void free_text(const char* text, q_allocator* pool) {
  if (text != EMPTY_TEXT) q_allocator_free_if_can(pool, const_cast<char*>(text), QLIB_SRC);
}

// ---- Scratch pool ----

uint32_t pool_offset(q_allocator* pool) {
  // Linear pools report their offset directly; other allocators are asked for a mark. The value is
  // later handed to private_restore_to_mark.
  q_mempool_base* linear = dynamic_cast<q_mempool_base*>(pool);
  return linear ? linear->get_offset() : pool->private_mark();
}

void roll_back_scratch(build_block* block) {
  q_allocator* scratch = block->scratch_pool;
  // The scratch pool is still null when start rejects its arguments, and then there are no tables
  // to give back.
  if (!scratch) return;
  // A pool drops both tables at once by returning to the mark, so whatever else was taken from it
  // since the build started goes too. Other allocators get the two tables back one at a time.
  if (block->scratch_is_pool) {
    scratch->private_restore_to_mark(block->scratch_mark, QLIB_SRC);
  } else {
    q_allocator_free_if_can(scratch, block->buckets, QLIB_SRC);
    q_allocator_free_if_can(scratch, block->entries, QLIB_SRC);
  }
  block->buckets = nullptr;
  block->entries = nullptr;
}

// Must be given the innermost block, since lowering open_blocks gives up the last slot. The
// scratch memory goes back first, because the memset wipes the pool pointer and the mark needed
// for that.
void close_block(build_block* block) {
  roll_back_scratch(block);
  memset(block, 0, sizeof *block);
  --state.open_blocks;
}

// ---- Prim table ----

prim_add_entry* find_in_block(build_block* block, const char* name) {
  // The capacity is both the hash range and the bucket count; stream2_container_add_prim2 hashes
  // with the same range, or lookups would search the wrong chain.
  uint32_t bucket = static_cast<uint32_t>(string_hash(name, static_cast<int>(block->capacity)));
  for (uint32_t link = block->buckets[bucket]; link != NO_LINK; link = block->entries[link - 1].next) {
    prim_add_entry* entry = &block->entries[link - 1];
    if (names_equal(entry->prim->name, name)) return entry;
  }
  return nullptr;
}

// A linear search by address rather than by name, which abort uses to see whether the outer build
// lists the same primitive object.
bool block_holds(const build_block* block, const stream2_prim* prim) {
  for (uint32_t i = 0; i < block->used; ++i) {
    if (block->entries[i].prim == prim) return true;
  }
  return false;
}

// ---- Sizes from the file layer ----

bool file_size(const char* path, uint32_t* size) {
  *size = 0;
  return cf_get_file_size(size, path);
}

void warn_missing(const char* missing, const char* category) {
  qlog_warning(false, "always_on",
               "Could not find (%s) referenced by (%s). It may not have been checked in, or the filename may be too long",
               missing, category);
}

// The pair variant of a name under a type: 0 or 1, or -1 when it is no pair.
int pair_variant(const stream2_prim_type* type, const char* name) {
  // A type counts as a pair only where both extensions of a variant are set, and the name is
  // matched against the cpu extension. A name that carries the gpu extension is therefore not
  // recognised as a pair.
  const char* extension = find_extension(name);
  for (int variant = 0; variant < 2; ++variant) {
    if (type->gpu_extension[variant] && type->cpu_extension[variant] &&
        strncmp(type->cpu_extension[variant], extension, 64) == 0) {
      return variant;
    }
  }
  return -1;
}

// Sizes of a primitive's files on disk; false after warning when one is missing.
bool sizes_from_files(const stream2_prim_type* type, const char* path, const char* name, const char* category,
                      int variant, uint32_t* cpu, uint32_t* gpu) {
  *cpu = *gpu = 0;
  // Not a pair: the path itself is the one file, its size goes to cpu and gpu stays 0.
  if (variant < 0) {
    if (file_size(path, cpu)) return true;
    warn_missing(name, category);
    return false;
  }
  char file[CF_FULL_PATH_SIZE];
  // Both files of a pair are found by swapping the extension of the one path. A failure on the
  // second leaves cpu already written, so callers must use the sizes only when the result is true.
  if (!change_extension(path, type->cpu_extension[variant], file, sizeof file) || !file_size(file, cpu)) {
    warn_missing(file[0] ? file : path, category);
    return false;
  }
  if (!change_extension(path, type->gpu_extension[variant], file, sizeof file) || !file_size(file, gpu)) {
    warn_missing(file[0] ? file : path, category);
    return false;
  }
  return true;
}

// ---- Primitives ----

void count_prim(bool shared, size_t name_bytes) {
  ++Stream2_stats.prims;
  Stream2_stats.prim_struct_bytes += PRIM_STRUCT_BYTES;
  Stream2_stats.prim_name_bytes += static_cast<uint32_t>(name_bytes);
  // Shared primitives count in the general totals and again in the shared ones. The first
  // container to use one also counts as its first instance.
  if (shared) {
    ++Stream2_stats.shared_prims;
    ++Stream2_stats.shared_instances;
    Stream2_stats.shared_struct_bytes += PRIM_STRUCT_BYTES;
    Stream2_stats.shared_name_bytes += static_cast<uint32_t>(name_bytes);
  }
}

// Returns the primitive for a name, either one already in the shared table or a new one made in
// the right pool. It does not list it in the block; the caller does that. Null means that nothing
// was made or counted.
stream2_prim* create_or_share(build_block* block, const char* path, const char* name, uint8_t type_id,
                              uint8_t allocator, uint8_t size_group, const stream2_prepackaged* prepackaged,
                              const char* category) {
  stream2_container* container = block->container;
  const stream2_prim_type* type = stream2_get_prim_type(type_id);
  // An allocator of 0 means the container type's own. The shared table is keyed by this resolved
  // index, so the same name under two allocators gives two separate primitives.
  uint8_t effective = allocator ? allocator : container->type->allocator_index;
  bool shared = size_group == STREAM2_SHARED_SIZE_GROUP;
  uint32_t crc = stream2_name_crc(name);
  if (shared) {
    stream2_prim* found = stream2_shared_find(crc, effective);
    if (found) {
      // Reuse adds an instance for this container but no new primitive, and the sizes, flags and
      // type of the existing one stand as they are.
      ++Stream2_stats.shared_instances;
      stream2_shared_instance_add(crc, container, found);
      return found;
    }
  }

  // Sizes first, so that a missing file leaves nothing made.
  stream2_prim record;
  memset(&record, 0, sizeof record);
  record.type = type_id;
  record.allocator = allocator;
  record.size_group = size_group;
  if (prepackaged) {
    // These three bits belong to the build and to runtime, not to stored data; finish clears the
    // same three on each listed primitive.
    if (prepackaged->flags) record.flags = prepackaged->flags & ~(PRIM_DISABLED | PRIM_SHARED_SIZE | PRIM_CLEARED_20);
    // The low two bits hold the variant and the bits above them the reference count, so one
    // reference is worth 4. Variant 1 with two references is stored as 9.
    record.references_and_variant = prepackaged->variant & 3;
    record.cpu_size = prepackaged->cpu_size;
    record.gpu_size = prepackaged->gpu_size;
  } else if (!(type->flags & PRIM_TYPE_NO_FILES)) {
    // Without prepackaged data the sizes must come from disk, unless the type is marked as having
    // no files, in which case they stay 0.
    int variant = pair_variant(type, name);
    if (variant >= 0) {
      record.flags |= PRIM_PAIR;
      record.references_and_variant = static_cast<uint16_t>(variant);
    }
    if (!sizes_from_files(type, path, name, category, variant, &record.cpu_size, &record.gpu_size)) return nullptr;
  }

  // A shared primitive can outlast the container that first asked for it, so it lives in the
  // shared pages and not in the container's pool.
  q_allocator* pool = shared ? stream2_shared_pages() : block->container_pool;
  if (!pool) return nullptr;
  void* memory = pool->private_alloc(sizeof(stream2_prim), alignof(stream2_prim), QLIB_SRC);
  if (!memory) return nullptr;
  stream2_prim* prim = new (memory) stream2_prim(record);

  char directory[CF_FULL_PATH_SIZE];
  // The directory keeps its trailing separator: "a/b/c.ext" splits into "a/b/" and "c.ext", which
  // stream2_prim_refresh_sizes joins again without adding one.
  size_t directory_length = static_cast<size_t>(file_name_pointer(path) - path);
  if (directory_length >= sizeof directory) directory_length = sizeof directory - 1;
  memcpy(directory, path, directory_length);
  directory[directory_length] = 0;
  // Shared primitives get their own copies even when a string pool is at hand, because drop_prim
  // frees their texts into the shared pages.
  bool intern = block->strings && !shared;
  const char* stored_directory = EMPTY_TEXT;
  if (directory_length > 0) {
    stored_directory = intern ? block->strings->find_or_add(directory, QLIB_SRC) : copy_text(directory, pool);
  }
  const char* stored_name = intern ? block->strings->find_or_add(name, QLIB_SRC) : copy_text(name, pool);
  if (!stored_directory || !stored_name) {
    // Interned texts belong to the string pool and are left there; copies are given back along
    // with the primitive.
    if (!intern) {
      free_text(stored_directory, pool);
      free_text(stored_name, pool);
    }
    q_allocator_free_if_can(pool, prim, QLIB_SRC);
    return nullptr;
  }
  prim->directory = stored_directory;
  prim->name = stored_name;
  count_prim(shared, intern ? 0 : strlen(name) + 1);
  if (shared) {
    // Registered last, once the names are in place, so a failed creation never shows up in the
    // shared table.
    stream2_shared_add(crc, effective, prim);
    stream2_shared_instance_add(crc, container, prim);
  }
  return prim;
}

// Takes a primitive out of a container: a shared one loses the container's instance, and
// one that nothing lists or loads any more is uncounted (a shared one is freed).
void drop_prim(stream2_prim* prim, const stream2_container* container) {
  bool shared = prim->size_group == STREAM2_SHARED_SIZE_GROUP;
  // Worked out up front because the crc depends on the name, which is freed at the end.
  uint32_t crc = shared ? stream2_name_crc(prim->name) : 0;
  if (shared) {
    uncount(&Stream2_stats.shared_instances, 1);
    stream2_shared_instance_remove(crc, container);
  }
  // Still loaded, or still listed by a finished container, so it stays. Callers that unlist a
  // primitive must lower container_count before coming here.
  if (stream2_prim_references(prim) > 0 || prim->container_count > 0) return;
  uncount(&Stream2_stats.prims, 1);
  uncount(&Stream2_stats.prim_struct_bytes, PRIM_STRUCT_BYTES);
  // An unshared primitive is only uncounted; its memory stays with the container pool.
  if (!shared) return;
  uncount(&Stream2_stats.shared_prims, 1);
  uncount(&Stream2_stats.shared_struct_bytes, PRIM_STRUCT_BYTES);
  uncount(&Stream2_stats.shared_name_bytes, static_cast<uint32_t>(strlen(prim->name) + 1));
  // Taken out of the table before its texts and struct are freed, so no lookup can reach freed
  // memory. The allocator index is resolved as it was when the entry was added.
  stream2_shared_remove(crc, stream2_prim_allocator_index(prim, container), prim);
  q_allocator* pages = stream2_shared_pages();
  free_text(prim->name, pages);
  free_text(prim->directory, pages);
  q_allocator_free_if_can(pages, prim, QLIB_SRC);
}

// Lists the files of the container already registered under the name, with cpu and gpu sizes,
// before raising the error.
void print_duplicate(const stream2_container* existing, const char* name) {
  const char* DASHES = "-------------------------------------------------------------------\n";
  debug_print("\n%s", DASHES);
  int type_id = existing->type ? existing->type->id : 0;
  debug_print(
      "Q_ERROR creating streaming container : (%s)\nA container of type %d with this name already exists\nThe files in "
      "that container are:\n",
      name, type_id);
  for (uint32_t i = 0; i < existing->entry_count; ++i) {
    const stream2_prim* prim = stream2_entry_prim(existing->entries[i]);
    debug_print("%s\t\t%s\t\t%s\n", prim->name, format_thousands(prim->cpu_size), format_thousands(prim->gpu_size));
  }
  debug_print("%s", DASHES);
  Q_ERROR(MODULE,
          "Q_ERROR creating streaming container : (%s)\nA container of type %d with this name already exists\nThe "
          "files in that container are:\n",
          name, type_id);
}

}  // namespace

// ---- Shared helpers ----

uint8_t stream2_prim_allocator_index(const stream2_prim* prim, const stream2_container* container) {
  // The primitive's own allocator wins; 0 falls back to the container type's, and to 0 when there
  // is no container or type.
  if (prim->allocator) return prim->allocator;
  return container && container->type ? container->type->allocator_index : 0;
}

void stream2_prim_sizes(const stream2_prim* prim, uint32_t* cpu, uint32_t* gpu) {
  // If the shared-size lookup fails, the primitive's own sizes are used instead.
  if ((prim->flags & PRIM_SHARED_SIZE) && stream2_shared_size(prim->shared_size_index, cpu, gpu)) return;
  *cpu = prim->cpu_size;
  *gpu = prim->gpu_size;
}

// Reads the sizes from disk again. The results go through locals, so a missing file returns false
// and leaves the old sizes in place. Types without files succeed unchanged.
bool stream2_prim_refresh_sizes(stream2_prim* prim) {
  const stream2_prim_type* type = stream2_get_prim_type(prim->type);
  if (!type || (type->flags & PRIM_TYPE_NO_FILES)) return true;
  char path[CF_FULL_PATH_SIZE];
  snprintf(path, sizeof path, "%s%s", prim->directory ? prim->directory : "", prim->name);
  int variant = (prim->flags & PRIM_PAIR) ? stream2_prim_variant(prim) & 1 : -1;
  uint32_t cpu, gpu;
  if (!sizes_from_files(type, path, prim->name, prim->name, variant, &cpu, &gpu)) return false;
  prim->cpu_size = cpu;
  prim->gpu_size = gpu;
  return true;
}

// ---- Builds ----

bool stream2_container_start(const char* name, q_allocator* container_pool, q_allocator* scratch_pool, uint8_t type,
                             uint8_t unfitted, uint8_t unpacked, string_pool* strings, int max_prims) {
  // Returns before a block is taken, so there is nothing to close. The two pools must differ
  // because rolling the scratch pool back to its mark would also discard the container's own
  // allocations.
  if (state.open_blocks >= BUILD_BLOCKS || container_pool == scratch_pool) return false;
  // From here on the slot is taken, and each failure path must go through close_block to give it
  // back.
  build_block* block = &state.blocks[state.open_blocks++];
  memset(block, 0, sizeof *block);
  block->container_pool = container_pool;
  block->strings = strings;
  block->owner = state.build_owner;
  // The entry count of a container is 16-bit.
  if (max_prims <= 0 || max_prims > 0xFFFF || !name || !container_pool || !scratch_pool ||
      type >= STREAM2_TABLE_SIZE) {
    close_block(block);
    return false;
  }
  block->scratch_pool = scratch_pool;
  block->scratch_is_pool = scratch_pool->private_is_pool();
  // The mark has to be read before the tables are allocated, otherwise the roll back would leave
  // them behind.
  if (block->scratch_is_pool) block->scratch_mark = pool_offset(scratch_pool);
  block->capacity = static_cast<uint32_t>(max_prims);
  block->buckets =
      static_cast<uint32_t*>(scratch_pool->private_alloc(sizeof(uint32_t) * block->capacity, 4, QLIB_SRC));
  block->entries = static_cast<prim_add_entry*>(
      scratch_pool->private_alloc(sizeof(prim_add_entry) * block->capacity, alignof(prim_add_entry), QLIB_SRC));
  if (!block->buckets || !block->entries) {
    close_block(block);
    return false;
  }
  memset(block->buckets, 0, sizeof(uint32_t) * block->capacity);

  stream2_container* existing = stream2_find_container(name);
  if (existing) {
    const stream2_container_type* existing_type = existing->type;
    // An existing name is accepted only for a released container whose type has a secondary
    // allocator. It is filled again in place, keeping its name, serial, priority and flags; the
    // requested type and the two fit and pack arguments are not applied.
    if (existing_type && existing_type->secondary_allocator && (existing->flags & CONTAINER_RELEASED)) {
      block->container = existing;
      block->refilling = true;
      return true;
    }
    stream2_error(
        "Trying to create a container that already exists (%s)! You probably have created a new asset with a name that "
        "already exists. Aborting!\n",
        name);
    close_block(block);
    return false;
  }

  void* memory = container_pool->private_alloc(sizeof(stream2_container), alignof(stream2_container), QLIB_SRC);
  const char* stored_name = nullptr;
  // The name is obtained before the counters are raised, so a failure here has only the struct to
  // give back.
  if (memory) stored_name = strings ? strings->find_or_add(name, QLIB_SRC) : copy_text(name, container_pool);
  if (!memory || !stored_name) {
    q_allocator_free_if_can(container_pool, memory, QLIB_SRC);
    close_block(block);
    return false;
  }
  if (!strings) Stream2_stats.container_name_bytes += static_cast<uint32_t>(strlen(name) + 1);
  ++Stream2_stats.containers;
  Stream2_stats.container_struct_bytes += CONTAINER_STRUCT_BYTES;
  stream2_container* container = new (memory) stream2_container();
  memset(container, 0, sizeof *container);
  container->type = stream2_get_container_type(type);
  container->priority = CONTAINER_DEFAULT_PRIORITY;
  // Unfitted implies unpacked, so it sets both flags; unpacked alone still lets finish fit the
  // container.
  if (unfitted) container->flags |= CONTAINER_NOT_FITTED | CONTAINER_NOT_PACKED;
  if (unpacked) container->flags |= CONTAINER_NOT_PACKED;
  container->name = stored_name;
  container->serial = state.next_serial++;
  block->container = container;
  return true;
}

stream2_prim* stream2_container_add_prim(const char* path, uint8_t type, uint8_t allocator, uint8_t size_group,
                                         uint8_t flags, const stream2_prepackaged* prepackaged, const char* category) {
  build_block* block = innermost();
  if (!block || !path) return nullptr;
  stream2_container* container = block->container;
  const stream2_prim_type* prim_type = stream2_get_prim_type(type);
  if (!prim_type) return nullptr;
  // Such a type needs an allocator from somewhere: either the caller names one or the container
  // type supplies it.
  if ((prim_type->flags & PRIM_TYPE_NEEDS_ALLOCATOR) && allocator == 0 && container->type->allocator_index == 0) {
    return nullptr;
  }
  char name[PRIM_NAME_MAX + 1];
  copy_string(name, sizeof name, file_name_pointer(path));
  // Duplicates are judged by file name without directory, so adding "a/x.ext" and then "b/x.ext"
  // returns the primitive of the first path, and its type, flags and sizes stay as they were.
  prim_add_entry* present = find_in_block(block, name);
  if (present) return present->prim;
  // Tested before creating, so a full block does not make a primitive it has no slot for.
  if (block->used >= block->capacity) return nullptr;

  char category_text[CATEGORY_SIZE];
  if (category) {
    copy_string(category_text, sizeof category_text, category);
  } else {
    snprintf(category_text, sizeof category_text, "%s : %s", stream2_container_type_name(container->type),
             container->name);
  }
  stream2_prim* prim = create_or_share(block, path, name, type, allocator, size_group, prepackaged, category_text);
  if (!prim) return nullptr;
  // PRIM_DISABLED passed here lasts only until finish, which turns it into the enabled bit of the
  // container's entry.
  prim->flags |= flags;
  if (!stream2_container_add_prim2(prim)) return nullptr;
  return prim;
}

// Lists an existing primitive in the innermost block without looking for a duplicate name;
// stream2_container_add_prim does that check first.
bool stream2_container_add_prim2(stream2_prim* prim) {
  build_block* block = innermost();
  if (!block || !prim || block->used >= block->capacity) return false;
  uint32_t index = block->used++;
  prim_add_entry& entry = block->entries[index];
  entry.prim = prim;
  entry.order = block->next_id++;
  entry.key = static_cast<uint32_t>(string_hash(prim->name, static_cast<int>(block->capacity)));
  entry.bucket = entry.key;
  entry.prev = NO_LINK;
  // New entries go to the head of the chain. If entry 0 and then entry 1 fall in one bucket, the
  // bucket goes from 1 to 2, entry 1 gets next = 1 and entry 0 gets prev = 2.
  entry.next = block->buckets[entry.bucket];
  if (entry.next != NO_LINK) block->entries[entry.next - 1].prev = index + 1;
  block->buckets[entry.bucket] = index + 1;
  return true;
}

stream2_container* stream2_container_finish(bool loading, const void* blob, uint32_t blob_size) {
  build_block* block = innermost();
  if (!block) return nullptr;
  stream2_container* container = block->container;
  uint32_t count = block->used;
  uintptr_t* entries = nullptr;
  if (count > 0) {
    entries = static_cast<uintptr_t*>(
        block->container_pool->private_alloc(sizeof(uintptr_t) * count, alignof(uintptr_t), QLIB_SRC));
    if (!entries) {
      // Without the array the whole build is undone. No container_count has been raised yet, so
      // abort can drop the primitives.
      stream2_container_abort();
      return nullptr;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const prim_add_entry& entry = block->entries[i];
    stream2_prim* prim = entry.prim;
    uintptr_t word = reinterpret_cast<uintptr_t>(prim);
    // The low bit of the pointer, free thanks to alignment, marks the entry as enabled: a
    // primitive at 0x1000 is stored as 0x1001, or as 0x1000 when disabled. Being enabled is thus a
    // property of the container's entry and not of a primitive that several containers may share.
    if (!(prim->flags & PRIM_DISABLED)) word |= 1;
    entries[entry.order] = word;
    ++prim->container_count;
    // Cleared after the disabled bit was read, so that the next container to list a shared
    // primitive does not inherit it.
    prim->flags &= ~(PRIM_DISABLED | PRIM_SHARED_SIZE | PRIM_CLEARED_20);
  }
  container->entries = entries;
  // Cannot truncate, since start refuses a capacity above 0xFFFF.
  container->entry_count = static_cast<uint16_t>(count);
  Stream2_stats.entries += count;
  Stream2_stats.entry_bytes += count * ENTRY_BYTES;

  // The blob is optional: one that is out of range or cannot be allocated is left out and the
  // container still finishes.
  if (blob && !container->blob && blob_size >= 1 && blob_size <= CONTAINER_BLOB_MAX) {
    void* copy = block->container_pool->private_alloc(blob_size, 16, QLIB_SRC);
    if (copy) {
      memcpy(copy, blob, blob_size);
      container->blob = copy;
      container->blob_size = blob_size;
    }
  }

  if (!loading && !(container->flags & CONTAINER_NOT_FITTED)) stream2_container_fit(container);

  // A refilled stub still carries the released flag and has been in the registry all along, so it
  // is not inserted again. For a new container the name was free at start, but a build nested
  // inside this one may have registered it since.
  if (!(container->flags & CONTAINER_RELEASED)) {
    stream2_container** present = state.registry.find_value(container->name);
    if (present) print_duplicate(*present, container->name);
    state.registry.insert_value(container->name, &container);
  }

  close_block(block);
  return container;
}

// Undoes the innermost build: its primitives are dropped and the counts raised at start are taken
// back. With no build open it does nothing.
void stream2_container_abort() {
  build_block* block = innermost();
  if (!block) return;
  stream2_container* container = block->container;
  // With two blocks open the innermost is the second, so the other one is the first.
  const build_block* other = state.open_blocks > 1 ? &state.blocks[0] : nullptr;
  for (uint32_t i = 0; i < block->used; ++i) {
    stream2_prim* prim = block->entries[i].prim;
    // A primitive the other open block holds is still wanted there.
    if (other && block_holds(other, prim)) {
      // This container gives up its own instance of a shared primitive, while the primitive itself
      // stays for the outer build.
      if (prim->size_group == STREAM2_SHARED_SIZE_GROUP) {
        uncount(&Stream2_stats.shared_instances, 1);
        stream2_shared_instance_remove(stream2_name_crc(prim->name), container);
      }
      continue;
    }
    drop_prim(prim, container);
  }
  // A stub being refilled was counted when it was first made and remains registered, so its counts
  // stay.
  if (container && !block->refilling) {
    uncount(&Stream2_stats.containers, 1);
    uncount(&Stream2_stats.container_struct_bytes, CONTAINER_STRUCT_BYTES);
    if (!block->strings) uncount(&Stream2_stats.container_name_bytes, static_cast<uint32_t>(strlen(container->name) + 1));
  }
  close_block(block);
}

int stream2_open_build_count() { return state.open_blocks; }

stream2_container* stream2_building_container() {
  build_block* block = innermost();
  return block ? block->container : nullptr;
}

// ---- Registry ----

stream2_container* stream2_find_container(const char* name) {
  if (!name) return nullptr;
  stream2_container** found = state.registry.find_value(name);
  return found ? *found : nullptr;
}

// Walks the registry until visit returns false.
void stream2_visit_containers(bool (*visit)(stream2_container* container, void* user), void* user) {
  for (uint16_t entry = state.registry.first(); entry != container_registry::NONE; entry = state.registry.next(entry)) {
    if (!visit(state.registry.value_at(entry), user)) return;
  }
}

int stream2_registered_container_count() { return state.registry.count(); }

// The shared tables are reset along with the registry, as their instances are recorded per
// container.
void stream2_container_registry_clear() {
  state.registry.reset();
  stream2_shared_reset();
}

// ---- Stubs ----

void stream2_container_release(stream2_container* container) {
  // Refused while the container is referenced, loading or loaded in any state the mask covers, or
  // already a stub.
  if (!container || container->reference_count != 0 || (container->flags & CONTAINER_LOAD_STATE_BITS) ||
      (container->flags & CONTAINER_RELEASED)) {
    return;
  }
  for (uint32_t i = 0; i < container->entry_count; ++i) {
    stream2_prim* prim = stream2_entry_prim(container->entries[i]);
    // Lowered first, so that drop_prim sees whether another container still lists the primitive.
    if (prim->container_count > 0) --prim->container_count;
    drop_prim(prim, container);
  }
  // Name, type, priority and serial are kept, so the stub can still be found by name and filled
  // again by stream2_container_start.
  container->entry_count = 0;
  container->entries = nullptr;
  container->override_entries = nullptr;
  container->override_count = 0;
  container->packed_offset = 0;
  container->packed_size = 0;
  container->runtime_words[0] = container->runtime_words[1] = 0;
  container->blob = nullptr;
  container->blob_size = 0;
  // This flag is what lets start accept the existing name and finish skip the registration.
  container->flags |= CONTAINER_RELEASED;
}

void stream2_container_restore(stream2_container* container) {
  if (!container || !(container->flags & CONTAINER_RELEASED)) return;
  container->flags &= ~CONTAINER_RELEASED;
  if (container->type && container->type->restore_callback) container->type->restore_callback(container);
  // For a container in the load queue, each enabled entry gains one reference, added as 4 to pass
  // over the variant bits. The count stops at 0x3FFF, the most that fits in the 14 bits above
  // them; one more would wrap the 16-bit field.
  if (container->flags & CONTAINER_IN_LOAD_QUEUE) {
    for (uint32_t i = 0; i < container->entry_count; ++i) {
      if (!stream2_entry_enabled(container->entries[i])) continue;
      stream2_prim* prim = stream2_entry_prim(container->entries[i]);
      if (stream2_prim_references(prim) < 0x3FFF) prim->references_and_variant += 4;
    }
  }
}

bool stream2_container_set_stub_parent(stream2_container* container, const char* parent, q_allocator* pool) {
  if (!container || !parent) return false;
  // The copy is made first, so a failure leaves the container's present parent name untouched.
  char* copy = copy_text(parent, pool);
  if (!copy) return false;
  container->stub_parent_name = copy;
  Stream2_stats.stub_parent_name_bytes += static_cast<uint32_t>(strlen(parent) + 1);
  return true;
}

// ---- Set-up ----

bool stream2_containers_init(int32_t shared_prims, int32_t shared_instances, q_allocator* table_pool,
                             q_allocator* shared_pages) {
  // Starts from an empty registry and no open builds; the result is that of setting up the shared
  // tables.
  state.registry.reset();
  state.open_blocks = 0;
  memset(state.blocks, 0, sizeof state.blocks);
  return stream2_shared_init(shared_prims, shared_instances, table_pool, shared_pages);
}

void stream2_containers_shutdown() {
  for (uint16_t entry = state.registry.first(); entry != container_registry::NONE; entry = state.registry.next(entry)) {
    stream2_container* container = state.registry.value_at(entry);
    // Takes one reference from each container that has any. This has to happen before the registry
    // is reset, since the walk depends on it.
    if (container->reference_count > 0) --container->reference_count;
  }
  stream2_shared_shutdown();
  state.registry.reset();
  state.open_blocks = 0;
  memset(state.blocks, 0, sizeof state.blocks);
}

void stream2_set_build_owner(uint32_t thread) {
  state.build_owner = thread;
  // Blocks already open follow the change at once; later ones copy build_owner when they start.
  for (int i = 0; i < BUILD_BLOCKS; ++i) state.blocks[i].owner = thread;
}
