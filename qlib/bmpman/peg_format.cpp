// The peg records where bytes meet a file, and the layout arithmetic shared by the
// reader and the writer.
#include <cstring>

#include "qlib/base/byte_order.h"
#include "qlib/base/path_helpers.h"
#include "qlib/bmpman/peg.h"

namespace {

// Converts peg headers and frame records between structs and bytes at fixed offsets, and works out
// the sizes of a peg's two parts. peg_save runs peg_compute_sizes before it encodes anything,
// because the header carries both totals and the bytes written are later compared with them. The
// size sum and the writer's offsets must step by the same round-up to the alignment, where 0 or 1
// means no padding. On loading, peg_prepare decodes the header and then the records and checks the
// ranges itself, since the decoders test only the input's length.
uint64_t align_up(uint64_t value, uint32_t alignment) {
  if (alignment <= 1) return value;
  return (value + alignment - 1) / alignment * alignment;
}

// All stems have a c right after the dot, which lets peg_gpu_path reach the GPU form by changing
// that one letter.
const char* const CPU_STEMS[] = {".cpeg", ".cqbm", ".cqbl"};

}  // namespace

uint16_t peg_platform_alignment(target_platform platform) {
  switch (platform) {
    case PLATFORM_PC:
    case PLATFORM_PS2:
      return 16;
    case PLATFORM_PS3:
      return 128;
    case PLATFORM_XBOX:
    case PLATFORM_XBOX2:
      return 4096;
    default:
      return 16;
  }
}

// With alignment 16, frames of 20 and 40 bytes give 32, then 72 rounded up to 80. The header's
// sizes change only on success.
bool peg_compute_sizes(peg_header* header) {
  if (header == nullptr || (header->frame_count > 0 && header->frames == nullptr)) return false;
  uint64_t cpu = PEG_HEADER_SIZE + uint64_t(PEG_FRAME_SIZE) * header->frame_count;
  // Steps by bitmap, not by frame, as one name serves a whole bitmap. A zero num_frames would keep
  // this loop, and the same walk in put_names, from ever ending.
  for (uint32_t k = 0; k < header->frame_count;) {
    const peg_frame& first = header->frames[k];
    if (first.num_frames == 0 || uint32_t(k) + first.num_frames > header->frame_count) return false;
    cpu += (first.name ? strlen(first.name) : 0) + 1;
    k += first.num_frames;
  }
  uint64_t gpu = 0;
  for (uint32_t k = 0; k < header->frame_count; ++k) {
    gpu = align_up(gpu + header->frames[k].size, header->alignment);
  }
  if (cpu > UINT32_MAX || gpu > UINT32_MAX) return false;
  header->cpu_size = static_cast<uint32_t>(cpu);
  header->gpu_size = static_cast<uint32_t>(gpu);
  return true;
}

// True does not mean that a GPU form was found: an unknown extension leaves out equal to cpu_path,
// which peg_load takes as a single-file peg.
bool peg_gpu_path(const char* cpu_path, char* out, int out_size) {
  if (cpu_path == nullptr || out == nullptr || out_size <= 0) return false;
  if (strlen(cpu_path) >= size_t(out_size)) {
    out[0] = '\0';
    return false;
  }
  copy_string(out, size_t(out_size), cpu_path);
  char* extension = const_cast<char*>(find_extension(out));
  for (const char* stem : CPU_STEMS) {
    for (target_platform platform = 0; platform < NUM_PLATFORMS; ++platform) {
      char form[16];
      if (!platform_extension(stem, platform, form, sizeof form)) continue;
      if (compare_no_case(extension, form) == 0) {
        extension[1] = extension[1] == 'C' ? 'G' : 'g';
        return true;
      }
    }
  }
  return true;
}

void peg_header_encode(const peg_header& header, bool swap, uint8_t out[PEG_HEADER_SIZE]) {
  store_u32(out + 0, header.signature, swap);
  store_u16(out + 4, header.version, swap);
  store_u16(out + 6, header.platform, swap);
  store_u32(out + 8, header.cpu_size, swap);
  store_u32(out + 12, header.gpu_size, swap);
  store_u16(out + 16, header.bitmap_count, swap);
  store_u16(out + 18, header.flags, swap);
  store_u16(out + 20, header.frame_count, swap);
  store_u16(out + 22, header.alignment, swap);
}

// A short input leaves out zeroed. Signature and version are left for the caller to judge.
bool peg_header_decode(const void* raw, size_t size, bool swap, peg_header* out) {
  memset(out, 0, sizeof *out);
  if (size < PEG_HEADER_SIZE) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(raw);
  out->signature = load_u32(bytes + 0, swap);
  out->version = load_u16(bytes + 4, swap);
  out->platform = load_u16(bytes + 6, swap);
  out->cpu_size = load_u32(bytes + 8, swap);
  out->gpu_size = load_u32(bytes + 12, swap);
  out->bitmap_count = load_u16(bytes + 16, swap);
  out->flags = load_u16(bytes + 18, swap);
  out->frame_count = load_u16(bytes + 20, swap);
  out->alignment = load_u16(bytes + 22, swap);
  return true;
}

void peg_frame_encode(const peg_frame& frame, uint32_t data_offset, bool swap, uint8_t out[PEG_FRAME_SIZE]) {
  // No field covers bytes 4 to 7 and 24 to 31, so this is what makes them zero. The offset comes
  // from the parameter because saving lays the data out anew, whatever frame.data_offset held.
  memset(out, 0, PEG_FRAME_SIZE);
  store_u32(out + 0, data_offset, swap);
  store_u16(out + 8, frame.width, swap);
  store_u16(out + 10, frame.height, swap);
  store_u16(out + 12, frame.format, swap);
  for (int i = 0; i < 3; ++i) store_u16(out + 14 + 2 * i, frame.carried_14[i], swap);
  store_u16(out + 20, frame.num_frames, swap);
  // Share requests are settled by the time a peg is written; files never carry them.
  store_u16(out + 22, static_cast<uint16_t>(frame.flags & ~(BM_FLAG_SHARE_MIPS_A | BM_FLAG_SHARE_MIPS_B)), swap);
  store_u16(out + 32, frame.carried_32, swap);
  out[34] = frame.carried_34;
  out[35] = frame.mip_levels;
  store_u32(out + 36, frame.size, swap);
}

bool peg_frame_decode(const void* raw, size_t size, bool swap, peg_frame* out) {
  // Also nulls the name and data pointers, which resolve_frames fills in later.
  memset(out, 0, sizeof *out);
  if (size < PEG_FRAME_SIZE) return false;
  const uint8_t* bytes = static_cast<const uint8_t*>(raw);
  out->data_offset = load_u32(bytes + 0, swap);
  out->width = load_u16(bytes + 8, swap);
  out->height = load_u16(bytes + 10, swap);
  out->format = load_u16(bytes + 12, swap);
  for (int i = 0; i < 3; ++i) out->carried_14[i] = load_u16(bytes + 14 + 2 * i, swap);
  out->num_frames = load_u16(bytes + 20, swap);
  out->flags = load_u16(bytes + 22, swap);
  out->carried_32 = load_u16(bytes + 32, swap);
  out->carried_34 = bytes[34];
  out->mip_levels = bytes[35];
  out->size = load_u32(bytes + 36, swap);
  return true;
}
