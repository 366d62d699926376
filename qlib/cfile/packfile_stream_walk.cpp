#include "qlib/cfile/packfile_stream_walk.h"

#include <cstdlib>
#include <vector>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/compression_types.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/qlib_compress.h"

namespace {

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

// Where the entry's own bytes of a slice go as they are inflated (the walk's visitor), and how
// many of the first are not handed over again, having been handed over by an earlier pass.
struct slice_handover {
  const packfile_stream_visitor* visitor;
  uint64_t skip;
  uint64_t handed;  // of the entry, the skipped ones included
  bool stopped;     // the visitor stopped the walk
};

// One slice on its way through the decompressor. The stored bytes are read a window at a time
// whatever the slices' sizes, so that small entries cost no read each.
struct slice_reader {
  qlib_compress* stream;
  cfile* file;
  uint8_t* window;
  uint8_t* output;
  slice_handover* handover;  // null: the bytes are only counted and looked at
  uint32_t have;             // bytes of the window read
  uint32_t at;               // of those, the ones fed
  uint64_t unread;           // stored bytes of the stream not yet read into the window
};

// A reader of the stream's stored bytes from the file's position on (null windows when memory
// is short); the stream holds the stored bytes of every entry.
slice_reader reader_of(const q_packfile& packfile, cfile* file) {
  uint64_t stored = 0;
  for (uint32_t i = 0; i < packfile.num_files; ++i) stored += packfile.dir[i].compressed_size;
  return {nullptr, file, static_cast<uint8_t*>(malloc(SLICE_WINDOW)), static_cast<uint8_t*>(malloc(SLICE_WINDOW)),
          nullptr, 0, 0, stored};
}

// Stored bytes to feed, refilling the window when it is used up; 0 when they cannot be read.
uint32_t next_input(slice_reader& r) {
  if (r.at == r.have) {
    const uint32_t piece = r.unread < SLICE_WINDOW ? static_cast<uint32_t>(r.unread) : SLICE_WINDOW;
    if (piece == 0 || cf_read(r.window, piece, r.file) != piece) return 0;
    r.unread -= piece;
    r.have = piece;
    r.at = 0;
  }
  return r.have - r.at;
}

// Hands the part of an inflated piece at `at` in the slice that is the entry's own to the
// visitor; false when the visitor stops the walk.
bool hand_over(slice_handover& h, uint32_t index, const uint8_t* piece, uint64_t at, uint32_t length, uint32_t size) {
  if (at >= size) return true;
  uint64_t end = at + length < size ? at + length : size;
  uint64_t from = at > h.skip ? at : (h.skip < end ? h.skip : end);
  if (from < end) {
    if (!h.visitor->entry_bytes(index, piece + (from - at), static_cast<uint32_t>(end - from), h.visitor->context)) {
      h.stopped = true;
      return false;
    }
  }
  h.handed = end;
  return true;
}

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
    const uint32_t available = next_input(r);
    if (available == 0) {
      slice->state = PACKFILE_SLICE_UNREADABLE;
      return;
    }
    const uint32_t piece = stored - done < available ? stored - done : available;
    const uint8_t* input = r.window + r.at;
    done += piece;
    r.at += piece;
    for (uint32_t fed = 0; fed < piece;) {
      const uint64_t room = slice->expected + 1 - produced;
      const uint32_t capacity = room < SLICE_WINDOW ? static_cast<uint32_t>(room) : SLICE_WINDOW;
      uint32_t got = 0, used = 0;
      const int answer = r.stream->decompress(r.output, capacity, &got, input + fed, piece - fed, &used);
      if (gap_byte_set(r.output, produced, got, entry.size)) slice->gap_not_zero = true;
      if (r.handover && !hand_over(*r.handover, slice->index, r.output, produced, got, entry.size)) return;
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
  slice_reader r = reader_of(packfile, file);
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

namespace {

// The walk follows the stored bytes as they lie: each entry that has any is a slice, which
// inflates to the image from the entry's offset up to the next such entry's (the writer gives
// none to an empty entry, so its slices are those verify checks).
uint64_t stored_slice_end(const q_packfile& packfile, uint32_t i) {
  for (uint32_t j = i + 1; j < packfile.num_files; ++j) {
    if (packfile.dir[j].compressed_size > 0) return packfile.dir[j].offset;
  }
  return packfile.data_size;
}

// The report of entry i's slice before it is inflated.
packfile_slice_report stored_slice(const q_packfile& packfile, uint32_t i) {
  const uint64_t end = stored_slice_end(packfile, i);
  const uint64_t offset = packfile.dir[i].offset;
  return {i, PACKFILE_SLICE_WHOLE, 0, end > offset ? end - offset : 0, false};
}

// What one pass of the walk came to.
struct walk_pass {
  bool whole;        // every entry was handed over and ended
  bool stopped;      // the visitor stopped it
  uint32_t failed;   // the entry whose slice was not whole
  uint64_t handed;   // that entry's bytes handed over before its slice failed
  bool undecided;    // zlib's inflate might have come to another outcome
};

// Hands over entry i: begun (unless an earlier pass began it), its slice inflated and its bytes
// handed over, ended once the slice proved whole. false when the walk goes no further.
bool walk_entry(const q_packfile& packfile, uint32_t i, slice_reader& r, bool begun, walk_pass* pass) {
  const packfile_stream_visitor& visitor = *r.handover->visitor;
  const q_packfile_entry& entry = packfile.dir[i];
  if (!begun && !visitor.entry_begins(i, visitor.context)) return false;
  if (entry.compressed_size == 0 && entry.size > 0) {
    pass->failed = i;  // bytes of its own that nothing stored holds
    return false;
  }
  if (entry.compressed_size > 0) {
    packfile_slice_report slice = stored_slice(packfile, i);
    inflate_slice(r, entry, &slice);
    if (r.handover->stopped) return false;
    if (slice.state != PACKFILE_SLICE_WHOLE) {
      pass->failed = i;
      pass->handed = r.handover->handed;
      return false;
    }
  }
  return visitor.entry_ends(i, visitor.context);
}

// One pass through the inflater named. In a pass that resumes an earlier one, the entries
// before `resume` were handed over whole there and are only inflated again, and entry
// `resume` was begun there, its first `skip` bytes handed over.
walk_pass walk_with(cf_zlib_inflater inflater, const q_packfile& packfile, cfile* file,
                    const packfile_stream_visitor& visitor, bool resumes, uint32_t resume, uint64_t skip) {
  walk_pass pass = {false, false, UINT32_MAX, 0, false};
  const uint64_t start = packfile_get_data_start(packfile);
  slice_handover handover = {&visitor, 0, 0, false};
  slice_reader r = reader_of(packfile, file);
  if (r.window && r.output && file && start <= INT64_MAX && cf_seek(file, static_cast<int64_t>(start), 0)) {
    r.stream = cf_acquire_decompressor_with(packfile_get_compression_type(packfile), inflater);
    if (r.stream && r.stream->begin_decompress(0, 0)) {
      bool going = true;
      for (uint32_t i = 0; going && i < packfile.num_files; ++i) {
        const bool again = resumes && i == resume;
        handover = {&visitor, again ? skip : 0, 0, false};
        if (resumes && i < resume) {
          // Handed over already: inflated again only to reach the slices after it.
          packfile_slice_report slice = stored_slice(packfile, i);
          r.handover = nullptr;
          if (packfile.dir[i].compressed_size > 0) inflate_slice(r, packfile.dir[i], &slice);
          going = slice.state == PACKFILE_SLICE_WHOLE;
          continue;
        }
        r.handover = &handover;
        going = walk_entry(packfile, i, r, again, &pass);
      }
      pass.whole = going;
      pass.stopped = handover.stopped || (!going && pass.failed == UINT32_MAX);
      pass.undecided = cf_inflate_left_undecided(r.stream);
      r.stream->end_decompress();
    }
    if (r.stream) cf_release_decompressor(r.stream);
  }
  free(r.window);
  free(r.output);
  return pass;
}

}  // namespace

bool packfile_walk_stream(const q_packfile& packfile, cfile* file,
                          const packfile_stream_visitor& visitor) {
  if (!packfile_stream_is_laid_out(packfile)) return false;
  if (!compression_type_decodable_here(packfile_get_compression_type(packfile))) return false;
  walk_pass pass = walk_with(cf_get_zlib_inflater(), packfile, file, visitor, false, 0, 0);
  // A slice found unsound by a stream whose outcome zlib's inflate might not share is followed
  // again with zlib's, from the entry it stopped in: the entries before it stand.
  if (!pass.whole && !pass.stopped && pass.failed != UINT32_MAX && pass.undecided) {
    pass = walk_with(CF_ZLIB_INFLATER_ZLIB, packfile, file, visitor, true, pass.failed, pass.handed);
  }
  return pass.whole;
}
