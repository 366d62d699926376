// Writing pegs: header, records and names to the CPU file, pixel data to the GPU file
// (or after the padded names of a single file), every frame padded to the alignment.
#include <cstring>

#include "qlib/base/platform.h"
#include "qlib/bmpman/peg.h"
#include "qlib/cfile/cfile.h"

namespace {

uint64_t align_up(uint64_t value, uint32_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// A file being written and the bytes that reached it.
struct peg_output {
  cfile* file;
  uint64_t written;
};

void put(peg_output* out, const void* bytes, uint32_t size) {
  if (size > 0) out->written += cf_write(bytes, size, out->file);
}

void put_zeros(peg_output* out, uint64_t count) {
  static const uint8_t zeros[4096] = {};
  while (count > 0) {
    uint32_t piece = count < sizeof zeros ? static_cast<uint32_t>(count) : uint32_t(sizeof zeros);
    put(out, zeros, piece);
    count -= piece;
  }
}

void pad_to(peg_output* out, uint32_t alignment) { put_zeros(out, align_up(out->written, alignment) - out->written); }

// The records, each with the offset its pixel data will have; false when an offset
// would not fit 32 bits.
bool put_records(peg_output* out, const peg_header& header, uint64_t first_offset) {
  bool swap = swap_bytes;
  uint64_t offset = first_offset;
  for (uint32_t k = 0; k < header.frame_count; ++k) {
    const peg_frame& frame = header.frames[k];
    if (offset > UINT32_MAX) return false;
    uint8_t record[PEG_FRAME_SIZE];
    peg_frame_encode(frame, static_cast<uint32_t>(offset), swap, record);
    put(out, record, PEG_FRAME_SIZE);
    offset = align_up(offset + frame.size, header.alignment);
  }
  return true;
}

// Every bitmap's name with its zero, in bitmap order (the sizes were computed, so the
// records form whole bitmaps).
void put_names(peg_output* out, const peg_header& header) {
  for (uint32_t k = 0; k < header.frame_count; k += header.frames[k].num_frames) {
    const char* name = header.frames[k].name ? header.frames[k].name : "";
    put(out, name, static_cast<uint32_t>(strlen(name) + 1));
  }
}

void put_pixels(peg_output* out, const peg_header& header) {
  for (uint32_t k = 0; k < header.frame_count; ++k) {
    const peg_frame& frame = header.frames[k];
    if (frame.data) {
      put(out, frame.data, frame.size);
    } else {
      put_zeros(out, frame.size);
    }
    pad_to(out, header.alignment);
  }
}

}  // namespace

int peg_save(peg_header* header, const char* cpu_path, const char* gpu_path) {
  if (header == nullptr || cpu_path == nullptr || !peg_compute_sizes(header)) return 0;
  bool single_file = gpu_path == nullptr;
  if (single_file) {
    uint64_t padded = align_up(header->cpu_size, header->alignment);
    if (padded + header->gpu_size > UINT32_MAX) return 0;
    header->cpu_size = static_cast<uint32_t>(padded);
  }

  peg_output cpu = {cf_open(cpu_path, "wb"), 0};
  if (cpu.file == nullptr) return 0;
  peg_output gpu_file = {nullptr, 0};
  if (!single_file) {
    gpu_file.file = cf_open(gpu_path, "wb");
    if (gpu_file.file == nullptr) {
      cf_close(cpu.file);
      return 0;
    }
  }
  peg_output* gpu = single_file ? &cpu : &gpu_file;

  uint8_t bytes[PEG_HEADER_SIZE];
  peg_header_encode(*header, swap_bytes, bytes);
  put(&cpu, bytes, PEG_HEADER_SIZE);
  bool laid_out = put_records(&cpu, *header, single_file ? header->cpu_size : 0);
  put_names(&cpu, *header);
  if (single_file) pad_to(&cpu, header->alignment);
  put_pixels(gpu, *header);

  cf_close(cpu.file);
  if (!single_file) cf_close(gpu_file.file);
  if (!laid_out) return -1;
  if (single_file) return cpu.written == uint64_t(header->cpu_size) + header->gpu_size ? 1 : -1;
  return cpu.written == header->cpu_size && gpu_file.written == header->gpu_size ? 1 : -1;
}
