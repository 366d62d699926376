// Data file headers of any bytes: q_file_header_check over the bytes in memory (at the
// start, and behind a few bytes of something else), and q_file_header_load of the bytes as
// a file with both first-read sizes; in both byte orders. The names are walked with the
// accessors and the payload read whole; neither may leave the bytes given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "qlib/asset/q_file_header.h"
#include "qlib/base/platform.h"
#include "qlib/memory/dynamic_mempool.h"

namespace {

const uint32_t MAX_NAMES_WALKED = 1u << 16;

dynamic_mempool& header_pool() {
  static dynamic_mempool pool("fuzz file headers");
  return pool;
}

// Walks the names and reads the payload; both must lie inside [begin, end).
void walk(const q_file_header* header, const uint8_t* begin, const uint8_t* end) {
  uint32_t walked = 0;
  for (const char* name = q_file_header_names(header); name && walked < MAX_NAMES_WALKED;
       name = q_file_header_next_name(header, name), ++walked) {
    const uint8_t* at = reinterpret_cast<const uint8_t*>(name);
    if (at < begin || at >= end) fuzz_fail("a name lies outside the bytes");
    fuzz_touch_string(name);
  }
  const uint8_t* payload = q_file_header_payload(header);
  uint32_t payload_size = q_file_header_payload_size(header);
  if (payload < begin || payload > end || payload_size > uint64_t(end - payload)) {
    fuzz_fail("the payload lies outside the bytes");
  }
  fuzz_touch(payload, payload_size);
}

void check_in_memory(const uint8_t* data, size_t size, uint32_t lead) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(lead + size + 1));
  memset(copy, 0xAB, lead);
  if (size) memcpy(copy + lead, data, size);
  uint32_t buffer_size = static_cast<uint32_t>(lead + size);
  uint32_t position = lead;
  q_file_header header;
  if (q_file_header_check(copy, buffer_size, &position, true, &header)) {
    if (position < lead || position > buffer_size) fuzz_fail("the position left the buffer");
    walk(&header, copy + lead, copy + buffer_size);
  } else if (position != lead) {
    fuzz_fail("a refused header moved the position");
  }
  free(copy);
}

void check_file(const std::string& path, uint32_t extra, bool small_first_read, size_t size) {
  uint32_t payload_bytes = 0;
  q_file_header* header =
      q_file_header_load(path.c_str(), &header_pool(), /*report=*/true, extra, small_first_read, &payload_bytes);
  if (!header) return;
  if (payload_bytes != q_file_header_payload_size(header)) fuzz_fail("the payload byte counts differ");
  walk(header, header->bytes, header->bytes + (header->in_memory < size ? header->in_memory : size));
  header_pool().private_free(header, __FILE__, __LINE__);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFFu) return 0;
  const std::string path = fuzz_write_file("fuzz.dat_pc", data, size);
  for (target_platform platform : {PLATFORM_PC, PLATFORM_PS3}) {
    platform_scope scope(platform);
    check_in_memory(data, size, 0);
    check_in_memory(data, size, 5);
    check_file(path, 0, true, size);
    check_file(path, 0x20000, false, size);
  }
  if (header_pool().private_get_used() != 0) fuzz_fail("a refused file kept its memory");
  return 0;
}
