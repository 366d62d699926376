// Peg texture packages: a 24-byte header, one 72-byte record per bitmap frame, the bitmap
// names, and the pixel data of every frame. A peg is a CPU part (".cpeg_pc": header,
// records, names) with a GPU part (".gpeg_pc": pixel data), or one CPU file that carries
// the pixel data after its names, padded to the platform's alignment. Single bitmaps use
// the same format as ".cqbm_pc" / ".gqbm_pc".
//
// Layout of the header, every multi-byte field in the byte order of data_platform:
//   0 u32 signature   4 u16 version   6 u16 platform   8 u32 cpu size   12 u32 gpu size
//   16 u16 bitmap count   18 u16 flags   20 u16 frame count   22 u16 alignment
// and of a frame record:
//   0 u32 data offset (from the GPU part, or from the file start of a single-file peg;
//   PEG_NO_DATA for none)   4 u32 0   8 u16 width   10 u16 height   12 u16 format
//   14 u16 x3 (carried)   20 u16 num_frames   22 u16 flags   24 8 bytes 0 (name)
//   32 u16 (carried)   34 u8 (carried)   35 u8 mip levels   36 u32 size   40 32 bytes 0
//
// In memory the header and records are host-order records with real pointers; the
// loaded bytes are decoded, never used in place.
#pragma once

#include <cstdint>
#include <cstddef>

#include "qlib/base/platform.h"

class q_allocator;

const uint32_t PEG_SIGNATURE = 0x514B4547;  // "GEKQ" in file order on little-endian platforms
const uint16_t PEG_VERSION = 13;
const uint32_t PEG_HEADER_SIZE = 24;
const uint32_t PEG_FRAME_SIZE = 72;
const uint32_t PEG_NO_DATA = 0xFFFFFFFF;
const int PEG_PATH_SIZE = 256;

// Header flags.
const uint16_t PEG_REGISTERED = 0x0001;  // set by the bitmap manager on a registered peg

// Frame flags.
const uint16_t BM_FLAG_MIP_MATCH = 0x0008;  // equal in a high-mip bitmap and its low-mip bitmap
const uint16_t BM_FLAG_SHARE_MIPS_A = 0x0010;  // share requests, never written to a file
const uint16_t BM_FLAG_SHARE_MIPS_B = 0x0020;
const uint16_t BM_FLAG_DATA_INSIDE_OTHER = 0x0040;
const uint16_t BM_FLAG_HIGH_MIP = 0x0400;
const uint16_t BM_FLAG_LOW_MIP = 0x0800;
const uint16_t BM_FLAG_LOW_MIP_LINKED = 0x1000;

// Values of a frame's format.
enum : uint16_t {
  BM_FORMAT_NONE = 0,
  BM_FORMAT_1555 = 1,
  BM_FORMAT_888 = 2,
  BM_FORMAT_8888 = 3,
  BM_FORMAT_PC_DXT1 = 400,
  BM_FORMAT_PC_DXT3 = 401,
  BM_FORMAT_PC_DXT5 = 402,
  BM_FORMAT_PC_565 = 403,
  BM_FORMAT_PC_1555 = 404,
  BM_FORMAT_PC_4444 = 405,
  BM_FORMAT_PC_888 = 406,
  BM_FORMAT_PC_8888 = 407,
  BM_FORMAT_PC_16_DUDV = 408,
  BM_FORMAT_PC_16_DOT3_COMPRESSED = 409,
  BM_FORMAT_PC_A8 = 410,
  BM_FORMAT_XBOX2_DXN = 600,
  BM_FORMAT_XBOX2_DXT3A = 601,
  BM_FORMAT_XBOX2_DXT5A = 602,
  BM_FORMAT_XBOX2_CTX1 = 603,
  BM_FORMAT_PS3_CTX1 = 700,
  BM_FORMAT_PS3_DXN = 701,
  BM_FORMAT_PS3_DXT5N = 701,
};

// One frame of a bitmap. The frames of a bitmap are consecutive; the first carries the
// bitmap's num_frames.
struct peg_frame {
  uint8_t* data;         // the pixel data in memory; null for none or when not resolved
  uint32_t data_offset;  // as stored in the file
  uint16_t width;
  uint16_t height;
  uint16_t format;
  uint16_t carried_14[3];
  uint16_t num_frames;
  uint16_t flags;
  const char* name;  // the bitmap's name
  uint16_t carried_32;
  uint8_t carried_34;
  uint8_t mip_levels;
  uint32_t size;       // bytes of pixel data
  void* links[4];      // the bitmap manager's list links and handles; never in a file
};

// A peg in memory.
struct peg_header {
  uint32_t signature;
  uint16_t version;
  uint16_t platform;
  uint32_t cpu_size;
  uint32_t gpu_size;
  uint16_t bitmap_count;
  uint16_t flags;
  uint16_t frame_count;
  uint16_t alignment;
  peg_frame* frames;  // frame_count records
  // The loaded parts, when the peg came from files (null for one built in memory).
  uint8_t* cpu_part;
  uint32_t cpu_bytes;
  uint8_t* gpu_part;
  uint32_t gpu_bytes;
};

// The pixel-data alignment of a platform: pc 16, ps2 16, ps3 128, xbox and xbox2 4096;
// 16 for an unknown platform.
uint16_t peg_platform_alignment(target_platform platform);

// Fills cpu size (24 + 72 x frames + every bitmap's name and zero) and gpu size (every
// frame's size, the running total raised to the alignment after each). False, leaving
// the header alone, when the records do not form whole bitmaps (a num_frames of 0 or a
// bitmap running past the frame count) or a size would not fit 32 bits.
bool peg_compute_sizes(peg_header* header);

// Writes the peg to cpu_path and, unless gpu_path is null, its pixel data to gpu_path
// (null: one file). Frames' data pointers give the pixel data (null writes zeros).
// 1 when the written sizes check out, -1 when not (the files stay), 0 when the peg cannot
// be laid out or a file cannot be created.
int peg_save(peg_header* header, const char* cpu_path, const char* gpu_path);

// Reads the CPU part only and prepares it without resolving data; the header or null.
peg_header* peg_load_cpu(const char* path, q_allocator* allocator);

// Reads the CPU part and, when it exists, the GPU part (into the allocator's GPU pool when
// it has one) and prepares them with data resolved; the header or null.
peg_header* peg_load(const char* path, q_allocator* allocator);

// Checks a loaded CPU part of bytes_read bytes and decodes it into a header with its
// frames, taken from allocator: names resolved, and with resolve_data each frame's data
// pointed into the GPU part (gpu_bytes from gpu_data) or, for a single-file peg or when
// there is none, into the CPU part. Refuses, with a log message, a wrong signature or
// version and records, names or data that lie outside the bytes given.
peg_header* peg_prepare(uint8_t* cpu_part, uint32_t bytes_read, const char* path, uint8_t* gpu_data,
                        uint32_t gpu_bytes, bool resolve_data, q_allocator* allocator);

// Gives back what a load took when the allocator frees block by block (a pool gets its
// memory back by its owner's mark). Null is harmless.
void peg_release(peg_header* header, q_allocator* allocator);

// The GPU path of a CPU path: ".cpeg_" -> ".gpeg_", ".cqbm_" -> ".gqbm_", ".cqbl_" ->
// ".gqbl_" for the five platforms; any other extension leaves the path as it is. False
// when the path does not fit out.
bool peg_gpu_path(const char* cpu_path, char* out, int out_size);

// Encode / decode of the two records in the byte order given by swap. A decoder reads its
// record from `size` bytes and answers false, with out all zero, when fewer are present;
// the decoder of a frame leaves data and name null and links zero.
void peg_header_encode(const peg_header& header, bool swap, uint8_t out[PEG_HEADER_SIZE]);
bool peg_header_decode(const void* bytes, size_t size, bool swap, peg_header* out);
void peg_frame_encode(const peg_frame& frame, uint32_t data_offset, bool swap, uint8_t out[PEG_FRAME_SIZE]);
bool peg_frame_decode(const void* bytes, size_t size, bool swap, peg_frame* out);
