// The writer's data pass: entry bytes in directory order, plain, padded, or compressed
// entry by entry or as one stream, with the Edge block framing for type 10.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/base/byte_order.h"
#include "qlib/base/debug_print.h"
#include "qlib/base/platform.h"
#include "qlib/base/qerror.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/compression_codecs_internal.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_pass_internal.h"
#include "qlib/cfile/packfile_write_progress.h"
#include "qlib/cfile/packfile_write_state_internal.h"
#include "qlib/cfile/pc_cfile.h"

namespace {

const char* const MODULE = "cfile\\packfile_write";
const uint32_t MIN_OUTPUT_BUFFER = 262144;
// Stored entries up to this size with their padding are copied through the input buffer.
const uint64_t SMALL_COPY = 65536;
// Small stored entries are gathered up to this many bytes and written in one call: a write
// per small file costs as much as its read.
const uint32_t SMALL_BATCH = 262144;
// Room above the deflate and LZX worst cases for their framing.
const uint64_t OUTPUT_HEADROOM = 65536;

// The compressors the writer borrows for one data pass at a time: a stream object of each
// codec, of which the build uses the one the compression table names to write its type.
compression_codec_set codecs;

// The platform rules are the targets' own, not the types': a packfile of a type that the
// target's reader lacks is refused, whatever this machine could write.

// The stream for the build's type, or null after reporting a refused combination.
qlib_compress* stream_for(uint32_t type, int32_t platform) {
  const compression_type_info* row = compression_type_find(type);
  if (row == nullptr || row->encoder == COMPRESSION_CODEC_NONE) {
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
  // The codec that writes the type, which need not be the one that reads it back.
  return compression_codec_stream(codecs, row->encoder);
}

// Grows a kept buffer to at least `needed` bytes; false when memory is short.
bool reserve(packfile_build& b, uint8_t** buffer, uint64_t* capacity, uint64_t needed) {
  if (needed <= *capacity) return true;
  uint8_t* grown = static_cast<uint8_t*>(realloc(*buffer, needed));
  if (!grown) {
    b.lacked_memory = true;
    return false;
  }
  *buffer = grown;
  *capacity = needed;
  return true;
}

// One compress call into the output buffer, its output written by the block writer.
bool compress_piece(pass_state& pass, const uint8_t* piece, uint32_t length, bool final,
                    uint64_t* entry_bytes) {
  packfile_build& b = *pass.build;
  uint64_t fed = pass.fed_since_output + length;
  uint64_t needed = std::max<uint64_t>(pass_output_room(fed), MIN_OUTPUT_BUFFER);
  if (needed > 0xFFFFFFFFull || !reserve(b, &b.output, &b.output_capacity, needed)) {
    pass_say(*pass.build, "Compression Error!\n");
    return false;
  }
  uint32_t produced = 0, consumed = 0;
  bool ok = pass.stream->compress(b.output, static_cast<uint32_t>(b.output_capacity), &produced,
                                  piece, length, &consumed, final);
  if (!ok || consumed != length) {
    pass_say(*pass.build, "Compression Error!\n");
    return false;
  }
  pass.fed_since_output = produced > 0 ? 0 : fed;
  if (final) pass.input_ended = true;
  int64_t written = pass_write_block(pass, b.output, produced, piece, length, *entry_bytes);
  if (written < 0) {
    pass_say(*pass.build, "ERROR: Unable to write output!\n");
    return false;
  }
  *entry_bytes += static_cast<uint64_t>(written);
  pass.pass_bytes += static_cast<uint64_t>(written);
  return true;
}

// Edge pieces of one window, each an independent stream that ends with a sync flush.
bool compress_edge_window(pass_state& pass, const uint8_t* input, uint32_t length,
                          uint64_t* entry_bytes) {
  for (uint32_t done = 0; done < length; done += EDGE_BLOCK_PIECE) {
    uint32_t piece = std::min(EDGE_BLOCK_PIECE, length - done);
    if (!pass.stream->begin_compress(pass.build->layout.compression_type, 0, 0)) {
      pass_say(*pass.build, "Compression Error!\n");
      return false;
    }
    bool ok = compress_piece(pass, input + done, piece, true, entry_bytes);
    pass.stream->end_compress();
    if (!ok) return false;
  }
  return true;
}

// Feeds what the stream takes for entry i a window at a time; only the last window of the
// entry carries the final flag, which is what one call over the whole entry would have done.
bool compress_windows(pass_state& pass, uint32_t i, cfile* source, uint64_t* entry_bytes) {
  packfile_build& b = *pass.build;
  bool edge = b.layout.edge_blocks;
  bool final = !(b.layout.chunks_run_on && i + 1 < b.count);
  uint64_t length = pass_fed_length(b, i);
  uint64_t window_size = std::min<uint64_t>(length, PASS_WINDOW);
  if (!reserve(b, &b.input, &b.input_capacity, window_size)) {
    pass_say_name(*pass.build, i);
    return false;
  }
  for (uint64_t done = 0; done < length; done += window_size) {
    uint32_t window = static_cast<uint32_t>(std::min(window_size, length - done));
    if (!pass_read_window(source, b.dir[i].size, done, window, b.input)) {
      pass_say_name(*pass.build, i);
      return false;
    }
    bool last = done + window == length;
    bool ok = edge ? compress_edge_window(pass, b.input, window, entry_bytes)
                   : compress_piece(pass, b.input, window, final && last, entry_bytes);
    if (!ok) return false;
  }
  return true;
}

// Compresses entry i: in a stream of its own unless the packfile is one condensed stream.
bool compress_entry(pass_state& pass, uint32_t i, cfile* source) {
  packfile_build& b = *pass.build;
  bool own_stream = b.layout.readable_alone && !b.layout.edge_blocks;
  if (own_stream && !pass.stream->begin_compress(b.layout.compression_type, 0, 0)) {
    pass_say(*pass.build, "Compression Error!\n");
    return false;
  }
  pass.fed_since_output = own_stream ? 0 : pass.fed_since_output;
  uint64_t entry_bytes = 0;
  bool ok = compress_windows(pass, i, source, &entry_bytes);
  if (own_stream) pass.stream->end_compress();
  if (!ok) return false;
  if (b.layout.pads_stored) {
    uint32_t g = i + 1 < b.count ? b.align[i + 1] : 1;
    uint64_t padding = packfile_align_up(entry_bytes, g) - entry_bytes;
    if (!pass_write_zeros(pass.out, padding)) {
      pass_say(*pass.build, "ERROR: Unable to write output!\n");
      return false;
    }
  }
  b.dir[i].compressed_size = static_cast<uint32_t>(entry_bytes);
  return true;
}

// Writes the small stored entries gathered so far; false after reporting a failed write.
bool flush_pending(pass_state& pass) {
  if (pass.pending == 0) return true;
  uint32_t pending = pass.pending;
  pass.pending = 0;
  if (cf_write(pass.build->input, pending, pass.out) != pending) {
    pass_say(*pass.build, "ERROR: Unable to write output!\n");
    return false;
  }
  return true;
}

// Where the next entry's bytes start in the output, counting what is gathered.
uint64_t pass_position(const pass_state& pass) { return static_cast<uint64_t>(cf_tell(pass.out)) + pass.pending; }

// A small stored entry is read with its padding into the input buffer behind the entries
// gathered before it: a plain read beats a copy in the kernel and a write of the padding, and
// one write then takes many entries.
bool copy_small_entry(pass_state& pass, cfile* source, uint32_t i, uint32_t span) {
  packfile_build& b = *pass.build;
  if (pass.pending + span > SMALL_BATCH && !flush_pending(pass)) return false;
  uint32_t size = b.dir[i].size;
  if (!reserve(b, &b.input, &b.input_capacity, static_cast<uint64_t>(pass.pending) + span)) {
    pass_say_name(*pass.build, i);
    return false;
  }
  uint8_t* at = b.input + pass.pending;
  if (cf_read(at, size, source) != size || cf_error(source) != CF_ERROR_NONE) {
    pass_say_name(*pass.build, i);
    return false;
  }
  memset(at + size, 0, span - size);
  pass.pending += span;
  return true;
}

// Stored entries go file to file without passing through the writer's buffers; the zero
// bytes after them reach the next entry's offset.
bool copy_entry(pass_state& pass, cfile* source, uint32_t i, uint64_t span) {
  uint32_t size = pass.build->dir[i].size;
  if (span <= SMALL_COPY) return copy_small_entry(pass, source, i, static_cast<uint32_t>(span));
  if (!flush_pending(pass)) return false;
  uint32_t copied = cf_copy(source, pass.out, size);
  if (copied < size && cf_error(pass.out) == CF_ERROR_NONE) {
    pass_say_name(*pass.build, i);  // the source could not be read
    return false;
  }
  if (copied < size || !pass_write_zeros(pass.out, span - size)) {
    pass_say(*pass.build, "ERROR: Unable to write output!\n");
    return false;
  }
  return true;
}

bool write_entry(pass_state& pass, uint32_t i) {
  packfile_build& b = *pass.build;
  const q_packfile_entry& entry = b.dir[i];
  if (entry.size == 0) {
    pass_say_empty_name(*pass.build, i);
    if (b.layout.compressed) b.dir[i].compressed_size = 0;
    return true;
  }
  cfile* source = pass_open_source(b, i);
  if (!source) {
    pass_say_name(*pass.build, i);
    return false;
  }
  bool ok = false;
  if (b.layout.at_sectors && pass_position(pass) % PACKFILE_SECTOR != 0) {
    pass_say(*pass.build, "Compression Error!\n");
  } else if (!b.layout.compressed) {
    ok = copy_entry(pass, source, i, pass_image_end_after(b, i) - entry.offset);
  } else {
    ok = compress_entry(pass, i, source);
  }
  cf_close(source);
  return ok;
}

}  // namespace

void pass_say(const packfile_build& b, const char* text) {
  if (!b.quiet) stdout_print("%s", text);
}

void pass_say_name(const packfile_build& b, uint32_t i) {
  if (!b.quiet) stdout_print("%s\n", b.dir[i].name);
}

void pass_say_progress(const packfile_build& b, const char* text) {
  if (!Packfile_build_quiet_log) pass_say(b, text);
}

void pass_say_empty_name(const packfile_build& b, uint32_t i) {
  if (!Packfile_build_quiet_log) pass_say_name(b, i);
}

bool pass_write_zeros(cfile* out, uint64_t count) {
  static const uint8_t zeros[PACKFILE_SECTOR] = {};
  while (count > 0) {
    uint32_t chunk = static_cast<uint32_t>(std::min<uint64_t>(count, sizeof zeros));
    if (cf_write(zeros, chunk, out) != chunk) return false;
    count -= chunk;
  }
  return true;
}

// Padding and gaps up to there keep the image on disk (or in the compressed stream) at the
// offsets the directory records, whatever the alignments.
uint64_t pass_image_end_after(const packfile_build& b, uint32_t i) {
  for (uint32_t j = i + 1; j < b.count; ++j) {
    if (b.dir[j].size > 0) return b.dir[j].offset;
  }
  return b.header.data_size;
}

// A condensed stream takes each entry with the image gap that follows it, so that what it
// inflates lands at the offsets the directory records.
uint64_t pass_fed_length(const packfile_build& b, uint32_t i) {
  return b.layout.condensed ? pass_image_end_after(b, i) - b.dir[i].offset : b.dir[i].size;
}

uint64_t pass_output_room(uint64_t fed) { return fed + fed / 2 + OUTPUT_HEADROOM; }

int64_t pass_write_block(pass_state& pass, const uint8_t* output, uint32_t output_length,
                         const uint8_t* piece, uint32_t piece_length, uint64_t entry_bytes) {
  const packfile_build& b = *pass.build;
  if (output_length == 0) return 0;
  if (!b.layout.edge_blocks) {
    if (cf_write(output, output_length, pass.out) != output_length) {
      Q_ERROR(MODULE, "write Error!\n");
      return -1;
    }
    return output_length;
  }
  bool shrank = output_length < piece_length;
  const uint8_t* data = shrank ? output : piece;
  uint32_t length = shrank ? output_length : piece_length;
  uint64_t before = b.layout.one_stream ? pass.pass_bytes : entry_bytes;
  uint32_t padding = edge_block_padding(before, length);
  edge_block_header header = {static_cast<uint16_t>(shrank ? output_length : 0),
                              static_cast<uint16_t>(padding), piece_length};
  uint8_t encoded[EDGE_BLOCK_HEADER_SIZE];
  edge_block_header_encode(header, b.swap, encoded);
  if (cf_write(encoded, sizeof encoded, pass.out) != sizeof encoded ||
      cf_write(data, length, pass.out) != length || !pass_write_zeros(pass.out, padding)) {
    Q_ERROR(MODULE, "write Error!\n");
    return -1;
  }
  return static_cast<int64_t>(length) + padding + EDGE_BLOCK_HEADER_SIZE;
}

namespace {

pass_open_hook open_hook = nullptr;

// True when the open source is the disk file the add saw (when it saw one); otherwise the
// reason is kept for the line that names the entry.
bool is_file_added(packfile_build& b, uint32_t i, const cfile* source) {
  const char* reason = nullptr;
  os_file_identity identity;
  const os_file_identity& added = b.identity[i];
  if (cf_size(source) != b.dir[i].size) {
    reason = "changed size since it was added";
  } else if ((added.volume || added.index) && (!cf_os_identity(source, &identity) || !os_same_file(identity, added))) {
    reason = "was replaced since it was added";
  }
  if (!reason) {
    if (b.refused_entry == i) b.refused_entry = UINT32_MAX;
    return true;
  }
  b.refused_entry = i;
  b.refused_reason = reason;
  return false;
}

}  // namespace

cfile* pass_open_source(packfile_build& b, uint32_t i) {
  if (b.data[i]) return cf_open_memory(b.data[i], b.data_size[i], "rb");
  cfile* source = cf_open(b.paths[i], "rb");
  if (source && open_hook) open_hook(b.paths[i]);
  if (source && !is_file_added(b, i, source)) {
    cf_close(source);
    return nullptr;
  }
  return source;
}

void pass_set_open_hook(pass_open_hook hook) { open_hook = hook; }

bool pass_read_window(cfile* source, uint32_t size, uint64_t at, uint32_t length, uint8_t* buffer) {
  uint32_t data = at < size ? static_cast<uint32_t>(std::min<uint64_t>(size - at, length)) : 0;
  if (data < length) memset(buffer + data, 0, length - data);
  if (data == 0) return true;
  return cf_read(buffer, data, source) == data && cf_error(source) == CF_ERROR_NONE;
}

bool packfile_write_data_pass(packfile_build& b, cfile* out) {
  pass_say_progress(b, "\n");
  pass_state pass = {&b, out, nullptr, 0, 0, false, 0};
  bool compressing = b.layout.compressed;
  if (compressing) {
    pass.stream = stream_for(b.layout.compression_type, b.platform);
    if (!pass.stream) return false;
    bool ran = false;
    bool ok = pass_threads_apply(b) && pass_write_entries_threaded(pass, &ran);
    if (ran) return ok;
  }
  bool one_stream = b.layout.one_compressor;
  if (one_stream && !pass.stream->begin_compress(b.layout.compression_type, 0, 0)) {
    pass_say(*pass.build, "Compression Error!\n");
    return false;
  }
  for (uint32_t i = 0; i < b.count; ++i) {
    if (!write_entry(pass, i)) {
      b.failed_entry = i;
      if (one_stream) pass.stream->end_compress();
      return false;
    }
    packfile_write_progress_entry_done(b, i);
  }
  if (!compressing) return flush_pending(pass);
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
