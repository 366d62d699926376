// Mounting a packfile of any bytes, in both byte orders: the header, directory and names
// are checked by the mount, every entry is then looked up and read through the file layer,
// as loose-file lookups and memory-resident packfiles read them, and the whole data image
// is inflated once.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/cfile.h"
#include "qlib/cfile/packfile_read.h"
#include "qlib/memory/mempool.h"

namespace {

const char* const NAME = "fuzz.qpp_pc";
const uint32_t MAX_ENTRIES_READ = 64;
const uint32_t MAX_ENTRY_READ = 1u << 20;

mempool& preload_pool() {
  static std::vector<uint8_t> memory(4u << 20);
  static mempool pool(memory.data(), memory.size(), "fuzz preload", 16, 0);
  return pool;
}

mempool& image_pool() {
  static std::vector<uint8_t> memory(8u << 20);
  static mempool pool(memory.data(), memory.size(), "fuzz image", 16, 0);
  return pool;
}

// Opens an entry by its name through the packfile sources alone and reads (a bounded part
// of) it, synchronously and then with overlapped reads.
void read_entry(const char* name) {
  if (!name) return;
  for (int asynchronous = 0; asynchronous <= 1; ++asynchronous) {
    cfile* file = cf_open(name, "rb", 0, asynchronous);
    if (!file) return;
    uint32_t size = cf_size(file);
    uint32_t wanted = size < MAX_ENTRY_READ ? size : MAX_ENTRY_READ;
    std::vector<uint8_t> buffer(wanted ? wanted : 1);
    uint32_t got = cf_read(buffer.data(), wanted, file);
    if (asynchronous) cf_wait_async(file);
    if (got > wanted) fuzz_fail("an entry read answered more bytes than asked for");
    cf_seek(file, size / 2, 0);
    cf_read(buffer.data(), wanted / 2, file);
    cf_close(file);
  }
}

void walk_entries(const q_packfile& record) {
  fuzz_touch_string(record.short_name);
  packfile_get_compression_type(record);
  packfile_get_data_start(record);
  for (uint32_t i = 0; i < record.num_files; ++i) {
    const q_packfile_entry& entry = record.dir[i];
    fuzz_touch_string(entry.name);
    packfile_entry_file_offset(entry);
    packfile_entry_data_offset(entry);
    packfile_entry_stored_position(entry);
    if (entry.name) packfile_find_entry(entry.name, 0xFFFFFFFFu);
    if (i < MAX_ENTRIES_READ) {
      // Entries are read from the packfile, never from a loose file that shares a name.
      cf_source_scope no_loose_files(CF_SOURCE_STANDARD, DEVICE_DISK, false);
      read_entry(entry.name);
    }
  }
}

void mount_once(const std::string& path, q_allocator* preload) {
  if (!packfile_mount(path.c_str(), preload, 0, /*marker_0400=*/false, /*marker_8000=*/false)) return;
  const q_packfile* record = packfile_lookup(NAME);
  if (!record) fuzz_fail("a mounted packfile cannot be looked up");
  walk_entries(*record);
  packfile_unmount_all();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_start_tool();
  // Memory-resident packfiles are found through the memory device.
  cf_add_source(CF_SOURCE_PACKFILE, DEVICE_MEMORY, false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz_write_file(NAME, data, size);
  for (target_platform platform : {PLATFORM_PC, PLATFORM_PS3}) {
    platform_scope scope(platform);
    mount_once(path, nullptr);
    mount_once(path, &preload_pool());
    preload_pool().private_clear(__FILE__, __LINE__);
    q_packfile* whole = nullptr;
    if (packfile_read_whole(path.c_str(), &image_pool(), &whole, false)) {
      if (!whole || !packfile_lookup(NAME)) fuzz_fail("a whole image read hands out no record");
      if (whole->data_size > 0) fuzz_touch(whole->data, whole->data_size);
      packfile_unmount_all();
    }
    image_pool().private_clear(__FILE__, __LINE__);
    if (packfile_temp_count() != 0) fuzz_fail("a packfile stayed mounted");
    if (packfile_infos_in_use() != 0) fuzz_fail("mount table entries stayed registered");
  }
  return 0;
}
