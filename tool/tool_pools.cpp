/*
 * Holds the tool's pools and fills in the settings records for the file layer and the streaming
 * system. Each pool is a function-local static, so the first call to its accessor constructs it
 * and later calls return the same address. The pools are shared by the whole process, and callers
 * must not free them.
 */
#include "tool/tool_pools.h"

#include <cstring>

#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/page_pool.h"

fixed_mempool<TOOL_POOL_SIZE>* tool_pool() {
  static fixed_mempool<TOOL_POOL_SIZE> pool("Untitled:", 1, 0, fixed_mempool_static);
  return &pool;
}

dynamic_mempool* tool_dynamic_pool() {
  static dynamic_mempool pool;
  return &pool;
}

page_pool* tool_page_pool() {
  static page_pool pool("qlib page pool", QLIB_PAGE_POOL_SIZE, true);
  return &pool;
}

fixed_mempool<PERMANENT_POOL_SIZE>* permanent_pool() {
  static fixed_mempool<PERMANENT_POOL_SIZE> pool("permanent pool", 64, 0, fixed_mempool_static);
  return &pool;
}

fixed_mempool<MIP_SCRATCH_POOL_SIZE>* mip_scratch_pool() {
  static fixed_mempool<MIP_SCRATCH_POOL_SIZE> pool("mip scratch", 64, 0, fixed_mempool_static);
  return &pool;
}

void tool_pools_create() {
  // The returned pointers are dropped on purpose: the calls fix the construction order. An
  // accessor called before this function would build its pool out of turn.
  tool_pool();
  tool_dynamic_pool();
  tool_page_pool();
  permanent_pool();
  mip_scratch_pool();
}

packfile_settings tool_packfile_settings() {
  packfile_settings settings;
  settings.max_infos = TOOL_PACKFILE_INFOS;
  settings.max_packfiles = 1024;
  settings.packfile_pool_size = 8388608;
  settings.max_temp_packfiles = 1024;
  settings.temp_pool_size = TOOL_TEMP_PACKFILE_POOL_SIZE;
  settings.option = 1;
  return settings;
}

stream2_settings tool_stream2_settings() {
  stream2_settings settings;
  // Everything not set below stays zero, which is how the record says it has no pools and no
  // callback.
  memset(&settings, 0, sizeof settings);
  settings.shared_prim_capacity = TOOL_STREAM2_SHARED_PRIMS;
  settings.shared_instance_capacity = TOOL_STREAM2_SHARED_INSTANCES;
  return settings;
}
