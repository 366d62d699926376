// -extract_packfile packfile: every entry into a loose file under the working folder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/os/os_file.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "tool/commands.h"
#include "tool/driver.h"
#include "tool/packfile_platform.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

namespace {

const int PATH_BUFFER = 256;

// Entries whose names would leave the working folder are never written.
bool output_path_for(const q_packfile_entry& entry, char* out) {
  if (extraction_path(entry.name, out, PATH_BUFFER)) return true;
  if (!entry_name_is_safe(entry.name)) {
    printf("Skipped entry %s: its name would write outside the working folder.\n",
           entry.name ? entry.name : "");
  }
  return false;
}

// Outputs are opened with "n": a symbolic link planted under an entry's name is not followed
// out of the working folder; such an output cannot be created and is skipped like any other.
void write_output(const char* path, const void* bytes, uint32_t size, int32_t platform) {
  cfile* out = cf_open(path, "wbn", platform, 0, DEVICE_ANY);
  cf_write(bytes, size, out);
  cf_close(out);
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
  return nullptr;
}

// A stored entry goes from the packfile to its file without passing through the tool; an
// entry that cannot be read whole leaves no file behind.
void copy_stored_entry(cfile* packfile, const q_packfile& record, const q_packfile_entry& entry,
                       const char* output, int32_t platform) {
  cfile* out = cf_open(output, "wbn", platform, 0, DEVICE_ANY);
  if (!out) return;
  uint64_t position = packfile_entry_stored_position(entry);
  bool ok = position <= 0x7FFFFFFFFFFFFFFFull && cf_seek(packfile, static_cast<int64_t>(position), 0) &&
            cf_copy(packfile, out, entry.size) == entry.size;
  cf_close(out);
  if (!ok) {
    os_delete_file(output);
    printf("Unable to read %s from packfile %s!\n", entry.name, record.full_name);
  }
}

// Entry by entry: plain packfiles and those compressed or condensed but not both.
void extract_entries(const char* path, const q_packfile& record, int32_t platform) {
  cfile* packfile = cf_open(path, "rb", platform, 0, DEVICE_ANY);
  if (!packfile) return;
  bool compressed = (record.flags & PF_COMPRESSED) != 0;
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    char output[PATH_BUFFER];
    if (!output_path_for(entry, output)) continue;
    if (!compressed) {
      copy_stored_entry(packfile, record, entry, output, platform);
      continue;
    }
    bool out_of_memory = false;
    uint8_t* bytes = read_compressed_entry(packfile, record, entry, &out_of_memory);
    if (out_of_memory) break;
    if (!bytes) continue;
    write_output(output, bytes, entry.size, platform);
    free(bytes);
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

void extract_condensed(const char* path, const q_packfile& record, int32_t platform) {
  chain_tables chain = {};
  uint64_t total = 0;
  bool laid_out = build_chain(record, &chain, &total);
  cfile* packfile = laid_out ? cf_open(path, "rb", platform, 0, DEVICE_ANY) : nullptr;
  if (laid_out && !packfile) {
    printf("Unable to open packfile %s for reading!\n", path);
    free_chain(&chain);
    return;
  }
  uint32_t produced = 0;
  if (packfile && cf_seek(packfile, static_cast<int64_t>(packfile_get_data_start(record)), 0)) {
    produced = cf_read_compressed_chain(chain.destinations, record.compressed_data_size, chain.sizes,
                                        chain.count, packfile, packfile_get_compression_type(record));
  }
  if (!laid_out || produced != total) {
    printf("Error reading condensed packfile %s!\n", path);
  } else {
    for (uint32_t i = 0; i < chain.count; ++i) {
      if (chain.owner[i] == UINT32_MAX || !chain.destinations[i]) continue;
      const q_packfile_entry& entry = record.dir[chain.owner[i]];
      char output[PATH_BUFFER];
      if (output_path_for(entry, output)) write_output(output, chain.destinations[i], entry.size, platform);
    }
  }
  cf_close(packfile);
  free_chain(&chain);
}

void extract_packfile(const char* path) {
  char name[PATH_BUFFER];
  file_name_part(path, name, sizeof name);
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  int32_t platform = -1;
  char extension[2048];
  packfile_platform_result found = packfile_platform(name, &platform, extension, sizeof extension);
  if (found == PACKFILE_PLATFORM_NONE) return;
  if (found == PACKFILE_PLATFORM_UNKNOWN) {
    printf("Unknown platform based on packfile extension (%s)\n", extension);
    return;
  }
  if (platform != tool_settings.target_platform) {
    printf("Platform mismatch between packfile(%s) and command line(%s)\n", platform_name(platform),
           platform_name(tool_settings.target_platform));
    return;
  }
  platform_scope scope(platform);
  if (!packfile_mount(path, nullptr, 0, false, false)) {
    printf("unable to open packfile %s!\n", path);
    return;
  }
  const q_packfile* record = packfile_lookup(name);
  if (!record) {
    printf("Unable to find packfile %s after opening?!?!", name);
  } else if (packfile_get_compression_type(*record) == ZC_ZLIB_EDGE) {
    printf("This packfile is compressed using PS3 Edge Zlib.  It cannot be decompressed on the PC. Sorry :(\n");
  } else if ((record->flags & PF_COMPRESSED) && (record->flags & PF_CONDENSED)) {
    extract_condensed(path, *record, platform);
  } else {
    extract_entries(path, *record, platform);
  }
  packfile_unmount_all();
}

}  // namespace

int extract_packfile_command(int argc, char** argv, int option_index) {
  return single_operand_command(argc, argv, option_index, extract_packfile);
}
