// The mount table: every entry of the mounted packfiles, findable by name. Entries are
// registered as a stack of infos in mount order and released in the reverse order; the
// name table is open-addressed by the entry name's hash, probing forward without wrapping,
// so that among equal names the one registered last is found.
#pragma once

#include <cstdint>

struct q_packfile_entry;

// One registered entry: the hash of its name and the entry itself.
struct packfile_info {
  uint32_t hash;
  q_packfile_entry* entry;
};

// Slots of the name table for a number of infos: 3 per info and 100 more.
uint64_t packfile_mount_table_slots_for(uint32_t max_infos);

// Takes the zero-filled info stack and name table (slots from packfile_mount_table_slots_for).
void packfile_mount_table_init(packfile_info* infos, uint32_t max_infos, packfile_info** table,
                               uint32_t slots);

// Forgets the tables.
void packfile_mount_table_shutdown();

// True when `count` more entries can be registered.
bool packfile_mount_table_has_room(uint32_t count);

// Registers an entry: the next info of the stack, inserted into the name table at the first
// empty slot from its home on (not inserted when none is left before the table's end).
// false when the stack is full.
bool packfile_mount_table_register(q_packfile_entry* entry);

// Removes the infos registered from position `first` on, the last registered first.
void packfile_mount_table_release_to(uint32_t first);

// The entry registered last under the name (case-insensitive), or null.
const q_packfile_entry* packfile_mount_table_find(const char* name);

// The slot of the table's modulus where a hash's probing starts.
uint32_t packfile_mount_table_home(uint32_t hash);

// The slot that holds an entry's info, or -1 (for tests and reports).
int64_t packfile_mount_table_slot_of(const q_packfile_entry* entry);

// Slots of the name table.
uint32_t packfile_mount_table_slot_count();
