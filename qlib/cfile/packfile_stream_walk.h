// The one compressed stream of a condensed packfile, followed entry by entry: the stream holds
// the data image, gaps included, so no entry can be had without inflating those before it.
// The walk hands each entry's bytes to the caller as they are inflated; memory stays that of
// the read pieces and of two words a destination, whatever the sizes.
#pragma once

#include <cstdint>

#include "qlib/cfile/packfile_format.h"

struct cfile;

// What the caller does with the entries, in directory order. Each callback answers false to
// stop the walk; an entry begun and not ended when the walk stops is the caller's to drop.
struct packfile_stream_visitor {
  void* context;
  bool (*entry_begins)(uint32_t index, void* context);
  bool (*entry_bytes)(uint32_t index, const void* bytes, uint32_t length, void* context);
  bool (*entry_ends)(uint32_t index, void* context);
};

// True when the entries follow each other through the image without overlapping, as the
// writer lays a stream; only such a stream can be walked.
bool packfile_stream_is_laid_out(const q_packfile& packfile);

// Walks the stream of a mounted condensed compressed packfile from `file`, open on it: every
// entry begins, receives its bytes and ends, empty ones included. true when the whole image
// was inflated and no callback stopped the walk.
bool packfile_walk_stream(const q_packfile& packfile, cfile* file,
                          const packfile_stream_visitor& visitor);
