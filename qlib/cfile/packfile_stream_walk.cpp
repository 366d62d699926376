#include "qlib/cfile/packfile_stream_walk.h"

#include <cstdlib>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"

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

}  // namespace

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
