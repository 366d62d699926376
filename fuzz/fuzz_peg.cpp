// Pegs of any bytes: peg_prepare over the bytes as a CPU part (names only, then with data
// resolved, then with the bytes past the header's cpu size as the GPU part), and the two
// file loaders, peg_load_cpu and peg_load of a CPU / GPU file pair, in both byte orders.
// Every name and every resolved frame's data is read whole, so that the address sanitizer
// sees any range the reader let through outside the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/bmpman/peg.h"
#include "qlib/memory/dynamic_mempool.h"

namespace {

dynamic_mempool& peg_pool() {
  static dynamic_mempool pool("fuzz pegs");
  return pool;
}

// An exact heap copy of part of the input.
uint8_t* copy_of(const uint8_t* data, size_t size) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  return copy;
}

void touch_peg(const peg_header* header, bool data_resolved) {
  if (!header) return;
  for (uint32_t k = 0; k < header->frame_count; ++k) {
    const peg_frame& frame = header->frames[k];
    fuzz_touch_string(frame.name);
    if (data_resolved && frame.data) fuzz_touch(frame.data, frame.size);
    if (!data_resolved && frame.data) fuzz_fail("a frame's data was resolved when it was not asked for");
  }
}

void prepare(const uint8_t* data, size_t size, size_t cut) {
  for (int resolve = 0; resolve <= 1; ++resolve) {
    uint8_t* cpu = copy_of(data, size);
    peg_header* header = peg_prepare(cpu, static_cast<uint32_t>(size), "fuzz.cpeg_pc", nullptr, 0, resolve != 0,
                                     &peg_pool());
    touch_peg(header, resolve != 0);
    // The CPU part is the caller's here: only the header block goes back to the pool.
    if (header) peg_pool().private_free(header, __FILE__, __LINE__);
    free(cpu);
  }
  uint8_t* cpu = copy_of(data, cut);
  uint8_t* gpu = copy_of(data + cut, size - cut);
  peg_header* header = peg_prepare(cpu, static_cast<uint32_t>(cut), "fuzz.cpeg_pc", gpu,
                                   static_cast<uint32_t>(size - cut), true, &peg_pool());
  touch_peg(header, true);
  if (header) peg_pool().private_free(header, __FILE__, __LINE__);
  free(cpu);
  free(gpu);
}

void load_files(const uint8_t* data, size_t size, size_t cut) {
  const std::string single = fuzz_write_file("single.cqbm_pc", data, size);
  peg_header* header = peg_load_cpu(single.c_str(), &peg_pool());
  touch_peg(header, false);
  peg_release(header, &peg_pool());
  header = peg_load(single.c_str(), &peg_pool());
  touch_peg(header, true);
  peg_release(header, &peg_pool());

  const std::string cpu = fuzz_write_file("pair.cpeg_pc", data, cut);
  fuzz_write_file("pair.gpeg_pc", data + cut, size - cut);
  header = peg_load(cpu.c_str(), &peg_pool());
  touch_peg(header, true);
  peg_release(header, &peg_pool());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  for (target_platform platform : {PLATFORM_PC, PLATFORM_PS3}) {
    platform_scope scope(platform);
    // A seed made of a CPU part followed by its GPU part splits where the header says.
    size_t cut = size;
    if (size >= PEG_HEADER_SIZE) {
      uint32_t cpu_size = load_u32(data + 8, swap_bytes);
      if (cpu_size < size) cut = cpu_size;
    }
    prepare(data, size, cut);
    load_files(data, size, cut);
  }
  if (peg_pool().private_get_used() != 0) fuzz_fail("a peg load kept memory after its release");
  return 0;
}
