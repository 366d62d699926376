// The qdir file: a 32-byte header (longer from version 5), the directory, file-name and
// extension string blocks, and the table of 24-byte records, all 32-bit fields in the byte
// order of the platform the file is made for.
#pragma once

#include <cstddef>
#include <cstdint>

const uint32_t QDIR_HEADER_SIZE = 32;
const uint32_t QDIR_RECORD_SIZE = 24;
const uint32_t QDIR_FIRST_VERSION = 4;      // 0 to 3 are refused
const uint32_t QDIR_LONG_HEADER_VERSION = 5;  // from here the header says its own length
const uint32_t QDIR_MAX_HEADER_OPTION = 4;
const int32_t QDIR_NONE = -1;  // a string offset that names nothing; the end of a chain

struct qdir_file_header {
  uint32_t version;
  uint32_t header_length;  // versions 5 and up: total header bytes, at least 32
  uint32_t header_option;  // versions 5 and up: at most 4
  uint32_t unused;
  uint32_t directory_bytes;
  uint32_t name_bytes;
  uint32_t extension_bytes;
  uint32_t record_bytes;  // 24 per record
};

// In memory, in host order. On disk `next` is ignored; in memory it links the name hash
// chain by global record offset.
struct qdir_record {
  int32_t next;
  uint32_t size;
  uint32_t time;  // units of 2^25 x 100 ns
  int32_t directory;
  int32_t name;
  int32_t extension;
};

// Writes the 32-byte header; swap reverses every field.
void qdir_header_encode(const qdir_file_header& header, bool swap, uint8_t out[QDIR_HEADER_SIZE]);

// Reads the header from `size` bytes; false when fewer than 32 are present.
bool qdir_header_decode(const void* bytes, size_t size, bool swap, qdir_file_header* out);

// Writes one 24-byte record.
void qdir_record_encode(const qdir_record& record, bool swap, uint8_t out[QDIR_RECORD_SIZE]);

// Reads one record from `size` bytes; false when fewer than 24 are present.
bool qdir_record_decode(const void* bytes, size_t size, bool swap, qdir_record* out);
