#include "tool/extract_entries.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "tool/packfile_platform.h"
#include "tool/progress.h"
#include "tool/run_outcome.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

namespace {

const int NAME_BUFFER = 256;
// Output paths may be as long as the platform allows.
const int OUTPUT_PATH_BUFFER = SAFE_OUTPUT_PATH_SIZE;

// One extraction: the packfile being read, which entries are wanted, and whether a failure
// that every later entry would meet again has stopped it.
struct extraction {
  const char* path;
  const q_packfile* record;
  int32_t platform;
  extract_entry_filter filter;
  void* context;
  bool packfile_known;
  os_file_identity packfile;
  bool stopped;
};

bool selected(const extraction& x, const q_packfile_entry& entry) {
  return !x.filter || x.filter(entry, x.context);
}

// The system's own line for a name that would leave the working folder.
void skip_unsafe_entry(const q_packfile_entry& entry) {
  printf("Skipped entry %s: its name would write outside the working folder.\n", entry.name ? entry.name : "");
  run_outcome_skipped();
}

// Skips the system never names are told on standard error only: standard output keeps
// exactly the lines it always had.
void skip_entry(const q_packfile_entry& entry, const char* why) {
  diagnostic("skipped entry %s: %s", entry.name ? entry.name : "", why);
  run_outcome_skipped();
}

// The output file of an entry; false after saying why the entry is skipped. Nothing is
// written outside the working folder, over the packfile being read, or into a folder.
bool output_for(const extraction& x, const q_packfile_entry& entry, char* out) {
  if (!entry_name_is_safe(entry.name)) {
    skip_unsafe_entry(entry);
    return false;
  }
  if (!extraction_path(entry.name, out, OUTPUT_PATH_BUFFER)) {
    skip_entry(entry, "its output path is too long");
    return false;
  }
  // Only what stands at the very name the output replaces matters: a link there is replaced,
  // not followed, so one pointing at the packfile leaves the packfile as it is.
  os_file_identity identity;
  bool is_directory = false;
  if (!os_name_identity(out, &identity, &is_directory)) return true;
  if (x.packfile_known && os_same_file(identity, x.packfile)) {
    skip_entry(entry, "it is the packfile being read");
    return false;
  }
  if (is_directory) {
    skip_entry(entry, "a folder stands at its name");
    return false;
  }
  return true;
}

// Tells why an output was not written. A reason that every later entry would meet again
// (no space, a read-only folder, a folder where no file can be made) stops the extraction.
void write_failed(extraction& x, const char* output, int32_t reason, bool folder_unwritable, const char* unknown) {
  diagnostic("%s: not written: %s", output, reason ? os_error_text(reason) : unknown);
  run_outcome_failed();
  if (folder_unwritable || os_error_is_lasting(reason)) x.stopped = true;
}

// Progress reaches entry i of the packfile's entries and its place in the data image.
void progress_entry(const extraction& x, uint32_t i) {
  const q_packfile_entry& entry = x.record->dir[i];
  progress_update(i + 1, x.record->num_files, static_cast<uint64_t>(entry.offset) + entry.size, x.record->data_size);
}

// What to say of a failed output when the operating system gave no reason.
const char* unknown_reason(const safe_output& out) {
  return out.name_too_long ? "its path leaves no room for a temporary name" : "cannot be written";
}

// Where one entry's bytes come from: the stored bytes in the packfile, copied file to file,
// or a buffer already inflated.
struct entry_source {
  cfile* packfile;
  const uint8_t* bytes;
};

// Writes one entry under a temporary name and renames it over its output when whole; on any
// failure the output's old file stays as it was.
void extract_one(extraction& x, const q_packfile_entry& entry, const char* output, const entry_source& source) {
  safe_output out;
  if (!safe_output_open(&out, output, x.platform)) {
    // A path too long is this entry's own; the entries after it may well fit.
    write_failed(x, output, out.os_error, !out.name_too_long, unknown_reason(out));
    return;
  }
  if (source.packfile) {
    uint64_t position = packfile_entry_stored_position(entry);
    bool copied = position <= 0x7FFFFFFFFFFFFFFFull && cf_seek(source.packfile, static_cast<int64_t>(position), 0) &&
                  cf_copy(source.packfile, out.file, entry.size) == entry.size;
    if (!copied && cf_error(out.file) != CF_ERROR_WRITE) {
      safe_output_abandon(&out);
      printf("Unable to read %s from packfile %s!\n", entry.name, x.record->full_name);
      run_outcome_failed();
      return;
    }
  } else {
    cf_write(source.bytes, entry.size, out.file);
  }
  if (safe_output_commit(&out)) {
    progress_file_written();
  } else {
    write_failed(x, output, out.os_error, false, unknown_reason(out));
  }
}

// Once stopped: one line for the entries that were not written, from entry first on.
void tell_stop(const extraction& x, uint32_t first) {
  uint32_t left = 0;
  for (uint32_t i = first; i < x.record->num_files; ++i) left += selected(x, x.record->dir[i]) ? 1 : 0;
  diagnostic("extraction of %s stopped: %u entries not written", x.path, left);
}

// Reads one compressed entry's stored bytes and inflates them into a fresh buffer. null
// after a message when the bytes cannot be had.
uint8_t* read_compressed_entry(cfile* packfile, const q_packfile& record, const q_packfile_entry& entry,
                               bool* out_of_memory) {
  // The stored bytes are inflated on their way in from the file: only the destination
  // needs a buffer.
  uint32_t stored = entry.compressed_size;
  uint8_t* destination = static_cast<uint8_t*>(malloc(entry.size ? entry.size : 1));
  if (!destination) {
    printf("Unable to allocate memory to write destination file!\n");
    *out_of_memory = true;
    return nullptr;
  }
  uint64_t position = packfile_entry_stored_position(entry);
  bool ok = position <= 0x7FFFFFFFFFFFFFFFull && cf_seek(packfile, static_cast<int64_t>(position), 0) &&
            (entry.size == 0 || cf_read_compressed(destination, stored, packfile, entry.size,
                                                   packfile_get_compression_type(record)) == entry.size);
  if (ok) return destination;
  free(destination);
  printf("Unable to read %s from packfile %s!\n", entry.name, record.full_name);
  run_outcome_failed();
  return nullptr;
}

// Entry by entry: plain packfiles and those compressed or condensed but not both.
void extract_each(extraction& x) {
  cfile* packfile = cf_open(x.path, "rb", x.platform, 0, DEVICE_ANY);
  if (!packfile) {
    diagnostic("%s: nothing extracted: it cannot be opened again for reading", x.path);
    run_outcome_failed();
    return;
  }
  const q_packfile& record = *x.record;
  bool compressed = (record.flags & PF_COMPRESSED) != 0;
  for (uint32_t i = 0; i < record.num_files && !x.stopped; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    progress_entry(x, i);
    char output[OUTPUT_PATH_BUFFER];
    if (!selected(x, entry) || !output_for(x, entry, output)) continue;
    if (!compressed) {
      extract_one(x, entry, output, entry_source{packfile, nullptr});
    } else {
      bool out_of_memory = false;
      uint8_t* bytes = read_compressed_entry(packfile, record, entry, &out_of_memory);
      if (out_of_memory) break;
      if (bytes) extract_one(x, entry, output, entry_source{nullptr, bytes});
      free(bytes);
    }
    if (x.stopped) tell_stop(x, i);
  }
  cf_close(packfile);
}

// The one compressed stream of a condensed packfile holds the data image, gaps included:
// the gaps get destinations of their own that drop their bytes, so that every entry
// receives the bytes at its own offset.
struct chain_tables {
  void** destinations;
  uint32_t* sizes;
  uint32_t* owner;  // entry of each destination; UINT32_MAX for a gap
  uint32_t count;
};

bool build_chain(const q_packfile& record, chain_tables* chain, uint64_t* total) {
  uint32_t capacity = record.num_files * 2;
  chain->destinations = static_cast<void**>(calloc(capacity ? capacity : 1, sizeof(void*)));
  chain->sizes = static_cast<uint32_t*>(calloc(capacity ? capacity : 1, sizeof(uint32_t)));
  chain->owner = static_cast<uint32_t*>(calloc(capacity ? capacity : 1, sizeof(uint32_t)));
  chain->count = 0;
  if (!chain->destinations || !chain->sizes || !chain->owner) return false;
  uint64_t image = 0;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    if (entry.offset < image) return false;  // entries overlap: not a stream we wrote
    if (entry.offset > image) {
      chain->sizes[chain->count] = static_cast<uint32_t>(entry.offset - image);
      chain->owner[chain->count++] = UINT32_MAX;
    }
    chain->destinations[chain->count] = malloc(entry.size ? entry.size : 1);
    chain->sizes[chain->count] = entry.size;
    chain->owner[chain->count++] = i;
    image = static_cast<uint64_t>(entry.offset) + entry.size;
  }
  *total = image;
  return true;
}

void free_chain(chain_tables* chain) {
  for (uint32_t i = 0; i < chain->count; ++i) free(chain->destinations[i]);
  free(chain->destinations);
  free(chain->sizes);
  free(chain->owner);
}

void write_chain(extraction& x, const chain_tables& chain) {
  for (uint32_t i = 0; i < chain.count && !x.stopped; ++i) {
    if (chain.owner[i] == UINT32_MAX || !chain.destinations[i]) continue;
    const q_packfile_entry& entry = x.record->dir[chain.owner[i]];
    progress_entry(x, chain.owner[i]);
    char output[OUTPUT_PATH_BUFFER];
    if (!selected(x, entry) || !output_for(x, entry, output)) continue;
    extract_one(x, entry, output, entry_source{nullptr, static_cast<const uint8_t*>(chain.destinations[i])});
    if (x.stopped) tell_stop(x, chain.owner[i]);
  }
}

void extract_condensed(extraction& x) {
  const q_packfile& record = *x.record;
  chain_tables chain = {};
  uint64_t total = 0;
  bool laid_out = build_chain(record, &chain, &total);
  cfile* packfile = laid_out ? cf_open(x.path, "rb", x.platform, 0, DEVICE_ANY) : nullptr;
  if (laid_out && !packfile) {
    printf("Unable to open packfile %s for reading!\n", x.path);
    run_outcome_failed();
    free_chain(&chain);
    return;
  }
  uint32_t produced = 0;
  if (packfile && cf_seek(packfile, static_cast<int64_t>(packfile_get_data_start(record)), 0)) {
    produced = cf_read_compressed_chain(chain.destinations, record.compressed_data_size, chain.sizes,
                                        chain.count, packfile, packfile_get_compression_type(record));
  }
  if (!laid_out || produced != total) {
    printf("Error reading condensed packfile %s!\n", x.path);
    run_outcome_failed();
  } else {
    write_chain(x, chain);
  }
  cf_close(packfile);
  free_chain(&chain);
}

}  // namespace

void extract_packfile_entries(const char* path, extract_entry_filter filter, void* context) {
  char name[NAME_BUFFER];
  file_name_part(path, name, sizeof name);
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  int32_t platform = -1;
  char extension[2048];
  packfile_platform_result found = packfile_platform(name, &platform, extension, sizeof extension);
  if (found == PACKFILE_PLATFORM_NONE) {
    diagnostic("%s: nothing extracted: its extension names no platform", path);
    run_outcome_failed();
    return;
  }
  if (found == PACKFILE_PLATFORM_UNKNOWN) {
    printf("Unknown platform based on packfile extension (%s)\n", extension);
    run_outcome_failed();
    return;
  }
  if (platform != tool_settings.target_platform) {
    printf("Platform mismatch between packfile(%s) and command line(%s)\n", platform_name(platform),
           platform_name(tool_settings.target_platform));
    run_outcome_failed();
    return;
  }
  platform_scope scope(platform);
  if (!packfile_mount(path, nullptr, 0, false, false)) {
    printf("unable to open packfile %s!\n", path);
    run_outcome_failed();
    return;
  }
  extraction x = {path, packfile_lookup(name), platform, filter, context, false, {0, 0}, false};
  x.packfile_known = os_file_identity_of_path(path, &x.packfile);
  if (!x.record) {
    printf("Unable to find packfile %s after opening?!?!", name);
    run_outcome_failed();
  } else if (packfile_get_compression_type(*x.record) == ZC_ZLIB_EDGE) {
    printf("This packfile is compressed using PS3 Edge Zlib.  It cannot be decompressed on the PC. Sorry :(\n");
    run_outcome_failed();
  } else if ((x.record->flags & PF_COMPRESSED) && (x.record->flags & PF_CONDENSED)) {
    extract_condensed(x);
  } else {
    extract_each(x);
  }
  packfile_unmount_all();
}
