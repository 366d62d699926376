// The writer's data pass: entry bytes in directory order, plain, padded, or compressed
// entry by entry or as one stream, with the Edge block framing for type 10.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/lzx_stream.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_state.h"
#include "qlib/util/byte_order.h"
#include "qlib/util/platform.h"
#include "qlib/util/qerror.h"
#include "qlib/util/zlib_stream.h"

namespace {

const char MODULE[] = "cfile\\packfile_write";
const uint32_t MIN_OUTPUT_BUFFER = 262144;
// Room above the deflate and LZX worst cases for their framing.
const uint64_t OUTPUT_HEADROOM = 65536;

// The compressors the writer borrows for one data pass at a time.
zlib_stream writer_zlib;
lzx_stream writer_lzx;

struct pass_state {
  cfile* out;
  qlib_compress* stream;
  uint64_t pass_bytes;      // compressed bytes written in the pass
  uint64_t fed_since_output;
  bool input_ended;  // a compress call with the final flag ended everything fed so far
};

void say(const char* text) {
  if (!Packfile_build.quiet) fputs(text, stdout);
}

// The entry's name as the packfile stores it.
void say_name(uint32_t i) {
  if (!Packfile_build.quiet) printf("%s\n", Packfile_build.dir[i].name);
}

// The stream for the build's type, or null after reporting a refused combination.
qlib_compress* stream_for(uint32_t type, int32_t platform) {
  if (type != ZC_ZLIB_FAST && type != ZC_ZLIB_BEST && type != ZC_ZLIB_EDGE && type != ZC_LZX) {
    Q_ERROR(MODULE, "Unknown compression mode!");
    return nullptr;
  }
  if (platform == PLATFORM_PC && type == ZC_LZX) {
    Q_ERROR(MODULE, "Cannot use ZC_LZX for PC targets. The only valid settings are ZC_ZLIB_FAST and ZC_ZLIB_BEST (recommended)");
    return nullptr;
  }
  if (platform == PLATFORM_PC && type == ZC_ZLIB_EDGE) {
    Q_ERROR(MODULE, "Cannot use ZC_ZLIB_EDGE for PC targets. The only valid settings are ZC_ZLIB_FAST and ZC_ZLIB_BEST (recommended)");
    return nullptr;
  }
  if (platform == PLATFORM_PS3 && type == ZC_LZX) {
    Q_ERROR(MODULE, "Cannot use ZC_LZX for PS3 targets. The only valid settings are ZC_ZLIB_EDGE (recommended), ZC_ZLIB_FAST and ZC_ZLIB_BEST");
    return nullptr;
  }
  if (platform == PLATFORM_XBOX2 && type == ZC_ZLIB_EDGE) {
    Q_ERROR(MODULE, "Cannot use ZC_ZLIB_EDGE for 360 targets. The only valid settings are ZC_LZX (recommended), ZC_ZLIB_FAST and ZC_ZLIB_BEST");
    return nullptr;
  }
  if (type == ZC_LZX) return &writer_lzx;
  return &writer_zlib;
}

// Grows a kept buffer to at least `needed` bytes; false when memory is short.
bool reserve(uint8_t** buffer, uint64_t* capacity, uint64_t needed) {
  if (needed <= *capacity) return true;
  uint8_t* grown = static_cast<uint8_t*>(realloc(*buffer, needed));
  if (!grown) return false;
  *buffer = grown;
  *capacity = needed;
  return true;
}

bool write_zeros(cfile* out, uint64_t count) {
  static const uint8_t zeros[PACKFILE_SECTOR] = {};
  while (count > 0) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof zeros));
    if (cf_write(zeros, chunk, out) != chunk) return false;
    count -= chunk;
  }
  return true;
}

// Where the bytes after entry i end in the data image: at the next entry that has data,
// or at the image's end. Padding and gaps up to there keep the image on disk (or in the
// compressed stream) at the offsets the directory records, whatever the alignments.
uint64_t image_end_after(uint32_t i) {
  const packfile_build& b = Packfile_build;
  for (uint32_t j = i + 1; j < b.count; ++j) {
    if (b.dir[j].size > 0) return b.dir[j].offset;
  }
  return b.header.data_size;
}

// Writes compressor output; Edge output is framed as one block behind its header.
// Answers the bytes written, or -1 after reporting a failed write.
int64_t write_block(pass_state& pass, const uint8_t* output, uint32_t output_length,
                    const uint8_t* piece, uint32_t piece_length, uint64_t entry_bytes) {
  const packfile_build& b = Packfile_build;
  if (output_length == 0) return 0;
  if (b.compression_type != ZC_ZLIB_EDGE) {
    if (cf_write(output, output_length, pass.out) != output_length) {
      Q_ERROR(MODULE, "write Error!\n");
      return -1;
    }
    return output_length;
  }
  bool shrank = output_length < piece_length;
  const uint8_t* data = shrank ? output : piece;
  uint32_t length = shrank ? output_length : piece_length;
  uint64_t before = b.condensed ? pass.pass_bytes : entry_bytes;
  uint32_t padding = edge_block_padding(before, length);
  edge_block_header header = {static_cast<uint16_t>(shrank ? output_length : 0),
                              static_cast<uint16_t>(padding), piece_length};
  uint8_t encoded[EDGE_BLOCK_HEADER_SIZE];
  edge_block_header_encode(header, b.swap, encoded);
  if (cf_write(encoded, sizeof encoded, pass.out) != sizeof encoded ||
      cf_write(data, length, pass.out) != length || !write_zeros(pass.out, padding)) {
    Q_ERROR(MODULE, "write Error!\n");
    return -1;
  }
  return static_cast<int64_t>(length) + padding + EDGE_BLOCK_HEADER_SIZE;
}

// One compress call into the output buffer, its output written by the block writer.
bool compress_piece(pass_state& pass, const uint8_t* piece, uint32_t length, bool final,
                    uint64_t* entry_bytes) {
  packfile_build& b = Packfile_build;
  uint64_t fed = pass.fed_since_output + length;
  uint64_t needed = std::max<uint64_t>(fed + fed / 2, MIN_OUTPUT_BUFFER) + OUTPUT_HEADROOM;
  if (needed > 0xFFFFFFFFull || !reserve(&b.output, &b.output_capacity, needed)) {
    say("Compression Error!\n");
    return false;
  }
  uint32_t produced = 0, consumed = 0;
  bool ok = pass.stream->compress(b.output, static_cast<uint32_t>(b.output_capacity), &produced,
                                  piece, length, &consumed, final);
  if (!ok || consumed != length) {
    say("Compression Error!\n");
    return false;
  }
  pass.fed_since_output = produced > 0 ? 0 : fed;
  if (final) pass.input_ended = true;
  int64_t written = write_block(pass, b.output, produced, piece, length, *entry_bytes);
  if (written < 0) {
    say("ERROR: Unable to write output!\n");
    return false;
  }
  *entry_bytes += static_cast<uint64_t>(written);
  pass.pass_bytes += static_cast<uint64_t>(written);
  return true;
}

// Compresses `length` bytes of entry i (its data and the image gap after it).
bool compress_entry(pass_state& pass, uint32_t i, const uint8_t* input, uint64_t length) {
  packfile_build& b = Packfile_build;
  bool edge = b.compression_type == ZC_ZLIB_EDGE;
  bool per_piece_stream = !b.condensed || edge;
  bool final = !(b.condensed && b.compression_type == ZC_LZX && i + 1 < b.count);
  uint64_t piece_size = edge ? EDGE_BLOCK_PIECE : std::max<uint64_t>(length, 1);
  uint64_t entry_bytes = 0;
  for (uint64_t done = 0; done < length; done += piece_size) {
    uint32_t piece = static_cast<uint32_t>(std::min(piece_size, length - done));
    if (per_piece_stream && !pass.stream->begin_compress(b.compression_type, 0, 0)) {
      say("Compression Error!\n");
      return false;
    }
    bool ok = compress_piece(pass, input + done, piece, final, &entry_bytes);
    if (per_piece_stream) pass.stream->end_compress();
    if (!ok) return false;
  }
  if (!b.condensed) {
    uint32_t g = i + 1 < b.count ? b.align[i + 1] : 1;
    uint64_t padding = packfile_align_up(entry_bytes, g) - entry_bytes;
    if (!write_zeros(pass.out, padding)) {
      say("ERROR: Unable to write output!\n");
      return false;
    }
  }
  b.dir[i].compressed_size = static_cast<uint32_t>(entry_bytes);
  return true;
}

// Reads the entry's bytes into the input buffer, zeros after them up to `span`.
bool read_entry(cfile* source, uint32_t size, uint64_t span) {
  packfile_build& b = Packfile_build;
  uint64_t needed = std::max<uint64_t>(static_cast<uint64_t>(size) + PACKFILE_BUILD_INPUT_SLACK, span);
  if (!reserve(&b.input, &b.input_capacity, needed)) return false;
  memset(b.input + size, 0, needed - size);
  return cf_read(b.input, size, source) == size && cf_error(source) == CF_ERROR_NONE;
}

// Stored entries go file to file without passing through the writer's buffers; the zero
// bytes after them reach the next entry's offset.
bool copy_entry(pass_state& pass, cfile* source, uint32_t i, uint64_t span) {
  uint32_t size = Packfile_build.dir[i].size;
  uint32_t copied = cf_copy(source, pass.out, size);
  if (copied < size && cf_error(pass.out) == CF_ERROR_NONE) {
    say_name(i);  // the source could not be read
    return false;
  }
  if (copied < size || !write_zeros(pass.out, span - size)) {
    say("ERROR: Unable to write output!\n");
    return false;
  }
  return true;
}

cfile* open_source(uint32_t i) {
  packfile_build& b = Packfile_build;
  if (b.data[i]) return cf_open_memory(b.data[i], b.data_size[i], "rb");
  return cf_open(b.paths[i], "rb");
}

bool write_entry(pass_state& pass, uint32_t i) {
  packfile_build& b = Packfile_build;
  const q_packfile_entry& entry = b.dir[i];
  if (entry.size == 0) {
    say_name(i);
    if (b.compression_type != 0) b.dir[i].compressed_size = 0;
    return true;
  }
  // The directory is already written: a file that changed size since it was added fails
  // the build rather than leave data that does not match it.
  cfile* source = open_source(i);
  if (!source || cf_size(source) != entry.size) {
    cf_close(source);
    say_name(i);
    return false;
  }
  bool ok = false;
  uint64_t span = image_end_after(i) - entry.offset;
  if (!b.condensed && !b.aligned_entries && cf_tell(pass.out) % PACKFILE_SECTOR != 0) {
    say("Compression Error!\n");
  } else if (b.compression_type == 0) {
    ok = copy_entry(pass, source, i, span);
  } else if (!read_entry(source, entry.size, span)) {
    if (b.condensed && b.compression_type != 0 && b.compression_type != ZC_ZLIB_EDGE) {
      pass.stream->end_compress();
    }
    say_name(i);
  } else {
    // Condensed streams carry the image's gaps; entries compressed alone carry only data.
    ok = compress_entry(pass, i, b.input, b.condensed ? span : entry.size);
  }
  cf_close(source);
  return ok;
}

}  // namespace

bool packfile_write_data_pass(cfile* out) {
  packfile_build& b = Packfile_build;
  say("\n");
  pass_state pass = {out, nullptr, 0, 0, false};
  bool compressing = b.compression_type != 0;
  if (compressing) {
    pass.stream = stream_for(b.compression_type, b.platform);
    if (!pass.stream) return false;
  }
  bool one_stream = compressing && b.condensed && b.compression_type != ZC_ZLIB_EDGE;
  if (one_stream && !pass.stream->begin_compress(b.compression_type, 0, 0)) {
    say("Compression Error!\n");
    return false;
  }
  for (uint32_t i = 0; i < b.count; ++i) {
    if (!write_entry(pass, i)) {
      b.failed_entry = i;
      if (one_stream) pass.stream->end_compress();
      return false;
    }
  }
  if (one_stream) {
    bool ok = true;
    if (!pass.input_ended) {
      // Nothing ended the input yet (no data, or an empty last entry): a last call without
      // input flushes what the stream still holds, so the stream is complete.
      uint64_t ignored = 0;
      ok = compress_piece(pass, nullptr, 0, true, &ignored);
    }
    pass.stream->end_compress();
    return ok;
  }
  return true;
}
