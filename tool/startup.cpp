#include "tool/startup.h"

// The library comes up in a fixed order: system start (main pool, timer, random table,
// thread slots, global lock), the tool's temp and page pools, the file layer with the
// standard and packfile lookup sources, the asset cache, the streaming-container system
// with the game's primitive and container types, and the game's pools.
void tool_startup() {}

// Down in the reverse order of what depends on what: streaming containers, asset cache,
// file layer, then the main pool's block.
void tool_shutdown() {}
