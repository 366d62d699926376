// The one compressed stream of a condensed packfile, followed entry by entry: the stream holds
// the data image, gaps included, so no entry can be had without inflating those before it.
// The walk hands each entry's bytes to the caller as they are inflated; memory stays that of
// the read windows, whatever the sizes.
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
// entry begins, receives its bytes and ends, empty ones included. The stream is followed slice
// by slice (see below): an entry ends only once its slice inflated to exactly its part of the
// image, and the walk stops at the first that does not, so damage that does not stop the
// inflate itself still ends the walk at the entry it lies in. A slice that ISA-L's inflate
// finds unsound is followed again with zlib's, from that entry on. true when every slice was
// whole and no callback stopped the walk; memory stays that of two read windows.
bool packfile_walk_stream(const q_packfile& packfile, cfile* file,
                          const packfile_stream_visitor& visitor);

// ---- Checking a stream slice by slice ----
//
// The writer flushes the stream after every entry that is not empty, so the bytes stored for
// such an entry (its `compressed_size`) inflate, by themselves, to exactly the image from its
// offset up to the next such entry's: the entry, then the zero bytes of the gap after it.

// How one entry's stored slice inflated.
enum packfile_slice_state {
  PACKFILE_SLICE_WHOLE,       // to exactly its part of the image
  PACKFILE_SLICE_UNREADABLE,  // the bytes could not be read, or are no data of the stream
  PACKFILE_SLICE_LONG,        // to more than its part
  PACKFILE_SLICE_SHORT,       // to less than its part
};

struct packfile_slice_report {
  uint32_t index;  // the entry
  packfile_slice_state state;
  uint64_t produced;  // image bytes the slice inflated to, at most `expected` + 1
  uint64_t expected;  // image bytes of its part: the entry and the gap after it
  bool gap_not_zero;  // a byte of the gap after the entry is not zero
};

// Why a stream could not be checked at all.
enum packfile_stream_check {
  PACKFILE_STREAM_CHECKED,
  PACKFILE_STREAM_UNREADABLE,       // the data start cannot be reached, or memory is short
  PACKFILE_STREAM_NO_DECOMPRESSOR,  // none could be had for the packfile's type
};

// Follows the stream of a mounted condensed compressed packfile from `file`, slice by slice,
// telling `told` of every slice that is not whole or whose gap is not zero. The stream cannot
// be followed past a slice that is not whole: `followed` receives how many entries, from the
// first, were checked. Memory stays that of two read windows whatever the sizes.
packfile_stream_check packfile_check_stream(const q_packfile& packfile, cfile* file,
                                            void (*told)(const packfile_slice_report& slice, void* context),
                                            void* context, uint32_t* followed);
