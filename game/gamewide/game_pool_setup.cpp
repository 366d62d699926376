// The game's pool set-up for pc: one section per kind of game memory, each opened and
// closed by the memory tracking under its label, filling allocator defs and creating the
// allocators, some of them inside the allocator groups that overlay one range.
#include "game/gamewide/game_pool_setup.h"

#include <cstddef>

#include "qlib/base/qerror.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/late_object.h"
#include "qlib/memory/memory_status.h"
#include "qlib/memory/mempool.h"
#include "qlib/memory/virtual_mempool.h"
#include "qlib/os/os_vmem.h"
#include "qlib/stream2/stream2.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_allocator_group.h"
#include "qlib/stream2/stream2_slot_allocator.h"

// Runs a fixed table of sections, each of which fills allocator defs, finds memory for them and
// creates the streaming allocators over it. Memory comes from reserved address ranges, from the
// host's permanent pool or from pools owned by the shared state record, and grouped allocators
// divide one pair of CPU and GPU ranges between them. A failure is recorded in the state and the
// remaining sections still run, so the set-up reports one result at its end. The streaming system
// must be started before the set-up and stopped before the shutdown, which destroys the pools,
// releases the ranges and rewinds the permanent pool.
const char* const MODULE = "game\\gamewide\\game_pool_setup";

namespace {

// Kept so that shutdown can release the range; the size is stored because the release call needs
// it along with the base.
struct reserved_range {
  void* base;
  size_t size;
};

// Enough for every range the sections ask for.
const int MAX_RESERVED_RANGES = 32;

// The set-up while it lasts: the host's permanent pool, the groups, the reserved ranges and
// the game-side pools the allocators borrow.
struct game_pool_state {
  bool set_up;
  // Starts true and is only cleared while the sections run, so one failure anywhere decides the
  // result of the whole set-up.
  bool setup_ok = true;
  bool lacked_memory;  // a range or a virtual pool's reservation found no address space
  q_mempool_base* permanent_pool;  // handed in by the host for the set-up's life
  // Offset of the permanent pool before the first section ran; shutdown rewinds to it, which
  // returns the permanent blocks together.
  uint32_t permanent_mark;
  game_pool_groups groups;
  reserved_range ranges[MAX_RESERVED_RANGES];
  int range_count;
  // Allocators borrow these pools by pointer, so they are built in place by their sections and
  // must stay alive until streaming has stopped. The virtual ones reserve their own address space
  // and do not appear in the range table.
  late_object<split_mempool> animation_pool;
  late_object<split_mempool> interface_pool;
  late_object<split_mempool> decals_pool;
  late_object<split_mempool> lut_pool;
  late_object<virtual_mempool> pcust_streaming_pool;
  late_object<virtual_mempool> logo_streaming_pool;
  late_object<virtual_mempool> zone_header_pool;
  late_object<virtual_mempool> camera_pool;
};
game_pool_state state;

// Records a failure without stopping anything. A success never clears an earlier failure, so calls
// can be made in any order.
void note(bool ok) {
  if (!ok) state.setup_ok = false;
}

// Address space standing in for memory the tool does not have: readable and writable,
// yet its pages cost nothing until written, and the set-up writes none.
uintptr_t reserve_range(int64_t size, const char* name) {
  // Zero means no range. A size of zero or less is not counted as a failure, which lets callers
  // pass the unused side of an allocator.
  if (size <= 0) return 0;
  // The sections take at most 26 ranges when the permanent pool grants its blocks. Four defs
  // (weapon, time of day, small and large smesh) can each take one more when their permanent block
  // is refused, which makes 30 of the 32. Raise the limit when adding sections. A full table is a
  // set-up failure but does not count as lacking memory.
  if (state.range_count >= MAX_RESERVED_RANGES) {
    Q_ERROR(MODULE, "Unable to reserve %lld bytes for %s", static_cast<long long>(size), name);
    note(false);
    return 0;
  }
  void* base = os_vmem_reserve_committed(static_cast<size_t>(size));
  if (!base) {
    // The host tells a set-up that lacked memory as such; a report per range would only
    // repeat it.
    state.lacked_memory = true;
    memory_note_refusal();
    note(false);
    return 0;
  }
  state.ranges[state.range_count].base = base;
  state.ranges[state.range_count].size = static_cast<size_t>(size);
  ++state.range_count;
  return reinterpret_cast<uintptr_t>(base);
}

// A block that lives as long as the game, from the permanent pool.
uintptr_t permanent_block(int32_t size, int32_t alignment) {
  void* block =
      state.permanent_pool->private_alloc(static_cast<size_t>(size), static_cast<size_t>(alignment), QLIB_SRC);
  // Zero on failure. For a def that goes through give_ranges afterwards, a zero base makes it
  // reserve a range instead, but the set-up still reports the failure noted here.
  note(block != nullptr);
  return reinterpret_cast<uintptr_t>(block);
}

// Makes a def with its sizes set directly, for allocators outside a group or uncounted in one;
// counted group members get theirs from place. The sections use no index twice: they run from 1 to
// 41, with 27, 34 and 35 not used here.
stream2_allocator_def def_of(uint8_t index, const char* name, int32_t cpu_size, int32_t cpu_alignment,
                             int32_t gpu_size, int32_t gpu_alignment) {
  stream2_allocator_def def = stream2_allocator_def_make(index, name);
  def.cpu_size = cpu_size;
  def.cpu_alignment = cpu_alignment;
  def.gpu_size = gpu_size;
  def.gpu_alignment = gpu_alignment;
  return def;
}

// Bytes the slots of the brackets take on one side, each slot at the slot alignment.
int64_t bracket_bytes(const stream2_bracket_spec* brackets, int count, int32_t alignment, bool gpu) {
  // Alignments below 4 are raised to 4, as for the GPU side of the level container cache, which
  // passes 1.
  uint64_t slot_alignment = alignment > 4 ? static_cast<uint64_t>(alignment) : 4;
  uint64_t total = 0;
  for (int i = 0; i < count; ++i) {
    int32_t size = gpu ? brackets[i].gpu_size : brackets[i].cpu_size;
    // Sides without a size and brackets without slots add nothing. For the player slots, two GPU
    // slots of 0x3000 at alignment 128 need no padding and give 0x6000, the size their def states.
    if (size > 0 && brackets[i].count > 0) total += brackets[i].count * stream2_align_up(size, slot_alignment);
  }
  return static_cast<int64_t>(total);
}

// Gives an ungrouped def the ranges it has no base for; false when one is missing, so
// that no pool is laid over addresses that are not there.
bool give_ranges(stream2_allocator_def* def, int64_t cpu_bytes, int64_t gpu_bytes) {
  // A base that is already set is kept, so a def with a permanent CPU block reserves only its GPU
  // side. Both sides are tried before the result is formed; if just one succeeds, its range stays
  // in the table until shutdown.
  if (!def->cpu_base && cpu_bytes > 0) def->cpu_base = reserve_range(cpu_bytes, def->name);
  if (!def->gpu_base && gpu_bytes > 0) def->gpu_base = reserve_range(gpu_bytes, def->name);
  return (cpu_bytes <= 0 || def->cpu_base) && (gpu_bytes <= 0 || def->gpu_base);
}

bool give_ranges(stream2_allocator_def* def) { return give_ranges(def, def->cpu_size, def->gpu_size); }

// Passes the allocator through unchanged, so a creation call can be wrapped in place and a null
// result still marks the set-up as failed.
stream2_allocator* created(stream2_allocator* allocator) {
  note(allocator != nullptr);
  return allocator;
}

// With a borrowed pool the def carries no sizes or bases, since the memory belongs to that pool;
// with null the allocator works over the ranges of the def.
stream2_allocator* make_mempool(stream2_allocator_def* def, bool single_container, split_mempool* borrowed) {
  stream2_mempool_allocator_data data = {static_cast<uint8_t>(single_container ? 1 : 0), borrowed};
  return created(stream2_create_mempool_allocator(def, &data));
}

stream2_allocator* make_slots(stream2_allocator_def* def, const stream2_bracket_spec* brackets, int count) {
  stream2_slot_allocator_data data = {brackets, count, nullptr};
  return created(stream2_create_slot_allocator(def, &data));
}

// Slots outside a group take ranges sized by their brackets.
stream2_allocator* make_ungrouped_slots(stream2_allocator_def* def, const stream2_bracket_spec* brackets, int count) {
  int64_t cpu = bracket_bytes(brackets, count, def->cpu_alignment, false);
  int64_t gpu = bracket_bytes(brackets, count, def->gpu_alignment, true);
  // The larger of the bracket total and the size in the def is reserved for each side. The small
  // smesh def states zero for both sizes, so its GPU range comes from the brackets alone: 6 slots
  // of 0x20000, or 0xC0000 bytes.
  if (!give_ranges(def, cpu > def->cpu_size ? cpu : def->cpu_size, gpu > def->gpu_size ? gpu : def->gpu_size)) {
    // No note is needed here, because reserve_range has already recorded the failure that left a
    // base missing.
    return nullptr;
  }
  return make_slots(def, brackets, count);
}

stream2_allocator* make_ungrouped_mempool(stream2_allocator_def* def, bool single_container) {
  if (!give_ranges(def)) return nullptr;
  return make_mempool(def, single_container, nullptr);
}

// The def holds only an index and a name; size and address space come from the virtual pool, which
// must outlive the allocator.
stream2_allocator* make_virtual(uint8_t index, const char* name, virtual_mempool* pool) {
  stream2_allocator_def def = stream2_allocator_def_make(index, name);
  return created(stream2_create_virtual_mempool_allocator(&def, pool));
}

// A game-side split pool; without a gpu name it has no gpu part.
split_mempool* prepare_split_pool(late_object<split_mempool>& object, const char* cpu_name, int32_t cpu_size,
                                  const char* gpu_name, int32_t gpu_size, int32_t alignment) {
  split_mempool* pool = object.make();
  uintptr_t cpu = reserve_range(cpu_size, cpu_name);
  // When the range is missing the pool is still initialised, with a null base and size zero, so
  // the allocator that borrows it gets an empty pool and never one laid over absent addresses.
  pool->init(reinterpret_cast<void*>(cpu), cpu ? static_cast<size_t>(cpu_size) : 0, cpu_name,
             static_cast<size_t>(alignment), 0);
  if (gpu_name) {
    uintptr_t gpu = reserve_range(gpu_size, gpu_name);
    // The GPU part lives inside the split pool object and is initialised before it is attached, so
    // destroying the split pool covers both.
    pool->own_gpu_pool().init(reinterpret_cast<void*>(gpu), gpu ? static_cast<size_t>(gpu_size) : 0, gpu_name,
                              static_cast<size_t>(alignment), 0);
    pool->private_attach_gpu_pool(&pool->own_gpu_pool());
  }
  return pool;
}

// A virtual pool over reserved address space, committed only as it is used and never
// zero-filled; zero bytes leave it empty.
virtual_mempool* prepare_virtual_pool(late_object<virtual_mempool>& object, const char* name, size_t size) {
  virtual_mempool* pool = object.make();
  if (size == 0) {
    pool->set_name(name);
  } else {
    bool reserved = pool->init_virtual(nullptr, name, size, 0, 16, false);
    if (!reserved) state.lacked_memory = true;
    note(reserved);
  }
  return pool;
}

// ---- state.groups ----

// Group records live as long as the streaming system.
q_allocator* group_pool() { return stream2_tools_pool(); }

// Opens a set of group definitions over reserved ranges of the budgets; false (nothing
// opened) when either range is missing.
bool open_definitions(int32_t cpu_budget, int32_t gpu_budget, const char* name) {
  uintptr_t cpu = reserve_range(cpu_budget, name);
  uintptr_t gpu = reserve_range(gpu_budget, name);
  // Neither side is usable alone, so the calling section gives up its whole set of groups. A range
  // that was obtained stays in the table until shutdown. After success the caller must end the
  // definitions itself.
  if (!cpu || !gpu) return false;
  stream2_group_definitions_begin(cpu, cpu_budget, gpu, gpu_budget, group_pool());
  return true;
}

void place(stream2_allocator_def* def, int32_t cpu_size, int32_t cpu_alignment, int32_t gpu_size,
           int32_t gpu_alignment) {
  // A refused placement is noted, but the caller goes on to create the allocator, so the failure
  // shows in the set-up's result and not in the control flow.
  note(stream2_group_place(def, cpu_size, cpu_alignment, gpu_size, gpu_alignment));
}

// A member of the group being built whose sizes do not count against its budget.
void join_uncounted(stream2_allocator_def* def) {
  def->in_group = 1;
  def->count_against_budget = 0;
}

stream2_allocator_group* end_group() {
  stream2_allocator_group* group = stream2_group_end();
  note(group != nullptr);
  return group;
}

// A null group, left by a failed end_group, is never handed to the streaming system; it counts as
// a failed switch.
bool switch_to(stream2_allocator_group* group) {
  bool switched = group && stream2_switch_allocator_group(group);
  note(switched);
  return switched;
}

// ---- The sections, in their order ----

void animation_pools() {
  split_mempool* animation =
      prepare_split_pool(state.animation_pool, "animation", GAME_ANIMATION_CPU_BYTES, nullptr, 0, 16);
  stream2_allocator_def morph = stream2_allocator_def_make(37, "morph preload mempool");
  make_mempool(&morph, false, animation);
}

void permanent_player_mesh_pools() {
  static const stream2_bracket_spec BRACKETS[] = {{0x4000, 0x3000, 2}};
  stream2_allocator_def player = def_of(6, "Player slots", 0x8000, 16, 0x6000, 128);
  make_ungrouped_slots(&player, BRACKETS, 1);
}

void weapon_high_res_pools() {
  stream2_allocator_def weapon = def_of(17, "weapon high res gpu", 0x4000, 16, 0x400000, 16);
  weapon.cpu_base = permanent_block(0x4000, 16);
  make_ungrouped_mempool(&weapon, true);
}

// The game's cloth simulation keeps no streaming memory on pc.
void cloth_sim_pools() {}

void time_of_day_pools() {
  stream2_allocator_def time_of_day = def_of(18, "time of day", 0x1400, 128, 0x200000, 128);
  time_of_day.cpu_base = permanent_block(0x1400, 128);
  make_ungrouped_mempool(&time_of_day, true);
}

// Three overlays of the zone range: A is one stack over what B's fixed part spans (the
// debug superzone), B the level allocators with interiors and modal gameplay, C the same
// level allocators with room for large modal gameplay.
void zone_groups() {
  static const stream2_bracket_spec MEDIUM_LOD[] = {{0x604000, 0xC00000, 7}};
  static const stream2_bracket_spec HIGH_LOD[] = {{0x100000, 0xA00000, 4}};
  // On failure the zone groups stay null and zone_switched stays false, while zone_caches still
  // runs because it uses ranges of its own.
  if (!open_definitions(0x429C000, 0xEF00004, "zone pools")) return;

  // The count given to each group equals the number of members that follow, uncounted ones
  // included: two here, six and five below. Change both together.
  stream2_group_begin(2);
  stream2_allocator_def superzone = stream2_allocator_def_make(24, "debug_superzone");
  // Equals the first four counted members of the second group. On the CPU side that is 7 *
  // 0x604000 + 4 * 0x100000 + 0xC00000 + 0x400000 = 0x3E1C000, and on the GPU side 0x5400000 +
  // 0x2800000 + 0x4B00000 + 0x1E00000 = 0xE500000.
  place(&superzone, 0x3E1C000, 128, 0xE500000, 128);
  created(stream2_create_stack_allocator(&superzone));
  stream2_allocator_def test_level = def_of(25, "test_level_mip_streaming", 0, 4, 0, 4);
  join_uncounted(&test_level);
  created(stream2_create_dynamic_allocator(&test_level));
  state.groups.zone[0] = end_group();

  stream2_group_begin(6);
  stream2_allocator_def medium = stream2_allocator_def_make(28, "medium lod level allocator");
  // The sizes are zero because the brackets passed to make_slots describe the memory: 7 slots give
  // 0x2A1C000 CPU and 0x5400000 GPU bytes.
  place(&medium, 0, 128, 0, 128);
  stream2_allocator* medium_lod = make_slots(&medium, MEDIUM_LOD, 1);
  stream2_allocator_def high = stream2_allocator_def_make(29, "high lod level allocator");
  place(&high, 0, 128, 0, 128);
  stream2_allocator* high_lod = make_slots(&high, HIGH_LOD, 1);
  stream2_allocator_def mip = def_of(30, "mip_streaming", 0, 4, 0, 4);
  join_uncounted(&mip);
  stream2_allocator* mip_streaming = created(stream2_create_dynamic_allocator(&mip));
  stream2_allocator_def always = stream2_allocator_def_make(26, "zone always loaded");
  place(&always, 0xC00000, 128, 0x4B00000, 128);
  stream2_allocator* always_loaded = make_mempool(&always, false, nullptr);
  stream2_allocator_def interiors = stream2_allocator_def_make(31, "interiors");
  place(&interiors, 0x400000, 128, 0x1E00000, 128);
  make_mempool(&interiors, true, nullptr);
  stream2_allocator_def modal = stream2_allocator_def_make(32, "modal gameplay");
  // Brings the second group to 0x421C000 CPU and 0xEF00000 GPU bytes, against budgets of 0x429C000
  // and 0xEF00004. The GPU side has only 4 bytes to spare, so any growth there needs a larger
  // budget.
  place(&modal, 0x400000, 16, 0xA00000, 16);
  created(stream2_create_stack_allocator(&modal));
  state.groups.zone[1] = end_group();

  stream2_group_begin(5);
  // Shares the allocators created for the second group instead of making new ones. The flag is
  // false only for mip streaming, which was also joined as uncounted there.
  stream2_group_add(medium_lod, true);
  stream2_group_add(high_lod, true);
  stream2_group_add(mip_streaming, false);
  stream2_group_add(always_loaded, true);
  stream2_allocator_def large_modal = stream2_allocator_def_make(33, "large modal gameplay");
  // Takes the room of interiors and modal gameplay together: 0x400000 + 0x400000 = 0x800000 CPU
  // and 0x1E00000 + 0xA00000 = 0x2800000 GPU bytes, so the total equals that of the second group.
  place(&large_modal, 0x800000, 16, 0x2800000, 16);
  created(stream2_create_stack_allocator(&large_modal));
  state.groups.zone[2] = end_group();
  stream2_group_definitions_end();
  // The group with interiors and ordinary modal gameplay is the one active after set-up. The
  // switch comes after the definitions have ended.
  state.groups.zone_switched = switch_to(state.groups.zone[1]);
}

void zone_caches() {
  static const stream2_bracket_spec LEVEL_CACHE[] = {{0x16000, 0, 8}};
  stream2_allocator_def cache = def_of(38, "level container cache", 0xB0000, 4, 0, 1);
  make_ungrouped_slots(&cache, LEVEL_CACHE, 1);
  make_virtual(40, "zone header cache", prepare_virtual_pool(state.zone_header_pool, "zone header cache", 0x200000));
}

void zone_pools() {
  zone_groups();
  zone_caches();
}

void coop_remote_player_pools() {
  static const stream2_bracket_spec HIGH_RES[] = {{0x9800, 0x280000, 1}};
  if (!open_definitions(0x100000, 0xA00000, "coop remote player")) return;
  stream2_group_begin(1);
  stream2_allocator_def character = stream2_allocator_def_make(4, "Character high res slots");
  place(&character, 0, 16, 0, 128);
  make_slots(&character, HIGH_RES, 1);
  state.groups.coop_remote_player = end_group();
  stream2_group_definitions_end();
  state.groups.coop_switched = switch_to(state.groups.coop_remote_player);
}

void small_smesh_pools() {
  static const stream2_bracket_spec SMALL[] = {{0x1000, 0x20000, 6}};
  stream2_allocator_def smesh = def_of(15, "Small smesh slots", 0, 16, 0, 128);
  // The permanent block must match the CPU bracket total, since give_ranges keeps a base that is
  // set without checking its size: 6 * 0x1000 = 0x6000. The large smesh slots follow the same rule
  // with 4 * 0x5000 = 0x14000.
  smesh.cpu_base = permanent_block(0x6000, 16);
  make_ungrouped_slots(&smesh, SMALL, 1);
}

void large_smesh_pools() {
  static const stream2_bracket_spec LARGE[] = {{0x5000, 0x80000, 4}};
  stream2_allocator_def smesh = def_of(16, "Large smesh slots", 0, 16, 0, 128);
  smesh.cpu_base = permanent_block(0x14000, 16);
  make_ungrouped_slots(&smesh, LARGE, 1);
}

// Three overlays of the cutscene range, each exactly within the budgets: the cutscene
// itself, the world's vehicles, characters and preloads, and customization, which keeps
// the two preloads.
void cutscene_pools() {
  static const stream2_bracket_spec CS_HIGH_RES[] = {{0x9800, 0x280000, 4}};
  static const stream2_bracket_spec VEHICLES[] = {{0x400000, 0, 15}};
  static const stream2_bracket_spec CHARACTERS[] = {{0x14000, 0x200000, 25}};
  if (!open_definitions(0x44F4000, 0x4DC0000, "cutscene pools")) return;

  stream2_group_begin(2);
  stream2_allocator_def cutscene = stream2_allocator_def_make(8, "cutscene");
  // Together with the four high-res slots (0x26000 CPU and 0xA00000 GPU bytes) this fills both
  // budgets to the byte: 0x44F4000 and 0x4DC0000.
  place(&cutscene, 0x44CE000, 128, 0x43C0000, 128);
  make_mempool(&cutscene, false, nullptr);
  stream2_allocator_def cs_high_res = stream2_allocator_def_make(5, "CS High Res slots");
  place(&cs_high_res, 0, 128, 0, 128);
  make_slots(&cs_high_res, CS_HIGH_RES, 1);
  state.groups.cutscene[0] = end_group();

  stream2_group_begin(4);
  stream2_allocator_def vehicles = stream2_allocator_def_make(1, "Vehicle slots");
  place(&vehicles, 0, 128, 0, 128);
  make_slots(&vehicles, VEHICLES, 1);
  stream2_allocator_def characters = stream2_allocator_def_make(3, "Character slots");
  place(&characters, 0, 16, 0, 128);
  make_slots(&characters, CHARACTERS, 1);
  stream2_allocator_def items = stream2_allocator_def_make(7, "item preload");
  // Before the preloads, 15 vehicles and 25 characters take 0x3DF4000 CPU and 0x3200000 GPU bytes.
  // The two preloads add 0x700000 and 0x1BC0000, which again uses up both budgets.
  place(&items, 0x200000, 16, 0xCC0000, 16);
  stream2_allocator* item_preload = make_mempool(&items, false, nullptr);
  stream2_allocator_def effects = stream2_allocator_def_make(22, "effect preload");
  place(&effects, 0x500000, 16, 0xF00000, 16);
  stream2_allocator* effect_preload = make_mempool(&effects, false, nullptr);
  state.groups.cutscene[1] = end_group();

  stream2_group_begin(5);
  stream2_allocator_def target = stream2_allocator_def_make(14, "Compositing render target");
  // The three members made for this group take 0x3C24000 CPU and 0x3200000 GPU bytes, no more than
  // the vehicle and character slots of the second group take ahead of the same two preloads.
  place(&target, 0x10000, 1, 0x1008000, 128);
  make_mempool(&target, false, nullptr);
  stream2_allocator_def compositing = stream2_allocator_def_make(12, "Customization compositing");
  place(&compositing, 0x14000, 16, 0x21F8000, 128);
  created(stream2_create_compacting_texture_allocator(&compositing));
  stream2_allocator_def scratch = stream2_allocator_def_make(36, "Texture compression scratch");
  place(&scratch, 0x3C00000, 16, 0, 128);
  make_mempool(&scratch, false, nullptr);
  stream2_group_add(item_preload, true);
  stream2_group_add(effect_preload, true);
  state.groups.cutscene[2] = end_group();
  stream2_group_definitions_end();
  // Customization is the overlay active after set-up, not the cutscene or the world's vehicles and
  // characters.
  state.groups.cutscene_switched = switch_to(state.groups.cutscene[2]);
}

void shaderball_pools() {
  static const stream2_bracket_spec SHADERBALLS[] = {{0x400, 0x2000, 2}};
  stream2_allocator_def shaderball = def_of(13, "cust shaderball slots", 0x800, 16, 0x4000, 128);
  make_ungrouped_slots(&shaderball, SHADERBALLS, 1);
}

void vehicle_fully_customizable_pools() {
  static const stream2_bracket_spec VEHICLES[] = {{0x400000, 0, 2}};
  stream2_allocator_def vehicles = def_of(2, "Vehicle Fully Cust slots", 0x800000, 128, 0, 128);
  make_ungrouped_slots(&vehicles, VEHICLES, 1);
}

void zscene_asset_pools() {
  stream2_allocator_def zscene = def_of(9, "zscene", 0x200000, 16, 0, 1);
  make_ungrouped_mempool(&zscene, true);
  make_virtual(10, "customization streaming",
               prepare_virtual_pool(state.pcust_streaming_pool, "pcust streaming", 0x700000));
  make_virtual(11, "customization logo", prepare_virtual_pool(state.logo_streaming_pool, "logo streaming", 0x80000));
}

void interface_pools() {
  split_mempool* interface = prepare_split_pool(state.interface_pool, "interface cpu", GAME_INTERFACE_CPU_BYTES,
                                                "interface gpu", GAME_INTERFACE_GPU_BYTES, 16);
  stream2_allocator_def streaming = stream2_allocator_def_make(19, "interface streaming");
  make_mempool(&streaming, false, interface);
  stream2_allocator_def compacting = def_of(21, "interface image gpu compacting", 0x80000, 16, 0x1400000, 1);
  compacting.cpu_base = permanent_block(0x80000, 16);
  created(stream2_create_compacting_texture_allocator(&compacting));
}

void interface_slot_pools() {
  static const stream2_bracket_spec INTERFACE[] = {{0x85000, 0x400, 1}};
  stream2_allocator_def slots = def_of(20, "Interface slots", 0x85000, 4, 0x400, 4);
  make_ungrouped_slots(&slots, INTERFACE, 1);
}

void decals_pools() {
  split_mempool* decals =
      prepare_split_pool(state.decals_pool, "decals cpu", GAME_DECALS_CPU_BYTES, "decals gpu", GAME_DECALS_GPU_BYTES,
                         16);
  stream2_allocator_def decal = stream2_allocator_def_make(23, "decal mempool");
  make_mempool(&decal, false, decals);
}

void vehicle_customization_camera_pools() {
  // A size of zero gives a named pool without reserved address space, so this step cannot fail for
  // lack of memory.
  make_virtual(39, "vehicle_customization_cameras",
               prepare_virtual_pool(state.camera_pool, "vehicle_customization_camera", 0));
}

void lut_pools() {
  split_mempool* luts =
      prepare_split_pool(state.lut_pool, "lut cpu", GAME_LUT_CPU_BYTES, "lut gpu", GAME_LUT_GPU_BYTES, 16);
  stream2_allocator_def tod_luts = stream2_allocator_def_make(41, "TOD_luts");
  make_mempool(&tod_luts, true, luts);
}

struct pool_section {
  const char* label;  // the memory-tracking label, quotes included
  void (*create)();
};

// Run from top to bottom, and a failing section does not keep later ones from running. Two rows
// share the interface label, so the tracking sees that label opened and closed twice.
const pool_section SECTIONS[] = {
    {"\"INIT Animation_mempool\"", animation_pools},
    {"\"INIT Permanent_player_mesh_mempool\"", permanent_player_mesh_pools},
    {"\"INIT Weapon_high_res_mempool\"", weapon_high_res_pools},
    {"\"INIT Cloth_sim_mempool\"", cloth_sim_pools},
    {"\"INIT Time_of_day_mempool\"", time_of_day_pools},
    {"\"INIT Zone Pools\"", zone_pools},
    {"\"INIT Coop_remote_player_mempool\"", coop_remote_player_pools},
    {"\"INIT Small_smesh_mempool\"", small_smesh_pools},
    {"\"INIT Large_smesh_mempool\"", large_smesh_pools},
    {"\"INIT Cutscene_mempool\"", cutscene_pools},
    {"\"INIT shaderball_mempool\"", shaderball_pools},
    {"\"INIT Vehicle_fully_customizable_mempool\"", vehicle_fully_customizable_pools},
    {"\"INIT ZScene_asset_mempool\"", zscene_asset_pools},
    {"\"INIT Interface_mempool\"", interface_pools},
    {"\"INIT Interface_mempool\"", interface_slot_pools},
    {"\"INIT Decals_mempool\"", decals_pools},
    {"\"INIT Vehicle customization cameras\"", vehicle_customization_camera_pools},
    {"\"Init LUT pools\"", lut_pools},
};

}  // namespace

bool game_pool_setup(q_mempool_base* permanent) {
  // A repeated call does no work and returns true whatever the sections reported, so only the call
  // that ran them tells whether they succeeded.
  if (state.set_up) return true;
  if (!stream2_is_started() || !permanent) return false;
  // Set before the sections run, so that a set-up which failed part-way can still be undone by
  // game_pool_shutdown.
  state.set_up = true;
  state.permanent_pool = permanent;
  state.setup_ok = true;
  state.lacked_memory = false;
  state.groups = game_pool_groups();
  state.permanent_mark = state.permanent_pool->get_offset();
  for (const pool_section& section : SECTIONS) {
    memory_checkpoint(section.label, true);
    section.create();
    memory_report(section.label, false);
  }
  return state.setup_ok;
}

bool game_pool_shutdown() {
  if (!state.set_up) return true;
  // Refused while streaming runs, because its allocators still work over the pools and ranges
  // given back below.
  if (stream2_is_started()) return false;
  state.camera_pool.destroy();
  state.zone_header_pool.destroy();
  state.logo_streaming_pool.destroy();
  state.pcust_streaming_pool.destroy();
  state.lut_pool.destroy();
  state.decals_pool.destroy();
  state.interface_pool.destroy();
  state.animation_pool.destroy();
  // Released only after the split pools laid over these ranges have been destroyed.
  for (int i = 0; i < state.range_count; ++i) os_vmem_release(state.ranges[i].base, state.ranges[i].size);
  state.range_count = 0;
  // Rewinds to the offset taken at set-up, so blocks the host takes from this pool after that
  // point must no longer be in use either. The pool itself must still exist here.
  state.permanent_pool->private_restore_to_mark(state.permanent_mark, QLIB_SRC);
  state.permanent_pool = nullptr;
  state.groups = game_pool_groups();
  state.set_up = false;
  return true;
}

bool game_pool_is_set_up() { return state.set_up; }

// Shutdown leaves this flag as it is; the next set-up that runs clears it, so the host can still
// ask after undoing a failed one.
bool game_pool_lacked_memory() { return state.lacked_memory; }

// The address is that of the static state and stays valid, but its group pointers are cleared by
// shutdown and must not be kept across it.
const game_pool_groups* game_pool_get_groups() { return &state.groups; }
