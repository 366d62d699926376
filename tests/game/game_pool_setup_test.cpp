/*
 * Checks the memory pools the game sets up for its streaming allocators: their start-up and
 * shutdown order, their sizes, and the groups that let several allocators share one address range.
 * The pools need a running streaming system to register with, and they can be shut down only after
 * that system has gone. The fixture follows this order, while the lifecycle tests walk through it
 * by hand and also try the refused cases. The large tables of expected values are tied together,
 * since container limits, group sums and range offsets all follow from the sizes of the same
 * allocators.
 */
#include "game/gamewide/game_pool_setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/memory_status.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/format_thousands.h"
#include "qlib/stream2/stream2_allocator.h"
#include "qlib/stream2/stream2_allocator_group.h"
#include "qlib/util/qlib_system.h"
#include "game/game_stream2_fixture.h"
#include "support/library_pools.h"
#include "support/test_support.h"

namespace {

// With an alignment of 1 no size is rounded up, so a pair that is one byte over a maximum stays
// exactly one byte over.
const uint8_t BUDGETED = 100;  // no files, alignment 1, a pair's gpu bytes count as gpu

// The tool's start-up through the game's pools.
class pool_setup_test : public game_stream2_fixture {
 protected:
  // The base fixture goes first, because game_pool_setup fails when there is no streaming system
  // to register with.
  void SetUp() override {
    game_stream2_fixture::SetUp();
    ASSERT_TRUE(game_pool_setup(test_permanent_pool()));
  }
  // Here too the base fixture goes before the pools: game_pool_shutdown refuses as long as
  // allocators still point into them.
  void TearDown() override {
    stream2_report_sets_clear();
    game_stream2_fixture::TearDown();
    EXPECT_TRUE(game_pool_shutdown());
  }

  // The result is null for an index with no allocator, and the helpers below use it unchecked, so
  // they may be given registered indices only.
  static stream2_allocator* allocator(uint32_t index) { return stream2_get_allocator(index); }

  // Where an allocator's own split pool starts on either side.
  static uintptr_t cpu_base(uint32_t index) {
    // Converted to an integer because the tests subtract the bases of different pools to get
    // offsets within a shared range.
    return reinterpret_cast<uintptr_t>(allocator(index)->get_backing()->private_get_base());
  }
  static uintptr_t gpu_base(uint32_t index) {
    // The gpu side is a pool of its own, reached through the cpu one, so this works only for
    // allocators backed by a split pool.
    return reinterpret_cast<uintptr_t>(allocator(index)->get_backing()->private_get_gpu_pool()->private_get_base());
  }

  // Keeps the order of the members, so the comparisons in the tests check the order as well as the
  // names.
  static std::vector<std::string> member_names(const stream2_allocator_group* group) {
    std::vector<std::string> names;
    for (int i = 0; i < group->member_count; ++i) names.push_back(group->members[i]->get_name());
    return names;
  }

  // The sums of the members' totals, as the budget check counts them.
  static void totals(const stream2_allocator_group* group, std::initializer_list<uint32_t> uncounted, int64_t* cpu,
                     int64_t* gpu) {
    *cpu = *gpu = 0;
    // Members listed in uncounted are skipped by identity. The zone test leaves out allocator 30
    // this way, because it reports the whole address-space figure and would swamp the sum. With an
    // empty list all members count.
    for (int i = 0; i < group->member_count; ++i) {
      bool skip = false;
      for (uint32_t index : uncounted) skip |= group->members[i] == allocator(index);
      if (skip) continue;
      *cpu += group->members[i]->cpu_total();
      *gpu += group->members[i]->gpu_total();
    }
  }

  static uint32_t address_space() {
    // A fresh dynamic pool reports the address-space figure as its free size, so the tests read
    // the value from here and do not repeat it as a constant.
    dynamic_mempool probe("probe");
    return static_cast<uint32_t>(probe.private_get_free());
  }
};

TEST(pool_setup_lifecycle, needs_the_streaming_system_and_outlives_it) {
  Suppress_errors = true;
  // Nothing may be left half built by the failure, which the next check and the later successful
  // set-up confirm.
  EXPECT_FALSE(game_pool_setup(test_permanent_pool())) << "no streaming system to register with";
  EXPECT_FALSE(game_pool_is_set_up());
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  ASSERT_TRUE(game_stream2_register(nullptr));
  // Noted after the streaming system is up, so that the comparison at the end covers only what the
  // pools themselves took.
  uint32_t permanent_before = test_permanent_pool()->get_offset();
  ASSERT_TRUE(game_pool_setup(test_permanent_pool()));
  EXPECT_TRUE(game_pool_setup(test_permanent_pool())) << "a second call changes nothing";
  EXPECT_GT(test_permanent_pool()->get_offset(), permanent_before);
  // The refusal must leave the pools standing. After stream2_shutdown has dropped the allocators,
  // the same call succeeds.
  EXPECT_FALSE(game_pool_shutdown()) << "allocators still point into the pools";
  EXPECT_TRUE(game_pool_is_set_up());
  stream2_shutdown();
  EXPECT_TRUE(game_pool_shutdown());
  EXPECT_FALSE(game_pool_is_set_up());
  EXPECT_EQ(permanent_before, test_permanent_pool()->get_offset()) << "the permanent blocks are given back";

  // A second start-up builds everything afresh.
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  ASSERT_TRUE(game_stream2_register(nullptr));
  ASSERT_TRUE(game_pool_setup(test_permanent_pool()));
  // Allocator 41 is the highest index the game registers, so finding it by name shows that the
  // second set-up ran through to its end.
  EXPECT_STREQ("TOD_luts", stream2_get_allocator(41)->get_name());
  stream2_shutdown();
  EXPECT_TRUE(game_pool_shutdown());
  Suppress_errors = false;
}

// The game's permanent blocks come from the pool its host hands it, and go back to it.
TEST(pool_setup_lifecycle, takes_its_permanent_blocks_from_the_pool_it_is_handed) {
  Suppress_errors = true;
  // A pool used by no other test. Its offset therefore starts at 0 and must return to exactly 0
  // after the shutdown.
  static fixed_mempool<TEST_PERMANENT_POOL_SIZE> handed("handed permanent", 64, 0, fixed_mempool_static);
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  ASSERT_TRUE(game_stream2_register(nullptr));
  EXPECT_FALSE(game_pool_setup(nullptr)) << "no pool to take the permanent blocks from";
  EXPECT_FALSE(game_pool_is_set_up());
  // Guards against the set-up using the shared permanent pool while it has been given a different
  // one.
  uint32_t other_before = test_permanent_pool()->get_offset();
  ASSERT_TRUE(game_pool_setup(&handed));
  EXPECT_GT(handed.get_offset(), 0u);
  EXPECT_EQ(other_before, test_permanent_pool()->get_offset()) << "another permanent pool is not touched";
  stream2_shutdown();
  EXPECT_TRUE(game_pool_shutdown());
  EXPECT_EQ(0u, handed.get_offset());
  Suppress_errors = false;
}

// Every notifier value differs from the last, so each section's close names its label.
void counting_notifier(qmem_status_elt* out) {
  // Kept across calls, so the values run 1, 2, 3 and so on and never repeat, even after the memory
  // status is reset.
  static int64_t calls = 0;
  out->bytes = ++calls;
}

TEST(pool_setup_sections, run_in_order_under_their_tracking_labels) {
  Suppress_errors = true;
  ASSERT_TRUE(stream2_init(test_stream2_settings()));
  ASSERT_TRUE(game_stream2_register(nullptr));
  // Starts from a clean status, so that the labels found below belong to this set-up alone. The
  // notifier must be in place before the pools are built.
  memory_status_reset();
  memory_status_enable(true);
  ASSERT_TRUE(memory_status_add_notifier(counting_notifier, "calls"));
  stdout_capture quiet;
  debugger_capture output;
  EXPECT_TRUE(game_pool_setup(test_permanent_pool()));
  // Read before anything is shut down, so the text covers the set-up and nothing after it.
  std::string text = output.text();
  quiet.stop();
  memory_status_reset();
  stream2_shutdown();
  EXPECT_TRUE(game_pool_shutdown());
  Suppress_errors = false;

  std::vector<std::string> labels;
  const std::string START = "MEMT : ", END = "    consumed....\n";
  // Walks through every START marker. A marker counts as the close of a section if END follows on
  // the same line and the text after the marker does not begin with a bracket. The label is what
  // lies between the two, quotes included: a line reading MEMT : "INIT Zone Pools" and then END
  // gives "INIT Zone Pools" with its quotes.
  for (size_t at = text.find(START); at != std::string::npos; at = text.find(START, at + 1)) {
    size_t end = text.find(END, at);
    size_t line_end = text.find('\n', at);
    if (end != std::string::npos && end < line_end + 1 && text[at + START.size()] != '(') {
      labels.push_back(text.substr(at + START.size(), end - at - START.size()));
    }
  }
  // Order and repeats both matter. The interface label is expected twice in a row, because two
  // sections run under it.
  const std::vector<std::string> expected = {
      "\"INIT Animation_mempool\"",
      "\"INIT Permanent_player_mesh_mempool\"",
      "\"INIT Weapon_high_res_mempool\"",
      "\"INIT Cloth_sim_mempool\"",
      "\"INIT Time_of_day_mempool\"",
      "\"INIT Zone Pools\"",
      "\"INIT Coop_remote_player_mempool\"",
      "\"INIT Small_smesh_mempool\"",
      "\"INIT Large_smesh_mempool\"",
      "\"INIT Cutscene_mempool\"",
      "\"INIT shaderball_mempool\"",
      "\"INIT Vehicle_fully_customizable_mempool\"",
      "\"INIT ZScene_asset_mempool\"",
      "\"INIT Interface_mempool\"",
      "\"INIT Interface_mempool\"",
      "\"INIT Decals_mempool\"",
      "\"INIT Vehicle customization cameras\"",
      "\"Init LUT pools\"",
  };
  EXPECT_EQ(expected, labels) << text;
}

// The expected state of one allocator. The totals are signed and wider than the maxima, so that -1
// can mark the address-space figure without clashing with a real size.
struct allocator_row {
  uint32_t index;
  const char* name;
  int capabilities;  // 6 single-container mempool, 3 virtual mempool, 15 dynamic, else 7
  uint32_t cpu_max, gpu_max;
  int64_t cpu_total, gpu_total;  // -1: the address-space constant
};

TEST_F(pool_setup_test, every_allocator_has_its_name_class_maxima_and_totals) {
  const int64_t SPACE = -1;
  const uint32_t ANIMATION = GAME_ANIMATION_CPU_BYTES, INTERFACE = GAME_INTERFACE_CPU_BYTES;
  const uint32_t DECALS = GAME_DECALS_CPU_BYTES, LUT = GAME_LUT_CPU_BYTES;
  // A maximum limits a single container and a total covers the whole pool, so for the slot
  // allocators their quotient is the number of slots. "Vehicle slots" has 0x3C00000 / 0x400000 =
  // 15, and "Character slots" has 25 on both sides. The virtual pools report a gpu maximum but a
  // gpu total of 0.
  const allocator_row ROWS[] = {
      {1, "Vehicle slots", 7, 0x400000, 0, 0x3C00000, 0},
      {2, "Vehicle Fully Cust slots", 7, 0x400000, 0, 0x800000, 0},
      {3, "Character slots", 7, 0x14000, 0x200000, 0x1F4000, 0x3200000},
      {4, "Character high res slots", 7, 0x9800, 0x280000, 0x9800, 0x280000},
      {5, "CS High Res slots", 7, 0x9800, 0x280000, 0x26000, 0xA00000},
      {6, "Player slots", 7, 0x4000, 0x3000, 0x8000, 0x6000},
      {7, "item preload", 7, 0x200000, 0xCC0000, 0x200000, 0xCC0000},
      {8, "cutscene", 7, 0x44CE000, 0x43C0000, 0x44CE000, 0x43C0000},
      {9, "zscene", 6, 0x200000, 0, 0x200000, 0},
      {10, "customization streaming", 3, 0x700000, 0x700000, 0x700000, 0},
      {11, "customization logo", 3, 0x80000, 0x80000, 0x80000, 0},
      {12, "Customization compositing", 7, 0x14000, 0x21F8000, 0x14000, 0x21F8000},
      {13, "cust shaderball slots", 7, 0x400, 0x2000, 0x800, 0x4000},
      {14, "Compositing render target", 7, 0x10000, 0x1008000, 0x10000, 0x1008000},
      {15, "Small smesh slots", 7, 0x1000, 0x20000, 0x6000, 0xC0000},
      {16, "Large smesh slots", 7, 0x5000, 0x80000, 0x14000, 0x200000},
      {17, "weapon high res gpu", 6, 0x4000, 0x400000, 0x4000, 0x400000},
      {18, "time of day", 6, 0x1400, 0x200000, 0x1400, 0x200000},
      {19, "interface streaming", 7, INTERFACE, 0xF00000, INTERFACE, 0xF00000},
      {20, "Interface slots", 7, 0x85000, 0x400, 0x85000, 0x400},
      {21, "interface image gpu compacting", 7, 0x80000, 0x1400000, 0x80000, 0x1400000},
      {22, "effect preload", 7, 0x500000, 0xF00000, 0x500000, 0xF00000},
      {23, "decal mempool", 7, DECALS, 0x80000, DECALS, 0x80000},
      {24, "debug_superzone", 7, 0x3E1C000, 0xE500000, 0x3E1C000, 0xE500000},
      {25, "test_level_mip_streaming", 15, 0, 0, SPACE, SPACE},
      {26, "zone always loaded", 7, 0xC00000, 0x4B00000, 0xC00000, 0x4B00000},
      {28, "medium lod level allocator", 7, 0x604000, 0xC00000, 0x2A1C000, 0x5400000},
      {29, "high lod level allocator", 7, 0x100000, 0xA00000, 0x400000, 0x2800000},
      {30, "mip_streaming", 15, 0, 0, SPACE, SPACE},
      {31, "interiors", 6, 0x400000, 0x1E00000, 0x400000, 0x1E00000},
      {32, "modal gameplay", 7, 0x400000, 0xA00000, 0x400000, 0xA00000},
      {33, "large modal gameplay", 7, 0x800000, 0x2800000, 0x800000, 0x2800000},
      {36, "Texture compression scratch", 7, 0x3C00000, 0, 0x3C00000, 0},
      {37, "morph preload mempool", 7, ANIMATION, 0, ANIMATION, 0},
      {38, "level container cache", 7, 0x16000, 0, 0xB0000, 0},
      {39, "vehicle_customization_cameras", 3, 0, 0, 0, 0},
      {40, "zone header cache", 3, 0x200000, 0x200000, 0x200000, 0},
      {41, "TOD_luts", 6, LUT, 0x30000, LUT, 0x30000},
  };
  const uint32_t space = address_space();
  int found = 0;
  // Counting across the index range catches an allocator that is registered but absent from the
  // table. Indices 1 to 41 without the three free ones make 38, which is the number of rows.
  for (uint32_t index = 1; index < 254; ++index) found += allocator(index) ? 1 : 0;
  EXPECT_EQ(static_cast<int>(sizeof ROWS / sizeof ROWS[0]), found) << "27, 34 and 35 stay free";
  for (const allocator_row& row : ROWS) {
    SCOPED_TRACE(row.name);
    stream2_allocator* a = allocator(row.index);
    ASSERT_NE(nullptr, a);
    EXPECT_STREQ(row.name, a->get_name());
    // The lookup by name has to lead back to the same index, so two allocators cannot share a name
    // unnoticed.
    EXPECT_EQ(row.index, stream2_find_allocator(row.name));
    EXPECT_EQ(row.capabilities, a->capabilities());
    // Both start at 1, so a call that failed to write them could not pass for the zero maxima some
    // rows expect.
    uint32_t cpu = 1, gpu = 1;
    a->get_max_sizes(&cpu, &gpu);
    // Dynamic allocators have no fixed maximum. Their rows hold 0 as a filler, and the
    // address-space figure is expected in its place.
    bool dynamic = row.capabilities == 15;
    EXPECT_EQ(dynamic ? space : row.cpu_max, cpu);
    EXPECT_EQ(dynamic ? space : row.gpu_max, gpu);
    EXPECT_EQ(row.cpu_total == SPACE ? static_cast<int>(space) : row.cpu_total, a->cpu_total());
    EXPECT_EQ(row.gpu_total == SPACE ? static_cast<int>(space) : row.gpu_total, a->gpu_total());
    EXPECT_TRUE(a->is_empty());
  }
}

// The largest container one container type may hold. The figures repeat the maxima of the
// allocators that serve the type: types 3, 4 and 5 all carry those of "item preload".
struct fit_row {
  uint8_t type;
  uint32_t cpu_max, gpu_max;  // both 0 with dynamic set: the address-space constant
  bool dynamic;
};

class container_fit_test : public pool_setup_test {
 protected:
  void SetUp() override {
    pool_setup_test::SetUp();
    // Sized before the scratch pool is pointed at it and not to be resized afterwards, since that
    // could move the memory away from under the pool.
    scratch_memory.resize(1 << 16);
    scratch.init(scratch_memory.data(), scratch_memory.size(), "scratch", 4, 0);
    stream2_prim_type_def def;
    // Clears the fields that are not set below, so the registration sees zeros and not leftover
    // stack contents.
    memset(&def, 0, sizeof def);
    def.id = BUDGETED;
    strcpy(def.name, "Budgeted pair");
    def.cpu_alignment = 1;
    def.gpu_alignment = 1;
    // The first flag makes the gpu size of a pair count against the gpu maximum. The second lets a
    // pair be added by name with no files on disk.
    def.flags = PRIM_TYPE_GPU_BUDGET | PRIM_TYPE_NO_FILES;
    ASSERT_TRUE(stream2_register_prim_type(def, nullptr));
  }

  // A container of the type holding one critical pair of the given sizes, fitted on finish.
  void build(const std::string& name, uint8_t type, uint32_t cpu, uint32_t gpu) {
    ASSERT_TRUE(stream2_container_start(name.c_str(), &containers, &scratch, type, 0, 0, nullptr, 4));
    // The sizes are only declared, so a container can claim many megabytes without that much data
    // being supplied.
    stream2_prepackaged sizes = {PRIM_PAIR, 0, cpu, gpu};
    std::string prim = name + ".prim";
    ASSERT_NE(nullptr, stream2_container_add_prim(prim.c_str(), BUDGETED, 0, 0, PRIM_PAIR, &sizes, nullptr));
    // Must succeed for oversized containers too: going over a maximum is reported in the log and
    // does not stop the build, which is why the test looks at log lines.
    ASSERT_NE(nullptr, stream2_container_finish(false, nullptr, 0));
  }

  // Members are destroyed after TearDown has run, so the containers' memory is still there while
  // the streaming system shuts down.
  dynamic_mempool containers{"containers"};
  std::vector<uint8_t> scratch_memory;
  mempool scratch;
};

TEST_F(container_fit_test, every_game_container_type_fits_against_its_allocators_maxima) {
  const fit_row ROWS[] = {
      {1, 0x400000, 0, false},         // Vehicle
      {2, 0x400000, 0, false},         // Vehicle Fully Customizable
      {3, 0x200000, 0xCC0000, false},  // Items Preload Mempool
      {4, 0x200000, 0xCC0000, false},  // Items
      {5, 0x200000, 0xCC0000, false},  // Items Preload
      {6, 0x4000, 0x400000, false},    // Weapon High Res
      {7, 0x14000, 0x200000, false},   // Character
      {8, 0x9800, 0x280000, false},    // Character High Res
      {9, 0x4000, 0x3000, false},      // Player
      {10, 0x700000, 0x700000, false},  // Cust Component
      {11, 0x80000, 0x80000, false},    // Cust Logo
      {12, 0x14000, 0x21F8000, false},  // Cust Composite
      {13, 0x400, 0x2000, false},       // Cust Shaderball
      {14, 0x1000, 0x20000, false},     // Small static mesh
      {15, 0x5000, 0x80000, false},     // Large static mesh
      {16, 0x400000, 0xA00000, false},  // Environmental item
      {17, 0x1400, 0x200000, false},    // Skybox
      {18, 0x44CE000, 0x43C0000, false},  // Cutscene
      {19, 0x200000, 0, false},           // Zscene
      {21, 0x85000, 0x400, false},        // UI
      {22, 0x80000, 0x1400000, false},    // UI peg
      {23, 0x500000, 0xF00000, false},    // Effects Preload
      {26, GAME_DECALS_CPU_BYTES, GAME_DECALS_GPU_BYTES, false},  // Decal
      {27, 0xC00000, 0x4B00000, false},   // Level Always Loaded
      {28, 0, 0, true},                   // Level Always Loaded Peg
      {29, 0x604000, 0xC00000, false},    // Zone
      {30, 0x100000, 0xA00000, false},    // Zone (High LOD)
      {31, 0x400000, 0x1E00000, false},   // Interior zone
      {32, 0x604000, 0xC00000, false},    // Large interior zone
      {33, 0x400000, 0xA00000, false},    // mission
      {34, 0x800000, 0x2800000, false},   // large mission
      {35, 0x400000, 0xA00000, false},    // activity_type
      {38, 0x1400, 0x200000, false},      // Mission_Skybox
      {39, 0x400000, 0xA00000, false},    // mission model data
      {40, 0x800000, 0x2800000, false},   // large mission model data
      {41, 0, 0, false},                  // Vehicle customization camera
      {42, GAME_LUT_CPU_BYTES, GAME_LUT_GPU_BYTES, false},  // LUT
  };
  const uint32_t space = address_space();
  for (const fit_row& row : ROWS) {
    const char* type_name = stream2_get_container_type(row.type)->name;
    SCOPED_TRACE(type_name);
    // A type served by a dynamic allocator uses the address-space figure. It must lie below the
    // 32-bit maximum, or adding one byte further down would wrap to 0 and appear to fit.
    uint32_t cpu = row.dynamic ? space : row.cpu_max, gpu = row.dynamic ? space : row.gpu_max;
    std::string name = "fit" + std::to_string(row.type);
    // Cleared before each of the three builds, so that a count covers one build only.
    log.lines.clear();
    build(name + "_exact", row.type, cpu, gpu);
    EXPECT_EQ(0u, log.lines.size()) << "the maxima themselves fit\n" << log.all();

    // Quotes the group's limits and not the size that was asked for, so one text serves both
    // oversized builds. For type 9 the figures are 16384 and 12288, grouped by thousands.
    std::string maxima = std::string("The maximum size for this group is (") + format_thousands(cpu) +
                         " cpu bytes, " + format_thousands(gpu) + " gpu bytes)";
    log.lines.clear();
    // One byte over on the cpu side with the gpu side exactly at its limit; the next build swaps
    // the two. Each must give exactly one message, so the sides are checked separately.
    build(name + "_cpu", row.type, cpu + 1, gpu);
    EXPECT_EQ(1, log.count(maxima)) << log.all();
    log.lines.clear();
    build(name + "_gpu", row.type, cpu, gpu + 1);
    EXPECT_EQ(1, log.count(maxima)) << log.all();
  }
}

TEST_F(pool_setup_test, zone_groups_overlay_one_range_inside_the_budgets) {
  const game_pool_groups* groups = game_pool_get_groups();
  ASSERT_NE(nullptr, groups->zone[0]);
  ASSERT_NE(nullptr, groups->zone[1]);
  ASSERT_NE(nullptr, groups->zone[2]);
  // The three groups share one address range. The second and third have their first four members
  // in common and differ in what follows them.
  EXPECT_EQ((std::vector<std::string>{"debug_superzone", "test_level_mip_streaming"}), member_names(groups->zone[0]));
  EXPECT_EQ((std::vector<std::string>{"medium lod level allocator", "high lod level allocator", "mip_streaming",
                                      "zone always loaded", "interiors", "modal gameplay"}),
            member_names(groups->zone[1]));
  EXPECT_EQ((std::vector<std::string>{"medium lod level allocator", "high lod level allocator", "mip_streaming",
                                      "zone always loaded", "large modal gameplay"}),
            member_names(groups->zone[2]));

  // Offsets from the start of the zone range, where A's one stack begins.
  uintptr_t cpu = cpu_base(24), gpu = gpu_base(24);
  EXPECT_NE(0u, cpu) << "the range is real address space";
  // The pool sits behind the two level allocators: 0x2A1C000 + 0x400000 = 0x2E1C000 for the cpu,
  // and 0x5400000 + 0x2800000 = 0x7C00000 for the gpu.
  EXPECT_EQ(0x2E1C000u, cpu_base(26) - cpu);
  EXPECT_EQ(0x7C00000u, gpu_base(26) - gpu);
  // Interiors follow the always-loaded pool, so its size is added: 0x2E1C000 + 0xC00000 =
  // 0x3A1C000, and on the gpu 0x7C00000 + 0x4B00000 = 0xC700000.
  EXPECT_EQ(0x3A1C000u, cpu_base(31) - cpu);
  EXPECT_EQ(0xC700000u, gpu_base(31) - gpu);
  // Modal gameplay follows interiors, another 0x400000 further on the cpu side and 0x1E00000
  // further on the gpu side.
  EXPECT_EQ(0x3E1C000u, cpu_base(32) - cpu);
  EXPECT_EQ(0xE500000u, gpu_base(32) - gpu);
  EXPECT_EQ(0x3A1C000u, cpu_base(33) - cpu) << "C's large stack lands where B's interiors are";
  EXPECT_EQ(0xC700000u, gpu_base(33) - gpu);

  int64_t b_cpu, b_gpu, c_cpu, c_gpu;
  // The sums of the second and third group agree because the large modal stack is as big as
  // interiors and modal gameplay together: 0x400000 + 0x400000 = 0x800000 on the cpu side,
  // 0x1E00000 + 0xA00000 = 0x2800000 on the gpu side.
  totals(groups->zone[1], {30}, &b_cpu, &b_gpu);
  totals(groups->zone[2], {30}, &c_cpu, &c_gpu);
  EXPECT_EQ(0x421C000, b_cpu);
  EXPECT_EQ(0xEF00000, b_gpu);
  EXPECT_EQ(0x421C000, c_cpu);
  EXPECT_EQ(0xEF00000, c_gpu);
  // The room left is 0x80000 bytes on the cpu side but only 4 bytes on the gpu side, so almost any
  // growth of a gpu pool in these groups breaks the limit.
  EXPECT_LE(b_cpu, 0x429C000);
  EXPECT_LE(b_gpu, 0xEF00004);
  // A's stack spans exactly the two level allocators, the always-loaded pool and interiors.
  int64_t spanned_cpu = 0, spanned_gpu = 0;
  // The cpu sizes add up to 0x3E1C000, which is also where modal gameplay begins. The first group
  // therefore ends before that pool and does not overlay it.
  for (uint32_t index : {28, 29, 26, 31}) {
    spanned_cpu += allocator(index)->cpu_total();
    spanned_gpu += allocator(index)->gpu_total();
  }
  EXPECT_EQ(spanned_cpu, allocator(24)->cpu_total());
  EXPECT_EQ(spanned_gpu, allocator(24)->gpu_total());
}

TEST_F(pool_setup_test, cutscene_groups_fill_the_same_budgets) {
  const game_pool_groups* groups = game_pool_get_groups();
  ASSERT_NE(nullptr, groups->cutscene[0]);
  ASSERT_NE(nullptr, groups->cutscene[1]);
  ASSERT_NE(nullptr, groups->cutscene[2]);
  EXPECT_EQ((std::vector<std::string>{"cutscene", "CS High Res slots"}), member_names(groups->cutscene[0]));
  EXPECT_EQ((std::vector<std::string>{"Vehicle slots", "Character slots", "item preload", "effect preload"}),
            member_names(groups->cutscene[1]));
  EXPECT_EQ((std::vector<std::string>{"Compositing render target", "Customization compositing",
                                      "Texture compression scratch", "item preload", "effect preload"}),
            member_names(groups->cutscene[2]));
  int64_t cpu, gpu;
  // None of these groups has a dynamic member, so nothing is left out of the sums. Here they are
  // 0x44CE000 + 0x26000 = 0x44F4000 and 0x43C0000 + 0xA00000 = 0x4DC0000.
  totals(groups->cutscene[0], {}, &cpu, &gpu);
  EXPECT_EQ(0x44F4000, cpu);
  EXPECT_EQ(0x4DC0000, gpu);
  totals(groups->cutscene[1], {}, &cpu, &gpu);
  EXPECT_EQ(0x44F4000, cpu);
  EXPECT_EQ(0x4DC0000, gpu);
  // Uses the full gpu amount like the other two groups, but stays 0x1D0000 below them on the cpu
  // side.
  totals(groups->cutscene[2], {}, &cpu, &gpu);
  EXPECT_EQ(0x4324000, cpu);
  EXPECT_EQ(0x4DC0000, gpu);
  // The first two overlay one range from its start.
  EXPECT_EQ(cpu_base(8), reinterpret_cast<uintptr_t>(allocator(14)->get_backing()->private_get_base()));

  ASSERT_NE(nullptr, groups->coop_remote_player);
  EXPECT_EQ((std::vector<std::string>{"Character high res slots"}), member_names(groups->coop_remote_player));
}

TEST_F(pool_setup_test, each_overlay_keeps_the_group_it_was_switched_to) {
  const game_pool_groups* groups = game_pool_get_groups();
  EXPECT_TRUE(groups->zone_switched);
  EXPECT_TRUE(groups->coop_switched);
  EXPECT_TRUE(groups->cutscene_switched);
  // Exactly one group is active in each overlay: the third for cutscenes, the second for zones and
  // the single coop group.
  EXPECT_EQ(1, groups->cutscene[2]->active);
  EXPECT_EQ(0, groups->cutscene[0]->active);
  EXPECT_EQ(0, groups->cutscene[1]->active);
  EXPECT_EQ(0, groups->zone[0]->active);
  EXPECT_EQ(1, groups->zone[1]->active);  // later switches of other ranges leave zone B on
  EXPECT_EQ(0, groups->zone[2]->active);
  EXPECT_EQ(1, groups->coop_remote_player->active);
  // The members of the active zone group, and allocator 4, the only member of the coop group.
  // Together the four loops name each of the 38 allocators once, so a new allocator needs a place
  // in one of them.
  for (uint32_t index : {28, 29, 30, 26, 31, 32, 4}) {
    EXPECT_FALSE(allocator(index)->is_suspended()) << allocator(index)->get_name();
  }
  // Empty allocators of the overlays not switched to wait suspended; the ones shared
  // with the active group are resumed.
  for (uint32_t index : {24, 25, 33, 8, 5, 1, 3}) {
    EXPECT_TRUE(allocator(index)->is_suspended()) << allocator(index)->get_name();
  }
  // The active cutscene group. Allocators 7 and 22 are also members of the inactive second group,
  // so they show that sharing with an active group wins.
  for (uint32_t index : {14, 12, 36, 7, 22}) {
    EXPECT_FALSE(allocator(index)->is_suspended()) << allocator(index)->get_name();
  }
  // These are members of none of the groups, so switching an overlay must never suspend them.
  for (uint32_t index : {6, 17, 18, 38, 40, 15, 16, 13, 2, 9, 10, 11, 19, 20, 21, 23, 37, 39, 41}) {
    EXPECT_FALSE(allocator(index)->is_suspended()) << "ungrouped " << allocator(index)->get_name();
  }
}

}  // namespace
