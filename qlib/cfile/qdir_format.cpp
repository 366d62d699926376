#include "qlib/cfile/qdir_format.h"

#include "qlib/util/byte_order.h"

qdir_file_header qdir_header_decode(const uint8_t* bytes, bool swap) {
  qdir_file_header header;
  header.version = load_u32(bytes + 0, swap);
  header.header_length = load_u32(bytes + 4, swap);
  header.header_option = load_u32(bytes + 8, swap);
  header.unused = load_u32(bytes + 12, swap);
  header.directory_bytes = load_u32(bytes + 16, swap);
  header.name_bytes = load_u32(bytes + 20, swap);
  header.extension_bytes = load_u32(bytes + 24, swap);
  header.record_bytes = load_u32(bytes + 28, swap);
  return header;
}

void qdir_header_encode(const qdir_file_header& header, uint8_t* bytes, bool swap) {
  store_u32(bytes + 0, header.version, swap);
  store_u32(bytes + 4, header.header_length, swap);
  store_u32(bytes + 8, header.header_option, swap);
  store_u32(bytes + 12, header.unused, swap);
  store_u32(bytes + 16, header.directory_bytes, swap);
  store_u32(bytes + 20, header.name_bytes, swap);
  store_u32(bytes + 24, header.extension_bytes, swap);
  store_u32(bytes + 28, header.record_bytes, swap);
}

qdir_record qdir_record_decode(const uint8_t* bytes, bool swap) {
  qdir_record record;
  record.next = static_cast<int32_t>(load_u32(bytes + 0, swap));
  record.size = load_u32(bytes + 4, swap);
  record.time = load_u32(bytes + 8, swap);
  record.directory = static_cast<int32_t>(load_u32(bytes + 12, swap));
  record.name = static_cast<int32_t>(load_u32(bytes + 16, swap));
  record.extension = static_cast<int32_t>(load_u32(bytes + 20, swap));
  return record;
}

void qdir_record_encode(const qdir_record& record, uint8_t* bytes, bool swap) {
  store_u32(bytes + 0, static_cast<uint32_t>(record.next), swap);
  store_u32(bytes + 4, record.size, swap);
  store_u32(bytes + 8, record.time, swap);
  store_u32(bytes + 12, static_cast<uint32_t>(record.directory), swap);
  store_u32(bytes + 16, static_cast<uint32_t>(record.name), swap);
  store_u32(bytes + 20, static_cast<uint32_t>(record.extension), swap);
}
