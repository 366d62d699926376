#include "qlib/cfile/compression_types.h"

#include "qlib/cfile/compression_codecs_internal.h"
#include "qlib/cfile/lzx_codec_internal.h"
#include "qlib/cfile/packfile_format.h"

namespace {

// Only the zlib streams are inflated from packfiles here. Edge blocks have no reader on this
// machine; LZX has a decoder, which memory chains use, but its packfiles are told, not read.
// Condensed fast zlib stays on one thread: the threaded pass starts each later piece of one
// stream after the history of those before it, which the zlib stream does only at the best level.
const compression_type_info TYPES[] = {
    {ZC_NONE, "none", COMPRESSION_STREAM_NONE, false, false, 0, COMPRESSION_CODEC_NONE,
     COMPRESSION_CODEC_NONE},
    {ZC_ZLIB_FAST, "ZC_ZLIB_FAST", COMPRESSION_STREAM_ZLIB, true, false, 0, COMPRESSION_CODEC_ZLIB,
     COMPRESSION_CODEC_ZLIB},
    {ZC_ZLIB_BEST, "ZC_ZLIB_BEST", COMPRESSION_STREAM_ZLIB, true, true, 0, COMPRESSION_CODEC_ZLIB,
     COMPRESSION_CODEC_ZLIB},
    {ZC_ZLIB_EDGE, "ZC_ZLIB_EDGE", COMPRESSION_STREAM_EDGE_BLOCKS, false, true, EDGE_BLOCK_PIECE,
     COMPRESSION_CODEC_ZLIB, COMPRESSION_CODEC_NONE},
    {ZC_LZX, "ZC_LZX", COMPRESSION_STREAM_CHUNKS, false, true, LZX_CHUNK_SIZE, COMPRESSION_CODEC_LZX,
     COMPRESSION_CODEC_LZX},
};

}  // namespace

const compression_type_info* compression_type_find(uint32_t type) {
  for (const compression_type_info& row : TYPES) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

bool compression_type_decodable_here(uint32_t type) {
  const compression_type_info* row = compression_type_find(type);
  return row != nullptr && row->decodable_here;
}

bool compression_type_decoded_elsewhere(uint32_t type) {
  const compression_type_info* row = compression_type_find(type);
  return row != nullptr && row->stream_kind != COMPRESSION_STREAM_NONE && !row->decodable_here;
}

qlib_compress* compression_codec_stream(compression_codec_set& set, compression_codec codec) {
  switch (codec) {
    case COMPRESSION_CODEC_ZLIB: return &set.zlib;
    case COMPRESSION_CODEC_LZX: return &set.lzx;
    case COMPRESSION_CODEC_ISAL: return &set.isal;
    default: return nullptr;
  }
}

bool compression_codec_ready(compression_codec codec) {
  if (codec == COMPRESSION_CODEC_LZX) return lzx_codec_ready();
  if (codec == COMPRESSION_CODEC_ISAL) return isal_inflate_built();
  return codec != COMPRESSION_CODEC_NONE;
}
