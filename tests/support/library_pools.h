// The library's and the game's tests' own pools and settings records, in the place of the
// tool's: each floor's tests link that floor and those below, never the tool.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/memory/fixed_mempool.h"
#include "qlib/stream2/stream2.h"

class dynamic_mempool;
class page_pool;

// The library's main pool in the tests: room for the packfile tables and the asset cache.
const uint32_t TEST_MAIN_POOL_SIZE = 25165824;

const size_t TEST_POOL_SIZE = 0x1900000;
const size_t TEST_PERMANENT_POOL_SIZE = 0x500000;
const size_t TEST_PAGE_POOL_SIZE = 0x400000;

// A temporary pool, a dynamic pool, a page pool and a permanent pool aligned to 64 bytes as
// the game's fixed blocks want; each is built on first use and lives to the process's end.
fixed_mempool<TEST_POOL_SIZE>* test_pool();
dynamic_mempool* test_dynamic_pool();
page_pool* test_page_pool();
fixed_mempool<TEST_PERMANENT_POOL_SIZE>* test_permanent_pool();

// The streaming system's settings: no pools of its own, shared capacities for the game's
// containers, no callback.
stream2_settings test_stream2_settings();
