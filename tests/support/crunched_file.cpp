/*
 * Builds the file in memory, so tests need no real asset.
 */
#include "support/crunched_file.h"

#include <cstdint>

#include "qlib/asset/q_file_header.h"
#include "qlib/base/byte_order.h"

std::string crunched_file(const std::vector<std::string>& names, const std::string& payload) {
  std::string block;
  for (const std::string& name : names) block += name + '\0';
  std::string bytes(Q_FILE_HEADER_SIZE, '\0');
  store_u16(&bytes[0], Q_FILE_HEADER_SIGNATURE, false);
  store_u16(&bytes[2], Q_FILE_HEADER_VERSION, false);
  // The stored size leaves out the extra terminator and the padding: "a" and "bc" give 2 + 3 = 5.
  store_u32(&bytes[4], uint32_t(block.size()), false);
  store_u32(&bytes[12], uint32_t(names.size()), false);
  bytes += block + '\0';
  while (bytes.size() % 16) bytes += '\0';
  return bytes + payload;
}
