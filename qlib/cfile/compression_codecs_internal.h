// The codec objects behind the compression table: one stream object of each codec of this
// build, kept together so that the writer, every worker of its threaded pass and every slot
// of the decompressor set hold the same kinds and pick one by the table's codec.
#pragma once

#include "qlib/cfile/compression_types.h"
#include "qlib/cfile/isal_inflate_internal.h"
#include "qlib/cfile/lzx_stream_internal.h"
#include "qlib/cfile/qlib_compress.h"
#include "qlib/cfile/zlib_stream.h"

struct compression_codec_set {
  zlib_stream zlib;
  lzx_stream lzx;
  isal_inflate_stream isal;  // reads only: the writer's sets never ask for it
};

// The set's stream of the codec; null for COMPRESSION_CODEC_NONE.
qlib_compress* compression_codec_stream(compression_codec_set& set, compression_codec codec);

// True when the codec can run in this process (a codec loaded on first use may be missing).
bool compression_codec_ready(compression_codec codec);
