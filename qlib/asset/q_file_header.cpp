#include "qlib/asset/q_file_header.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "qlib/base/byte_order.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/util/log.h"

namespace {

const char* const MODULE = "util\\q_file_header";
const char* const CHANNEL = "always_on";

// The record sits in front of the bytes; this keeps the bytes on 16 as the payload wants.
const uint32_t RECORD_ROOM = (sizeof(q_file_header) + 15u) & ~15u;
const uint32_t BLOCK_ALIGNMENT = 16;
const uint32_t FIRST_READ_SMALL = 1024;
const uint32_t FIRST_READ_FULL = 0x10000;

// Offsets of the fields in the header.
const uint32_t AT_SIGNATURE = 0;
const uint32_t AT_VERSION = 2;
const uint32_t AT_NAMES_SIZE = 4;
const uint32_t AT_NAMES_OFFSET = 8;
const uint32_t AT_NAMES_COUNT = 12;

// Header, names and the final zero, without the pad.
uint64_t names_end(uint32_t names_size) { return uint64_t(Q_FILE_HEADER_SIZE) + names_size + 1; }

// Where the payload starts from the header start.
uint64_t header_span(uint16_t version, uint32_t names_size) {
  uint64_t span = names_end(names_size);
  if (version >= Q_FILE_HEADER_PADDED_VERSION) span = (span + 15) & ~uint64_t(15);
  return span;
}

// Decodes the fields of the header from `size` bytes, as every record decoder does; false
// when fewer than 32 are present. The pointers are left to the caller.
bool decode_fields(const void* bytes, size_t size, bool swap, q_file_header* out) {
  if (size < Q_FILE_HEADER_SIZE) return false;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->signature = load_u16(p + AT_SIGNATURE, swap);
  out->version = load_u16(p + AT_VERSION, swap);
  out->names_size = load_u32(p + AT_NAMES_SIZE, swap);
  out->names_offset = load_u32(p + AT_NAMES_OFFSET, swap);
  out->names_count = load_u32(p + AT_NAMES_COUNT, swap);
  return true;
}

// True when the name block lies inside `available` bytes from the header start and its
// final byte is the zero that terminates every name in it.
bool names_block_sound(const uint8_t* p, uint64_t available, uint32_t names_size) {
  if (names_end(names_size) > available) return false;
  return p[Q_FILE_HEADER_SIZE + names_size] == 0;
}

// What a loader holds while it reads: the block, and how to hand it back.
struct load_block {
  q_allocator* allocator;
  uint8_t* block;
  bool is_pool;
  bool can_free;
  uint32_t mark;
};

bool take_block(load_block* b, uint32_t bytes) {
  b->block = static_cast<uint8_t*>(b->allocator->private_alloc(RECORD_ROOM + size_t(bytes), BLOCK_ALIGNMENT, QLIB_SRC));
  return b->block != nullptr;
}

void give_back(load_block* b) {
  if (b->block == nullptr) return;
  if (b->is_pool) {
    b->allocator->private_restore_to_mark(b->mark, QLIB_SRC);
  } else if (b->can_free) {
    b->allocator->private_free(b->block, QLIB_SRC);
  }
  b->block = nullptr;
}

bool read_from_start(cfile* file, uint8_t* to, uint32_t bytes) {
  if (!cf_seek(file, 0, 0)) return false;
  return cf_read(to, bytes, file) == bytes;
}

// The checks that need only what the first read holds (all of the header when the file
// has one). Reports as the loader does; true when reading may go on.
bool first_read_acceptable(const char* path, const uint8_t* p, uint32_t present, uint32_t file_size,
                           bool report) {
  bool swap = swap_bytes;
  if (present >= AT_VERSION) {
    uint16_t signature = load_u16(p + AT_SIGNATURE, swap);
    if (signature != Q_FILE_HEADER_SIGNATURE) {
      if (report) {
        Q_ERROR(MODULE, "File (%s) q_file_header signature (0x%X) does not match expected (0x%X).", path,
                unsigned(signature), unsigned(Q_FILE_HEADER_SIGNATURE));
      }
      return false;
    }
  }
  if (present >= AT_NAMES_SIZE) {
    uint16_t version = load_u16(p + AT_VERSION, swap);
    if (version < Q_FILE_HEADER_MIN_VERSION) {
      Q_ERROR(MODULE, "File (%s) version is out of date.  Version is (%d), lowest compatible is (%d).", path,
              int(version), int(Q_FILE_HEADER_MIN_VERSION));
      return false;
    }
    if (version > Q_FILE_HEADER_VERSION) {
      Q_ERROR(MODULE,
              "File (%s) version (%d) is newer than that newest known version.  Please make sure your code "
              "and data match.",
              path, int(version));
      return false;
    }
  }
  if (present < Q_FILE_HEADER_SIZE) {
    if (report) Q_ERROR(MODULE, "File (%s) is too short for a q_file_header (%u bytes).", path, unsigned(present));
    return false;
  }
  uint32_t names_size = load_u32(p + AT_NAMES_SIZE, swap);
  if (names_end(names_size) > file_size) {
    if (report) {
      Q_ERROR(MODULE, "File (%s) q_file_header names (%u bytes) run past the end of the file (%u bytes).", path,
              unsigned(names_size), unsigned(file_size));
    }
    return false;
  }
  return true;
}

}  // namespace

q_file_header* q_file_header_check(const void* buffer, uint32_t buffer_size, uint32_t* position, bool report,
                                   q_file_header* out) {
  if (buffer == nullptr || position == nullptr || out == nullptr) return nullptr;
  if (*position > buffer_size) {
    if (report) qlog_error(false, CHANNEL, "q_file_header is cut short (0 bytes).");
    return nullptr;
  }
  const uint8_t* p = static_cast<const uint8_t*>(buffer) + *position;
  uint32_t available = buffer_size - *position;
  bool swap = swap_bytes;
  if (available >= AT_VERSION) {
    uint16_t signature = load_u16(p + AT_SIGNATURE, swap);
    if (signature != Q_FILE_HEADER_SIGNATURE) {
      if (report) {
        qlog_error(false, CHANNEL, "q_file_header signature (0x%X) does not match expected (0x%X).",
                   unsigned(signature), unsigned(Q_FILE_HEADER_SIGNATURE));
      }
      return nullptr;
    }
  }
  if (available >= AT_NAMES_SIZE) {
    uint16_t version = load_u16(p + AT_VERSION, swap);
    if (version < Q_FILE_HEADER_MIN_VERSION) {
      qlog_error(false, CHANNEL, "q_file_header it out of date.  Version is (%d), lowest compatible is (%d).",
                 int(version), int(Q_FILE_HEADER_MIN_VERSION));
      return nullptr;
    }
    if (version > Q_FILE_HEADER_VERSION) {
      qlog_error(false, CHANNEL,
                 "q_file_header version (%d) is newer than that newest known version.  Please make sure your "
                 "code and data match.",
                 int(version));
      return nullptr;
    }
  }
  q_file_header fields;
  if (!decode_fields(p, available, swap, &fields)) {
    if (report) qlog_error(false, CHANNEL, "q_file_header is cut short (%u bytes).", unsigned(available));
    return nullptr;
  }
  if (!names_block_sound(p, available, fields.names_size)) {
    if (report) {
      qlog_error(false, CHANNEL, "q_file_header names (%u bytes) run past the data or are not terminated.",
                 unsigned(fields.names_size));
    }
    return nullptr;
  }
  fields.names_offset = Q_FILE_HEADER_SIZE;
  fields.bytes = p;
  uint64_t span = header_span(fields.version, fields.names_size);
  // A file may stop inside the pad: the payload is then empty and the position stops at
  // the end of what is there.
  fields.span = static_cast<uint32_t>(span < available ? span : available);
  fields.in_memory = available;
  *position += fields.span;
  *out = fields;
  return out;
}

q_file_header* q_file_header_load(const char* path, q_allocator* allocator, bool report, uint32_t extra_bytes,
                                  bool small_first_read, uint32_t* payload_bytes) {
  if (payload_bytes) *payload_bytes = 0;
  if (path == nullptr || allocator == nullptr) return nullptr;
  cfile* file = cf_open(path, "rb");
  if (file == nullptr) return nullptr;
  uint32_t file_size = cf_size(file);

  load_block b;
  b.allocator = allocator;
  b.block = nullptr;
  b.is_pool = allocator->private_is_pool();
  b.can_free = allocator->private_can_free();
  b.mark = b.is_pool ? allocator->private_mark() : 0;

  uint32_t first = small_first_read ? FIRST_READ_SMALL : FIRST_READ_FULL;
  if (first > file_size) first = file_size;
  q_file_header fields;
  if (!take_block(&b, first) || cf_read(b.block + RECORD_ROOM, first, file) != first ||
      !first_read_acceptable(path, b.block + RECORD_ROOM, first, file_size, report) ||
      !decode_fields(b.block + RECORD_ROOM, first, swap_bytes, &fields)) {
    give_back(&b);
    cf_close(file);
    return nullptr;
  }

  uint64_t wanted = header_span(fields.version, fields.names_size) + extra_bytes;
  if (wanted > file_size) wanted = file_size;
  if (first < wanted) {
    give_back(&b);
    if (!take_block(&b, static_cast<uint32_t>(wanted)) ||
        !read_from_start(file, b.block + RECORD_ROOM, static_cast<uint32_t>(wanted))) {
      give_back(&b);
      cf_close(file);
      return nullptr;
    }
  }
  cf_close(file);

  const uint8_t* bytes = b.block + RECORD_ROOM;
  if (!names_block_sound(bytes, wanted, fields.names_size)) {
    if (report) Q_ERROR(MODULE, "File (%s) q_file_header names are not terminated.", path);
    give_back(&b);
    return nullptr;
  }
  uint32_t position = 0;
  q_file_header* header = new (b.block) q_file_header;
  if (q_file_header_check(bytes, static_cast<uint32_t>(wanted), &position, report, header) == nullptr) {
    give_back(&b);
    return nullptr;
  }
  if (payload_bytes) *payload_bytes = q_file_header_payload_size(header);
  return header;
}

const uint8_t* q_file_header_payload(const q_file_header* header) {
  if (header == nullptr) return nullptr;
  return header->bytes + header->span;
}

uint32_t q_file_header_payload_size(const q_file_header* header) {
  if (header == nullptr || header->in_memory < header->span) return 0;
  return header->in_memory - header->span;
}

const char* q_file_header_names(const q_file_header* header) {
  if (header == nullptr || header->names_count == 0) return nullptr;
  return reinterpret_cast<const char*>(header->bytes) + header->names_offset;
}

const char* q_file_header_next_name(const q_file_header* header, const char* name) {
  if (header == nullptr || name == nullptr) return nullptr;
  const char* block = reinterpret_cast<const char*>(header->bytes) + Q_FILE_HEADER_SIZE;
  // The block's last byte is a zero (checked when the header was), so every name in it
  // ends inside it.
  const char* block_end = block + header->names_size + 1;
  uintptr_t at = reinterpret_cast<uintptr_t>(name);
  if (at < reinterpret_cast<uintptr_t>(block) || at >= reinterpret_cast<uintptr_t>(block_end)) return nullptr;
  const char* next = name + strlen(name) + 1;
  if (next >= block_end || *next == '\0') return nullptr;
  return next;
}
