#include "qlib/cfile/packfile_stream_walk.h"

#include <cstdlib>
#include <vector>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/qlib_compress.h"

namespace {

constexpr uint32_t GAP = UINT32_MAX;  // owner of a destination that only fills a gap

// The chain read's destinations: each entry, and before it the gap that precedes it, whose
// bytes are dropped so that every entry receives the bytes at its own offset.
struct stream_chain {
  uint32_t* sizes;
  uint32_t* owner;  // entry of each destination, or GAP
  uint32_t count;
  uint64_t total;   // bytes of the image the destinations cover
};

// Fills the chain from the directory; false when memory is short or entries overlap.
bool build_chain(const q_packfile& packfile, stream_chain* chain) {
  const uint32_t capacity = packfile.num_files * 2;
  chain->sizes = static_cast<uint32_t*>(calloc(capacity ? capacity : 1, sizeof(uint32_t)));
  chain->owner = static_cast<uint32_t*>(calloc(capacity ? capacity : 1, sizeof(uint32_t)));
  chain->count = 0;
  if (!chain->sizes || !chain->owner) return false;
  uint64_t image = 0;
  for (uint32_t i = 0; i < packfile.num_files; ++i) {
    const q_packfile_entry& entry = packfile.dir[i];
    if (entry.offset < image) return false;
    if (entry.offset > image) {
      chain->sizes[chain->count] = static_cast<uint32_t>(entry.offset - image);
      chain->owner[chain->count++] = GAP;
    }
    chain->sizes[chain->count] = entry.size;
    chain->owner[chain->count++] = i;
    image = static_cast<uint64_t>(entry.offset) + entry.size;
  }
  chain->total = image;
  return true;
}

// Where the walk stands: destinations before `next` are begun, `open` has begun and not ended.
struct stream_walk {
  const stream_chain* chain;
  const packfile_stream_visitor* visitor;
  uint32_t next;
  uint32_t open;  // a destination, or GAP for none
  bool stopped;
};

// Ends the destination whose entry is open.
void end_open(stream_walk& w) {
  if (w.open == GAP) return;
  const uint32_t owner = w.chain->owner[w.open];
  w.open = GAP;
  if (!w.visitor->entry_ends(owner, w.visitor->context)) w.stopped = true;
}

// Ends the open entry and begins every destination up to d; those before d are empty and end
// at once. Gaps begin nothing.
void advance_to(stream_walk& w, uint32_t d) {
  end_open(w);
  while (w.next <= d && w.next < w.chain->count && !w.stopped) {
    const uint32_t owner = w.chain->owner[w.next];
    if (owner != GAP) {
      w.open = w.next;
      if (!w.visitor->entry_begins(owner, w.visitor->context)) w.stopped = true;
    }
    ++w.next;
    if (w.next <= d) end_open(w);
  }
}

bool take_bytes(uint32_t index, const void* bytes, uint32_t length, void* context) {
  stream_walk& w = *static_cast<stream_walk*>(context);
  if (index >= w.next) advance_to(w, index);
  if (w.stopped) return false;
  if (w.open != index) return true;  // a gap
  if (!w.visitor->entry_bytes(w.chain->owner[index], bytes, length, w.visitor->context)) {
    w.stopped = true;
  }
  return !w.stopped;
}

// Slices are read and inflated through windows this big.
constexpr uint32_t SLICE_WINDOW = 65536;

// Where image bytes that entry i's slice inflates to end: up to the next entry that is not
// empty, or the end of the image.
uint64_t slice_end_after(const q_packfile& packfile, uint32_t i) {
  for (uint32_t j = i + 1; j < packfile.num_files; ++j) {
    if (packfile.dir[j].size > 0) return packfile.dir[j].offset;
  }
  return packfile.data_size;
}

// One slice on its way through the decompressor.
struct slice_reader {
  qlib_compress* stream;
  cfile* file;
  uint8_t* window;
  uint8_t* output;
};

// True when a byte of the inflated piece at `at` in the slice (of `length` bytes) lies past the
// entry's own `size` bytes and is not zero.
bool gap_byte_set(const uint8_t* piece, uint64_t at, uint32_t length, uint32_t size) {
  uint64_t from = at < size ? size - at : 0;
  for (uint64_t k = from; k < length; ++k) {
    if (piece[k] != 0) return true;
  }
  return false;
}

// Feeds a slice's stored bytes through the decompressor, counting what they inflate to (at most
// expected + 1: more than expected is as wrong as fewer) and looking at the gap's bytes.
void inflate_slice(slice_reader& r, const q_packfile_entry& entry, packfile_slice_report* slice) {
  const uint32_t stored = entry.compressed_size;
  uint64_t produced = 0;
  for (uint32_t done = 0; done < stored;) {
    const uint32_t piece = stored - done < SLICE_WINDOW ? stored - done : SLICE_WINDOW;
    if (cf_read(r.window, piece, r.file) != piece) {
      slice->state = PACKFILE_SLICE_UNREADABLE;
      return;
    }
    done += piece;
    for (uint32_t fed = 0; fed < piece;) {
      const uint64_t room = slice->expected + 1 - produced;
      const uint32_t capacity = room < SLICE_WINDOW ? static_cast<uint32_t>(room) : SLICE_WINDOW;
      uint32_t got = 0, used = 0;
      const int answer = r.stream->decompress(r.output, capacity, &got, r.window + fed, piece - fed, &used);
      if (gap_byte_set(r.output, produced, got, entry.size)) slice->gap_not_zero = true;
      produced += got;
      fed += used;
      slice->produced = produced;
      if (answer == DECOMP_ERROR || (got == 0 && used == 0)) {
        slice->state = PACKFILE_SLICE_UNREADABLE;
        return;
      }
      if (produced > slice->expected) {
        slice->state = PACKFILE_SLICE_LONG;
        return;
      }
    }
  }
  slice->state = produced == slice->expected ? PACKFILE_SLICE_WHOLE : PACKFILE_SLICE_SHORT;
}

// Checks every slice in order, keeping the report of each that is not sound; the number of
// entries followed.
uint32_t check_slices(const q_packfile& packfile, slice_reader& r, std::vector<packfile_slice_report>* reports) {
  for (uint32_t i = 0; i < packfile.num_files; ++i) {
    const q_packfile_entry& entry = packfile.dir[i];
    if (entry.size == 0) continue;
    const uint64_t end = slice_end_after(packfile, i);
    packfile_slice_report slice = {i, PACKFILE_SLICE_WHOLE, 0, end > entry.offset ? end - entry.offset : 0, false};
    inflate_slice(r, entry, &slice);
    if (slice.state != PACKFILE_SLICE_WHOLE || slice.gap_not_zero) reports->push_back(slice);
    if (slice.state != PACKFILE_SLICE_WHOLE) return i + 1;
  }
  return packfile.num_files;
}

// The check of the whole stream through the inflater named.
packfile_stream_check check_stream_with(cf_zlib_inflater inflater, const q_packfile& packfile, cfile* file,
                                        std::vector<packfile_slice_report>* reports, uint32_t* followed,
                                        bool* undecided) {
  *undecided = false;
  *followed = 0;
  const uint64_t start = packfile_get_data_start(packfile);
  slice_reader r = {nullptr, file, static_cast<uint8_t*>(malloc(SLICE_WINDOW)), static_cast<uint8_t*>(malloc(SLICE_WINDOW))};
  packfile_stream_check result = PACKFILE_STREAM_UNREADABLE;
  if (r.window && r.output && file && start <= INT64_MAX && cf_seek(file, static_cast<int64_t>(start), 0)) {
    r.stream = cf_acquire_decompressor_with(packfile_get_compression_type(packfile), inflater);
    result = PACKFILE_STREAM_NO_DECOMPRESSOR;
    if (r.stream && r.stream->begin_decompress(0, 0)) {
      *followed = check_slices(packfile, r, reports);
      *undecided = cf_inflate_left_undecided(r.stream);
      r.stream->end_decompress();
      result = PACKFILE_STREAM_CHECKED;
    }
    if (r.stream) cf_release_decompressor(r.stream);
  }
  free(r.window);
  free(r.output);
  return result;
}

bool all_slices_whole(const std::vector<packfile_slice_report>& reports) {
  for (const packfile_slice_report& report : reports) {
    if (report.state != PACKFILE_SLICE_WHOLE) return false;
  }
  return true;
}

}  // namespace

packfile_stream_check packfile_check_stream(const q_packfile& packfile, cfile* file,
                                            void (*told)(const packfile_slice_report& slice, void* context),
                                            void* context, uint32_t* followed) {
  *followed = 0;
  if (packfile.num_files == 0) return PACKFILE_STREAM_CHECKED;
  // The reports wait for the check's end: a check found unsound by a stream whose outcome
  // zlib's inflate might not share is made again with zlib's, and only that one is told.
  std::vector<packfile_slice_report> reports;
  bool undecided = false;
  packfile_stream_check result = check_stream_with(cf_get_zlib_inflater(), packfile, file, &reports, followed, &undecided);
  if (result == PACKFILE_STREAM_CHECKED && !all_slices_whole(reports) && undecided) {
    reports.clear();
    result = check_stream_with(CF_ZLIB_INFLATER_ZLIB, packfile, file, &reports, followed, &undecided);
  }
  for (const packfile_slice_report& report : reports) told(report, context);
  return result;
}

bool packfile_stream_is_laid_out(const q_packfile& packfile) {
  uint64_t image = 0;
  for (uint32_t i = 0; i < packfile.num_files; ++i) {
    if (packfile.dir[i].offset < image) return false;
    image = static_cast<uint64_t>(packfile.dir[i].offset) + packfile.dir[i].size;
  }
  return true;
}

bool packfile_walk_stream(const q_packfile& packfile, cfile* file,
                          const packfile_stream_visitor& visitor) {
  stream_chain chain = {};
  bool whole = build_chain(packfile, &chain);
  stream_walk w = {&chain, &visitor, 0, GAP, false};
  if (whole) {
    const uint64_t start = packfile_get_data_start(packfile);
    uint32_t produced = 0;
    if (cf_seek(file, static_cast<int64_t>(start), 0)) {
      produced = cf_read_compressed_chain_to(take_bytes, &w, packfile.compressed_data_size,
                                             chain.sizes, chain.count, file,
                                             packfile_get_compression_type(packfile));
    }
    whole = produced == chain.total && !w.stopped;
  }
  if (whole) advance_to(w, chain.count);  // the last entry, and empty ones after it
  free(chain.sizes);
  free(chain.owner);
  return whole && !w.stopped;
}
