// The common header of crunched data files: a signature and version that tell the loader
// the file is of the right kind, a block of zero-terminated names (usually the files it
// depends on), then the payload on a 16-byte boundary.
//
// Layout on disk, every multi-byte field in the byte order of data_platform:
//   0   u16  signature          Q_FILE_HEADER_SIGNATURE
//   2   u16  version            Q_FILE_HEADER_VERSION only
//   4   u32  names size         bytes of the name block, not counting its final zero
//   8   u32  names offset       rewritten as 32 in memory
//   12  u32  names count
//   16  16 bytes reserved
//   32  names size + 1 bytes    names one after another; an empty name ends the list
//   ..  pad to a multiple of 16 from the header start, then the payload
//
// In memory the header is a host-order record beside the bytes it describes; the name
// accessors never leave the name block and the payload accessor never leaves the bytes
// that are in memory, whatever the file claimed.
#pragma once

#include <cstdint>

class q_allocator;

const uint16_t Q_FILE_HEADER_SIGNATURE = 0x3854;
const uint16_t Q_FILE_HEADER_VERSION = 4;      // newest known
const uint16_t Q_FILE_HEADER_MIN_VERSION = 4;  // lowest compatible
const uint32_t Q_FILE_HEADER_SIZE = 32;
// Versions from this one on pad the name block so that the payload starts on 16 bytes.
const uint16_t Q_FILE_HEADER_PADDED_VERSION = 2;

struct q_file_header {
  uint16_t signature;
  uint16_t version;
  uint32_t names_size;
  uint32_t names_offset;  // 32 once checked
  uint32_t names_count;
  const uint8_t* bytes;   // the header's first byte in memory
  uint32_t span;          // header, names and pad: the payload's offset from bytes
  uint32_t in_memory;     // bytes from `bytes` on that are in memory
};

// Opens path through the file layer and leaves header, names and up to extra_bytes of
// payload in one block from allocator, the returned record at its start (so one free, or
// one restore, gives everything back). The first read takes 1024 bytes when
// small_first_read is set, else 64 KiB, and is redone at the needed size when short.
// Null when the file is missing, short or refused; memory taken for a refused file is
// given back. Version faults are always reported, a wrong signature or a damaged name
// block only with report. payload_bytes (may be null) receives the payload bytes in memory.
q_file_header* q_file_header_load(const char* path, q_allocator* allocator, bool report, uint32_t extra_bytes,
                                  bool small_first_read, uint32_t* payload_bytes);

// Checks the header at *position of a buffer of buffer_size bytes and decodes it into
// out; on success advances *position past header, names and pad (never past the buffer)
// and answers out, else null. Version faults are always logged, a wrong signature or a
// damaged name block only with report.
q_file_header* q_file_header_check(const void* buffer, uint32_t buffer_size, uint32_t* position, bool report,
                                   q_file_header* out);

// The payload: 32 + names size + 1 from the header start, rounded up to 16 for padded
// versions; the end of the bytes in memory when the file stops before it.
const uint8_t* q_file_header_payload(const q_file_header* header);

// Payload bytes in memory from q_file_header_payload on.
uint32_t q_file_header_payload_size(const q_file_header* header);

// The first name, or null when the names count is 0.
const char* q_file_header_names(const q_file_header* header);

// The name after name, or null when that one is empty, lies outside the block, or name
// is not a name of this header's block.
const char* q_file_header_next_name(const q_file_header* header, const char* name);
