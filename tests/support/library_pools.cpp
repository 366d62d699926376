/*
 * Builds each pool inside its own function on the first call and returns that same object
 * afterwards, so tests in one process share whatever was allocated from it.
 */
#include "support/library_pools.h"

#include <cstring>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/page_pool.h"

fixed_mempool<TEST_POOL_SIZE>* test_pool() {
  static fixed_mempool<TEST_POOL_SIZE> pool("test pool", 1, 0, fixed_mempool_static);
  return &pool;
}

dynamic_mempool* test_dynamic_pool() {
  static dynamic_mempool pool;
  return &pool;
}

page_pool* test_page_pool() {
  static page_pool pool("test page pool", TEST_PAGE_POOL_SIZE, true);
  return &pool;
}

fixed_mempool<TEST_PERMANENT_POOL_SIZE>* test_permanent_pool() {
  static fixed_mempool<TEST_PERMANENT_POOL_SIZE> pool("test permanent pool", 64, 0, fixed_mempool_static);
  return &pool;
}

stream2_settings test_stream2_settings() {
  stream2_settings settings;
  // Fields not set below stay zero or null, which is how the pools and the callback are left out.
  memset(&settings, 0, sizeof settings);
  settings.shared_prim_capacity = 20000;
  settings.shared_instance_capacity = 40000;
  return settings;
}
