/*
 * Finds directory entries by name through an open-addressed hash table with linear probing.
 * Registering takes the next info from a caller-supplied array, hashes the entry's name and puts
 * the info in the first free slot at or after its home; lookup walks the same path until an empty
 * slot. Infos are used as a stack, so releasing runs newest first. All functions share one
 * file-level table, which must be initialised before anything is registered.
 */
#include "qlib/cfile/packfile_mount_table_internal.h"

#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/cfile/packfile_format.h"
#include "qlib/cfile/packfile_read.h"

namespace {

// Home slots are taken modulo the slot count less this, leaving room at the end for probes.
const uint32_t TABLE_TAIL = 103;

struct mount_table {
  packfile_info* infos = nullptr;
  uint32_t max_infos = 0;
  uint32_t used = 0;
  packfile_info** slots = nullptr;
  uint32_t slot_count = 0;
};

mount_table table;

// With 3100 slots homes fall in 0 to 2996; with 103 or fewer every probe starts at slot 0.
uint32_t home_modulus() {
  // A table too small for the tail still needs a slot to start from.
  return table.slot_count > TABLE_TAIL ? table.slot_count - TABLE_TAIL : 1;
}

void insert(packfile_info* info) {
  for (uint32_t slot = packfile_mount_table_home(info->hash); slot < table.slot_count; ++slot) {
    if (table.slots[slot] == nullptr) {
      table.slots[slot] = info;
      return;
    }
  }
}

void remove(const packfile_info* info) {
  for (uint32_t slot = packfile_mount_table_home(info->hash); slot < table.slot_count; ++slot) {
    if (table.slots[slot] == info) {
      table.slots[slot] = nullptr;
      return;
    }
  }
}

}  // namespace

uint32_t packfile_name_hash(const char* name) {
  if (name == nullptr) return 0xFFFFFFFFu;
  uint32_t hash = 0;
  for (const char* p = name; *p; ++p) {
    // Bytes from 0x80 up count as negative: all their higher bits are set.
    int32_t c = static_cast<signed char>(*p);
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
    // Rotating left by 6 makes letter order count. "AB" and "ab" both give 97, then 6208 ^ 98 =
    // 6178.
    hash = (hash << 6) | (hash >> 26);
    hash ^= static_cast<uint32_t>(c);
  }
  return hash;
}

uint64_t packfile_mount_table_slots_for(uint32_t max_infos) {
  return 3ull * max_infos + 100;
}

void packfile_mount_table_init(packfile_info* infos, uint32_t max_infos, packfile_info** slots,
                               uint32_t slot_count) {
  // Both arrays stay the caller's. The slots must already be null, since probes take null as free
  // and nothing here clears them.
  table.infos = infos;
  table.max_infos = max_infos;
  table.used = 0;
  table.slots = slots;
  table.slot_count = slot_count;
}

void packfile_mount_table_shutdown() { table = mount_table(); }

bool packfile_mount_table_has_room(uint32_t count) {
  // Widened to 64 bits so that a huge count cannot wrap and seem to fit.
  return static_cast<uint64_t>(table.used) + count <= table.max_infos;
}

bool packfile_mount_table_register(q_packfile_entry* entry) {
  if (table.used >= table.max_infos) return false;
  packfile_info* info = &table.infos[table.used++];
  info->hash = packfile_name_hash(entry->name);
  info->entry = entry;
  insert(info);
  return true;
}

void packfile_mount_table_release_to(uint32_t first) {
  while (table.used > first) {
    packfile_info* info = &table.infos[--table.used];
    // Must come before the hash is cleared, because the probe starts from it. Emptying the slot
    // breaks no probe chain, as every info registered later is already gone.
    remove(info);
    info->hash = 0;
    info->entry = nullptr;
  }
}

const q_packfile_entry* packfile_mount_table_find(const char* name) {
  if (table.slots == nullptr || name == nullptr) return nullptr;
  const uint32_t hash = packfile_name_hash(name);
  const q_packfile_entry* found = nullptr;
  for (uint32_t slot = packfile_mount_table_home(hash); slot < table.slot_count; ++slot) {
    const packfile_info* info = table.slots[slot];
    if (info == nullptr) return found;
    if (info->hash != hash) continue;
    const char* entry_name = info->entry->name;
    if (entry_name == nullptr || entry_name[0] == '\0') return nullptr;
    // The search goes on after a match, so of several equal names the one registered last wins.
    if (compare_no_case(entry_name, name) == 0) found = info->entry;
  }
  // A probe that runs into the end of the table still found what it passed.
  return found;
}

uint32_t packfile_mount_table_home(uint32_t hash) { return hash % home_modulus(); }

// Compares addresses, not names, so an entry hidden by a later one of the same name is still
// found.
int64_t packfile_mount_table_slot_of(const q_packfile_entry* entry) {
  for (uint32_t slot = 0; slot < table.slot_count; ++slot) {
    if (table.slots[slot] != nullptr && table.slots[slot]->entry == entry) return slot;
  }
  return -1;
}

uint32_t packfile_mount_table_slot_count() { return table.slot_count; }

uint32_t packfile_infos_in_use() { return table.used; }
