// Loading an asm file of any bytes from memory, with the tool's registries: a normal load,
// the same load again (containers exist: records are read through and packed ones get
// override entries), verify mode and keep-sizes mode against what the first load made,
// then stub mode into an empty registry; once more in big-endian order. Whatever was
// accepted is written back, and the written file must load again (files with name tables).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_memory_report.h"

namespace {

dynamic_mempool& container_pool() {
  static dynamic_mempool pool("fuzz containers");
  return pool;
}

mempool& scratch_pool() {
  static std::vector<uint8_t> memory(8u << 20);
  static mempool pool(memory.data(), memory.size(), "fuzz scratch", 4, 0);
  return pool;
}

bool load(const uint8_t* bytes, size_t size, stream2_load_options options) {
  // The reader gets exactly the input's bytes, so that a read past them is caught.
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, bytes, size);
  cfile* file = cf_open_memory(copy, static_cast<uint32_t>(size), "rb", 0, "fuzz.asm_pc");
  bool loaded = stream2_asm_load(file, nullptr, &container_pool(), &scratch_pool(), nullptr, &options);
  cf_close(file);
  free(copy);
  if (scratch_pool().private_get_used() != 0) fuzz_fail("the asm load left its scratch pool in use");
  return loaded;
}

void clear_registry() {
  stream2_report_sets_clear();
  container_pool().private_clear(__FILE__, __LINE__);
}

// Writes the registry as an asm file and reads it into a fresh registry.
void save_and_reload(target_platform platform, bool must_load) {
  const std::string path = fuzz_folder() + "/saved.asm_pc";
  if (!stream2_asm_save(path.c_str(), /*write_str2=*/false, platform, nullptr)) return;
  clear_registry();
  platform_scope scope(platform);
  cfile* file = cf_open(path.c_str(), "rb");
  if (!file) fuzz_fail("the saved asm file cannot be opened");
  uint32_t size = cf_size(file);
  std::vector<uint8_t> bytes(size ? size : 1);
  if (cf_read(bytes.data(), size, file) != size) fuzz_fail("the saved asm file cannot be read");
  cf_close(file);
  if (!load(bytes.data(), size, {0, 0, 0, 0}) && must_load) fuzz_fail("an asm file the writer made does not load");
}

// Files of version 8 on carry name tables. Older files give ids as they stand, also ids
// the running program has not registered, which a file with tables cannot name: those are
// written but not expected to read back.
bool has_name_tables(const uint8_t* data, size_t size) {
  return size >= 6 && load_u16(data + 4, swap_bytes) >= 8;
}

void run(const uint8_t* data, size_t size, target_platform platform) {
  platform_scope scope(platform);
  if (load(data, size, {0, 0, 0, 0})) {
    load(data, size, {0, 0, 0, 0});
    load(data, size, {0, 1, 0, 0});
    load(data, size, {1, 0, 0, 1});
    save_and_reload(platform, has_name_tables(data, size));
  }
  clear_registry();
  load(data, size, {0, 0, 1, 0});
  clear_registry();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  clear_registry();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  run(data, size, PLATFORM_PC);
  run(data, size, PLATFORM_PS3);
  return 0;
}
