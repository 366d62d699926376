// Loading pegs: the CPU part alone (to learn which bitmaps a peg holds), or both parts.
// A loaded part is untrusted: every record, name and data range is checked against the
// bytes actually read before it is used.
#include <cstring>
#include <new>

#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/cfile.h"
#include "qlib/memory/q_allocator.h"
#include "qlib/util/log.h"

namespace {

const char* const CHANNEL = "Unknown";
const char* const MODULE = "bmpman\\bmpman";

const size_t CPU_ALIGNMENT = 8;
const size_t SINGLE_FILE_ALIGNMENT = 16;
const size_t GPU_ALIGNMENT = 16;

const char* shown(const char* path) { return path ? path : ""; }

void refuse_layout(const char* path, const char* what) {
  qlog_error(false, CHANNEL, "Invalid PEG layout for file (%s): %s\n", shown(path), what);
}

// The signature and version checks of a decoded header, with their messages.
bool header_acceptable(const peg_header& header, const char* path) {
  if (header.signature != PEG_SIGNATURE) {
    qlog_error(false, CHANNEL, "Invalid PEG signature for file (%s), file signature: 0x%08x, expected 0x%08x\n",
               shown(path), header.signature, PEG_SIGNATURE);
    return false;
  }
  if (header.version != PEG_VERSION) {
    qlog_error(false, CHANNEL,
               "Incompatible PEG version for file (%s), file version: %d, minimum compatible is %d, PEG_VERSION = "
               "%d\n",
               shown(path), int(header.version), int(PEG_VERSION), int(PEG_VERSION));
    return false;
  }
  return true;
}

void give_back(q_allocator* allocator, void* block) {
  q_allocator_free_if_can(allocator, block, QLIB_SRC);
}

// Where GPU data goes: the attached GPU pool of a split pool, else the allocator itself.
q_allocator* gpu_side(q_allocator* allocator) {
  if (allocator->private_is_split() && allocator->private_get_gpu_pool()) return allocator->private_get_gpu_pool();
  return allocator;
}

// Reads a whole file into a block of its size (at least one byte, so that an empty file
// still has an address); null when it cannot be opened, had or read.
uint8_t* read_whole(const char* path, q_allocator* allocator, size_t alignment, uint32_t* size) {
  cfile* file = cf_open(path, "rb");
  if (file == nullptr) return nullptr;
  *size = cf_size(file);
  uint8_t* block = static_cast<uint8_t*>(allocator->private_alloc(*size ? *size : 1, alignment, QLIB_SRC));
  if (block != nullptr && cf_read(block, *size, file) != *size) {
    give_back(allocator, block);
    block = nullptr;
  }
  cf_close(file);
  return block;
}

// The end of the zero-terminated string at text, or null when none ends before limit.
const uint8_t* string_end(const uint8_t* text, const uint8_t* limit) {
  if (text >= limit) return nullptr;
  return static_cast<const uint8_t*>(memchr(text, 0, size_t(limit - text)));
}

// Names and data of the bitmaps, record by record; false (after the message) at the
// first record, name or data range that does not lie inside what was read.
bool resolve_frames(peg_header* header, const char* path, const uint8_t* names, const uint8_t* names_limit,
                    uint8_t* data_base, uint64_t data_bytes, bool resolve_data) {
  const uint8_t* name = names;
  for (uint32_t k = 0; k < header->frame_count;) {
    uint32_t count = header->frames[k].num_frames;
    if (count == 0) {
      refuse_layout(path, "a bitmap has no frames");
      return false;
    }
    if (k + count > header->frame_count) {
      refuse_layout(path, "a bitmap runs past the frame records");
      return false;
    }
    const uint8_t* end = string_end(name, names_limit);
    if (end == nullptr) {
      refuse_layout(path, "the names run past the data");
      return false;
    }
    for (uint32_t j = k; j < k + count; ++j) {
      peg_frame& frame = header->frames[j];
      frame.name = reinterpret_cast<const char*>(name);
      memset(frame.links, 0, sizeof frame.links);
      frame.data = nullptr;
      if (!resolve_data || frame.data_offset == PEG_NO_DATA) continue;
      if (uint64_t(frame.data_offset) + frame.size > data_bytes) {
        refuse_layout(path, "frame data lies outside the data");
        return false;
      }
      frame.data = data_base + frame.data_offset;
    }
    name = end + 1;
    k += count;
  }
  return true;
}

}  // namespace

peg_header* peg_prepare(uint8_t* cpu_part, uint32_t bytes_read, const char* path, uint8_t* gpu_data,
                        uint32_t gpu_bytes, bool resolve_data, q_allocator* allocator) {
  if (cpu_part == nullptr || allocator == nullptr) return nullptr;
  peg_header decoded;
  if (!peg_header_decode(cpu_part, bytes_read, swap_bytes, &decoded)) {
    refuse_layout(path, "the header is cut short");
    return nullptr;
  }
  if (!header_acceptable(decoded, path)) return nullptr;
  uint64_t records_end = PEG_HEADER_SIZE + uint64_t(PEG_FRAME_SIZE) * decoded.frame_count;
  if (records_end > bytes_read) {
    refuse_layout(path, "the frame records run past the data");
    return nullptr;
  }
  // A single-file peg carries its pixel data after the names: the CPU part is then the
  // data base, and the names end where the CPU size says.
  bool single_file = decoded.cpu_size != 0 && decoded.cpu_size != bytes_read;
  uint64_t names_end = bytes_read;
  if (decoded.cpu_size >= records_end && decoded.cpu_size < bytes_read) names_end = decoded.cpu_size;
  uint8_t* data_base = cpu_part;
  uint64_t data_bytes = bytes_read;
  if (gpu_data != nullptr && !single_file) {
    data_base = gpu_data;
    data_bytes = gpu_bytes;
  }

  size_t block_size = sizeof(peg_header) + sizeof(peg_frame) * size_t(decoded.frame_count);
  void* block = allocator->private_alloc(block_size, alignof(peg_header), QLIB_SRC);
  if (block == nullptr) return nullptr;
  peg_header* header = new (block) peg_header(decoded);
  header->frames = reinterpret_cast<peg_frame*>(header + 1);
  // The frame records lie inside the bytes read (checked above against records_end).
  for (uint32_t k = 0; k < decoded.frame_count; ++k) {
    uint64_t at = PEG_HEADER_SIZE + uint64_t(PEG_FRAME_SIZE) * k;
    peg_frame_decode(cpu_part + at, size_t(bytes_read - at), swap_bytes, new (&header->frames[k]) peg_frame);
  }
  if (!resolve_frames(header, path, cpu_part + records_end, cpu_part + names_end, data_base, data_bytes,
                      resolve_data)) {
    give_back(allocator, block);
    return nullptr;
  }
  header->cpu_part = cpu_part;
  header->cpu_bytes = bytes_read;
  header->gpu_part = gpu_data;
  header->gpu_bytes = gpu_data ? gpu_bytes : 0;
  return header;
}

peg_header* peg_load_cpu(const char* path, q_allocator* allocator) {
  if (path == nullptr || allocator == nullptr) return nullptr;
  cfile* file = cf_open(path, "rb");
  if (file == nullptr) return nullptr;
  uint8_t first[PEG_HEADER_SIZE];
  peg_header decoded;
  uint32_t first_bytes = cf_read(first, PEG_HEADER_SIZE, file);
  bool ok = peg_header_decode(first, first_bytes, swap_bytes, &decoded);
  // Checked before the CPU size is trusted with an allocation.
  if (ok) ok = header_acceptable(decoded, path);
  if (ok && decoded.cpu_size < PEG_HEADER_SIZE) {
    refuse_layout(path, "the CPU size is smaller than the header");
    ok = false;
  }
  // A CPU size beyond the file is a short read.
  ok = ok && decoded.cpu_size <= cf_size(file) && cf_seek(file, 0, 0);
  uint8_t* cpu = nullptr;
  if (ok) {
    cpu = static_cast<uint8_t*>(allocator->private_alloc(decoded.cpu_size, CPU_ALIGNMENT, QLIB_SRC));
    ok = cpu != nullptr && cf_read(cpu, decoded.cpu_size, file) == decoded.cpu_size;
  }
  cf_close(file);
  peg_header* header = ok ? peg_prepare(cpu, decoded.cpu_size, path, nullptr, 0, false, allocator) : nullptr;
  if (header == nullptr) give_back(allocator, cpu);
  return header;
}

peg_header* peg_load(const char* path, q_allocator* allocator) {
  if (path == nullptr || allocator == nullptr) return nullptr;
  char gpu_path[PEG_PATH_SIZE];
  if (!peg_gpu_path(path, gpu_path, sizeof gpu_path)) return nullptr;
  // An extension with no GPU form names a single-file peg.
  bool two_files = strcmp(gpu_path, path) != 0 && cf_exists(gpu_path);

  uint32_t cpu_bytes = 0;
  uint8_t* cpu = read_whole(path, allocator, two_files ? CPU_ALIGNMENT : SINGLE_FILE_ALIGNMENT, &cpu_bytes);
  if (cpu == nullptr) return nullptr;
  uint32_t gpu_bytes = 0;
  uint8_t* gpu = nullptr;
  q_allocator* gpu_allocator = gpu_side(allocator);
  if (two_files) {
    gpu = read_whole(gpu_path, gpu_allocator, GPU_ALIGNMENT, &gpu_bytes);
    if (gpu == nullptr) {
      Q_ERROR(MODULE, "Unable to load peg GPU file");
      give_back(allocator, cpu);
      return nullptr;
    }
  }
  peg_header* header = peg_prepare(cpu, cpu_bytes, path, gpu, gpu_bytes, true, allocator);
  if (header == nullptr) {
    give_back(gpu_allocator, gpu);
    give_back(allocator, cpu);
  }
  return header;
}

void peg_release(peg_header* header, q_allocator* allocator) {
  if (header == nullptr || allocator == nullptr) return;
  give_back(gpu_side(allocator), header->gpu_part);
  give_back(allocator, header->cpu_part);
  give_back(allocator, header);
}
