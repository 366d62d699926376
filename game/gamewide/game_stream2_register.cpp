/*
 * Holds two constant tables of streaming types and feeds them, row by row, to the stream2
 * registration calls. Each registration function copies a row into a fresh zeroed definition on
 * the stack, passes it on together with the caller's pool, and folds the outcome into one bool. A
 * failing row is reported and does not stop the loop, so a false result can mean that part of a
 * table was registered. The combined function runs the primitive pass and then the container pass,
 * whatever the first one answered. No state is kept here between calls.
 */
#include "game/gamewide/game_stream2_register.h"

#include <cstring>

#include "qlib/base/qerror.h"
#include "qlib/stream2/stream2.h"

const char* const MODULE = "game\\gamewide\\game_stream2_register";

// Registration always takes the pc entry of the per-platform extension lists.
const game_prim_type_row Game_prim_types[GAME_PRIM_TYPE_COUNT] = {
    {1, "Vehicles", {".ccar_pc", nullptr}, {".gcar_pc", nullptr}, 16, 16, 0},
    {2, "Vehicle cqtf", {".cqtf_pc", nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {3, "Vehicle PEG", {".cpeg_pc", ".cqbm_pc"}, {".gpeg_pc", ".gqbm_pc"}, 8, 16, 0},
    {4, "Vehicle VFX", {".cefct_pc", nullptr}, {".gefct_pc", nullptr}, 16, 16, 0},
    {35, "Material Library", {nullptr, nullptr}, {nullptr, nullptr}, 16, 1, 0},
    {5, "Character mesh", {".ccmesh_pc", nullptr}, {".gcmesh_pc", nullptr}, 16, 128, 0x02},
    {7, "Character morph", {".cmorph_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {8, "Character cqtf", {".cqtf_pc", nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {9, "Pcust mesh", {".ccmesh_pc", nullptr}, {".gcmesh_pc", nullptr}, 16, 128, 0x02},
    {10, "Pcust peg", {".cpeg_pc", nullptr}, {".gpeg_pc", nullptr}, 8, 16, 0x02},
    {11, "Pcust morph", {".cmorph_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {12, "Pcust creation morph", {".cmorph_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {13, "Customization Rig", {".rig_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {14, "Pcust logo peg", {".cqbm_pc", nullptr}, {".gqbm_pc", nullptr}, 8, 16, 0x02},
    {16, "Peg", {".cpeg_pc", ".cqbm_pc"}, {".gpeg_pc", ".gqbm_pc"}, 8, 16, 0x02},
    {17, "Low Mips", {".cqbm_pc", ".cqbm_pc"}, {".gqbm_pc", ".gqbm_pc"}, 8, 16, 0x12},
    {18, "AL peg", {".cpeg_pc", nullptr}, {".gpeg_pc", nullptr}, 8, 16, 0x12},
    {19, "Static Mesh", {".csmesh_pc", nullptr}, {".gsmesh_pc", nullptr}, 16, 128, 0x02},
    {20, "Rig", {".rig_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {15, "VFX", {".cefct_pc", nullptr}, {".gefct_pc", nullptr}, 16, 16, 0x02},
    {21, "Anim File", {".anim_pc", nullptr}, {nullptr, nullptr}, 16, 16, 0},
    {22, "Material", {"matlib_pc", nullptr}, {nullptr, nullptr}, 16, 1, 0},
    {23, "Cutscene File", {".xtbl", nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {24, "Cutscene Camera Script", {".csc_pc", nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {25, "Lightset", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {26, "QINT doc", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {27, "Qint LUA script", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {32, "Mission LUA script", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {33, "Mission override table", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {34, "Activity table file", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {29, "Zone (fast)", {".czn_pc", nullptr}, {".gzn_pc", nullptr}, 16, 16, 0x02},
    {30, "Zone (slow)", {".czn_pc", nullptr}, {".gzn_pc", nullptr}, 16, 16, 0x02},
    {31, "Level Mesh", {".clmesh_pc", nullptr}, {".glmesh_pc", nullptr}, 128, 128, 0x02},
    {36, "Tree", {".csrt_pc", nullptr}, {".gsrt_pc", nullptr}, 16, 16, 0x02},
    {37, "Foliage Mesh", {".cfmesh_pc", nullptr}, {nullptr, nullptr}, 16, 1, 0},
    {38, "Light Curve", {nullptr, nullptr}, {nullptr, nullptr}, 4, 1, 0},
    {39, "Buffer", {"", nullptr}, {"", nullptr}, 16, 16, 0x04},
    {40, "Level Mesh Collision", {".clmesh_pc", nullptr}, {nullptr, nullptr}, 128, 1, 0},
    {41, "Animation file", {".anim_pc", nullptr}, {nullptr, nullptr}, 16, 1, 0},
    {42, "Mission Conversation", {".ctdg_pc", nullptr}, {nullptr, nullptr}, 4, 1, 0},
    {43, "Vehicle customization camera", {nullptr, nullptr}, {nullptr, nullptr}, 4, 4, 0},
    {44, "Zone header (fast)", {nullptr, nullptr}, {nullptr, nullptr}, 4, 1, 0x08},
    {45, "Zone header (slow)", {nullptr, nullptr}, {nullptr, nullptr}, 4, 1, 0x08},
};

// Columns are id, name, allocator index, secondary allocator index, flags and parameter. Rows are
// not sorted by id, so a position in the table is not an id: element 2 is Character with id 7. Ids
// are unique within the table, while allocator indices may repeat, as with the three Items rows
// that share 7. Keep the row count equal to GAME_CONTAINER_TYPE_COUNT: an extra row does not
// compile, but a lacking one compiles as a zeroed row whose null name would reach strncpy.
const game_container_type_row Game_container_types[GAME_CONTAINER_TYPE_COUNT] = {
    {1, "Vehicle", 1, 0, 0, 0},
    {2, "Vehicle Fully Customizable", 2, 0, 0, 0},
    {7, "Character", 3, 0, 0, 0},
    {8, "Character High Res", 4, 0, 0, 0},
    {9, "Player", 6, 0, 0, 0},
    {10, "Cust Component", 10, 0, 0, 0},
    {12, "Cust Composite", 12, 0, 0, 0},
    {13, "Cust Shaderball", 13, 0, 0, 0},
    {11, "Cust Logo", 11, 0, 0, 0},
    {4, "Items", 7, 0, 0, 0},
    {3, "Items Preload Mempool", 7, 0, 0, 0},
    {5, "Items Preload", 7, 0, 0, 0},
    {6, "Weapon High Res", 17, 0, 0, 0},
    {14, "Small static mesh", 15, 0, 0, 0},
    {15, "Large static mesh", 16, 0, 0, 0},
    {16, "Environmental item", 32, 0, 0, 0},
    {17, "Skybox", 18, 0, 0, 0},
    {38, "Mission_Skybox", 18, 0, 0, 0},
    {18, "Cutscene", 8, 0, 0, 0},
    {19, "Zscene", 9, 0, 0, 0},
    {21, "UI", 20, 0, 0, 0},
    {22, "UI peg", 21, 0, 0, 0},
    {23, "Effects Preload", 22, 0, 0, 0},
    {24, "Effects (Vehicle)", 0, 0, 0, 0},
    {25, "Environment Effects", 0, 0, 0, 0},
    {26, "Decal", 23, 0, 0, 0},
    {27, "Level Always Loaded", 26, 0, 0, 0},
    {28, "Level Always Loaded Peg", 25, 0, 0, 0},
    {29, "Zone", 28, 38, 0x3, 750},
    {30, "Zone (High LOD)", 29, 38, 0, 0},
    {31, "Interior zone", 31, 38, 0x3, 750},
    {32, "Large interior zone", 28, 38, 0x3, 750},
    {33, "mission", 32, 0, 0, 0},
    {34, "large mission", 33, 0, 0, 0},
    {39, "mission model data", 32, 0, 0, 0},
    {40, "large mission model data", 33, 0, 0, 0},
    {35, "activity_type", 32, 0, 0, 0},
    {37, "level mesh for precache", 0, 0, 0, 0},
    {41, "Vehicle customization camera", 39, 0, 0, 0},
    {42, "LUT", 41, 0, 0, 0},
};

// Starts from true and can only be lowered to false, so one refused row decides the answer however
// many later rows succeed. The caller's pool is handed unchanged to each registration.
bool game_stream2_register_prim_types(q_allocator* pool) {
  bool all = true;
  for (const game_prim_type_row& row : Game_prim_types) {
    stream2_prim_type_def def;
    // Clears what the row does not set, and also supplies the terminating zero that the bounded
    // name copy below relies on.
    memset(&def, 0, sizeof def);
    def.id = row.id;
    // Copies at most one byte less than the field holds, so the last byte stays zero from the
    // memset. A longer name is cut short instead of running unterminated.
    strncpy(def.name, row.name, sizeof def.name - 1);
    // Cpu and gpu extensions pair up by index. For Vehicle PEG, variant 0 is .cpeg_pc with
    // .gpeg_pc and variant 1 is .cqbm_pc with .gqbm_pc; rows with a single form leave variant 1
    // null. Only pointers are copied here, and they stay valid after def is gone because the table
    // points at string literals.
    for (int variant = 0; variant < 2; ++variant) {
      def.cpu_extension[variant] = row.cpu_extension[variant];
      def.gpu_extension[variant] = row.gpu_extension[variant];
    }
    def.cpu_alignment = row.cpu_alignment;
    def.gpu_alignment = row.gpu_alignment;
    def.flags = row.flags;
    if (!stream2_register_prim_type(def, pool)) {
      Q_ERROR(MODULE, "Q_ERROR_MSG registering %s primitive type with streaming system!",
              row.name);
      // Only the result is lowered; the loop goes on, so one run reports every row that fails.
      all = false;
    }
  }
  return all;
}

// Works like the primitive pass but has only scalar fields besides the name. The allocator indices
// are passed through without a range check here, so a new row must carry an index that means
// something to the streaming system.
bool game_stream2_register_container_types(q_allocator* pool) {
  bool all = true;
  for (const game_container_type_row& row : Game_container_types) {
    stream2_container_type_def def;
    // The definition is rebuilt for each row, so nothing carries over from the previous one, and
    // the zeroed bytes again end the name.
    memset(&def, 0, sizeof def);
    def.id = row.id;
    strncpy(def.name, row.name, sizeof def.name - 1);
    def.allocator_index = row.allocator_index;
    def.secondary_allocator_index = row.secondary_allocator_index;
    def.flags = row.flags;
    // Zero for all but three rows: Zone, Interior zone and Large interior zone carry 750 together
    // with flags 0x3. Zone (High LOD) shares their secondary index 38 but has zero for both.
    def.parameter = row.parameter;
    if (!stream2_register_container_type(def, pool)) {
      Q_ERROR(MODULE, "Error registering %s container type with streaming system!", row.name);
      all = false;
    }
  }
  return all;
}

// Both results go into locals before they are combined. Writing the two calls directly around the
// && would skip the container types whenever a primitive type failed; as it stands, a primitive
// failure still lets all 40 container rows be tried, and the answer is false.
bool game_stream2_register(q_allocator* pool) {
  bool prims = game_stream2_register_prim_types(pool);
  bool containers = game_stream2_register_container_types(pool);
  return prims && containers;
}
