// The tool's own memory and the sizes it gives the library: its static pools, made in the
// tool's order at start-up and handed to the library and the game, and the settings
// records of the file layer's packfile tables and of the streaming system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/cfile/packfile_read.h"
#include "qlib/memory/fixed_mempool.h"
#include "qlib/stream2/stream2.h"

class dynamic_mempool;
class page_pool;

// The tool's main pool size.
const uint32_t TOOL_MAIN_POOL_SIZE = 25165824;

// The tool's static pools. tool_pools_create builds them in the tool's order (the temp
// pool "Untitled:", the unnamed dynamic pool, the "qlib page pool", then "permanent
// pool" and "mip scratch"); each accessor also builds its own pool on first use. They
// live until the process ends; their storage is not touched until handed out.
const size_t TOOL_POOL_SIZE = 0x1900000;
const size_t PERMANENT_POOL_SIZE = 0x500000;
const size_t MIP_SCRATCH_POOL_SIZE = 0x100000;
const size_t QLIB_PAGE_POOL_SIZE = 0x400000;

void tool_pools_create();
fixed_mempool<TOOL_POOL_SIZE>* tool_pool();
dynamic_mempool* tool_dynamic_pool();
page_pool* tool_page_pool();
fixed_mempool<PERMANENT_POOL_SIZE>* permanent_pool();
fixed_mempool<MIP_SCRATCH_POOL_SIZE>* mip_scratch_pool();

// The streaming system's shared capacities in the tool.
const int32_t TOOL_STREAM2_SHARED_PRIMS = 20000;
const int32_t TOOL_STREAM2_SHARED_INSTANCES = 40000;

// The mount table and the "temp packfile" pool hold the largest packfile the writer makes
// (163 839 entries, 9 830 400 name bytes: 20 316 168 bytes of entries, names and stored
// directory), so that every packfile the tool builds it can list and extract. Their pages
// stay untouched zeros until a packfile fills them, so start-up costs no more; the main
// pool that carries them grows by what they add.
const uint32_t TOOL_PACKFILE_INFOS = 163840;
const uint32_t TOOL_TEMP_PACKFILE_POOL_SIZE = 25165824;
const uint32_t TOOL_PACKFILE_TABLES_GROWTH = 20971520;

// The file layer's packfile tables, sized for the tool.
packfile_settings tool_packfile_settings();

// The streaming system's settings record: no pools of its own, the tool's shared
// capacities, no callback.
stream2_settings tool_stream2_settings();
