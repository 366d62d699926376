/*
 * Translates qdir headers and records between host structs and their byte layout, one 32-bit field
 * at a time, so struct padding never reaches the bytes. Encoder and decoder share the same offsets
 * and need the same swap value to round-trip; a change to one must be mirrored in the other.
 * Decoders check only pointer and length, not field values.
 */
#include "qlib/cfile/qdir_format.h"

#include "qlib/base/byte_order.h"

// The array bound is not enforced by the language: bytes must have room for 32.
void qdir_header_encode(const qdir_file_header& header, bool swap, uint8_t bytes[QDIR_HEADER_SIZE]) {
  store_u32(bytes + 0, header.version, swap);
  store_u32(bytes + 4, header.header_length, swap);
  store_u32(bytes + 8, header.header_option, swap);
  store_u32(bytes + 12, header.unused, swap);
  store_u32(bytes + 16, header.directory_bytes, swap);
  store_u32(bytes + 20, header.name_bytes, swap);
  store_u32(bytes + 24, header.extension_bytes, swap);
  store_u32(bytes + 28, header.record_bytes, swap);
}

// On false, out is untouched. Bytes past 32 are ignored, so a longer header yields its leading
// fields.
bool qdir_header_decode(const void* bytes, size_t size, bool swap, qdir_file_header* out) {
  if (bytes == nullptr || size < QDIR_HEADER_SIZE) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  out->version = load_u32(in + 0, swap);
  out->header_length = load_u32(in + 4, swap);
  out->header_option = load_u32(in + 8, swap);
  out->unused = load_u32(in + 12, swap);
  out->directory_bytes = load_u32(in + 16, swap);
  out->name_bytes = load_u32(in + 20, swap);
  out->extension_bytes = load_u32(in + 24, swap);
  out->record_bytes = load_u32(in + 28, swap);
  return true;
}

void qdir_record_encode(const qdir_record& record, bool swap, uint8_t bytes[QDIR_RECORD_SIZE]) {
  // The cast keeps the bit pattern: QDIR_NONE (-1) is stored as 0xFFFFFFFF, and decoding turns it
  // back into -1.
  store_u32(bytes + 0, static_cast<uint32_t>(record.next), swap);
  store_u32(bytes + 4, record.size, swap);
  store_u32(bytes + 8, record.time, swap);
  store_u32(bytes + 12, static_cast<uint32_t>(record.directory), swap);
  store_u32(bytes + 16, static_cast<uint32_t>(record.name), swap);
  store_u32(bytes + 20, static_cast<uint32_t>(record.extension), swap);
}

// String offsets come back unchecked against their blocks.
bool qdir_record_decode(const void* bytes, size_t size, bool swap, qdir_record* out) {
  if (bytes == nullptr || size < QDIR_RECORD_SIZE) return false;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  out->next = static_cast<int32_t>(load_u32(in + 0, swap));
  out->size = load_u32(in + 4, swap);
  out->time = load_u32(in + 8, swap);
  out->directory = static_cast<int32_t>(load_u32(in + 12, swap));
  out->name = static_cast<int32_t>(load_u32(in + 16, swap));
  out->extension = static_cast<int32_t>(load_u32(in + 20, swap));
  return true;
}
