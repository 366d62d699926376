// The asset cache: per crunched file name, a copy of (part of) its payload and the list
// of files it depends on, taken from its q_file_header. A later request for the same
// name is answered from memory while the file on disk has not become newer.
//
// This build keeps the cache in memory for the run: nothing is read at start or written
// at stop, so a cache file name given to asset_cache_start is only remembered.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlib/base/platform.h"

class q_allocator;

// Capacity of each of the two tables (entries by name, interned names).
const int ASSET_CACHE_MAX_ENTRIES = 100000;
const int ASSET_CACHE_FILE_NAME_SIZE = 256;

// File times are kept at this precision: bits 25 and up of the 100 ns time.
const int ASSET_CACHE_TIME_SHIFT = 25;

enum : uint8_t {
  ASSET_CACHE_KIND_PLAIN = 0,
  ASSET_CACHE_KIND_QFILE = 1,     // a loose crunched file with its dependencies
  ASSET_CACHE_KIND_PACKFILE = 2,  // a packfile's directory (kept only by the cache file)
};

const uint8_t ASSET_CACHE_USED = 0x1;

// One dependency: both names interned, so equal names share one copy.
struct asset_cache_dependency {
  const char* base_name;  // the name without its extension
  const char* extension;  // from the last '.', the '.' included; "" when none
};

// The entry base: a payload copy stamped with the file's time.
class asset_cache_data {
 public:
  asset_cache_data(const char* name, uint8_t kind);
  virtual ~asset_cache_data();
  asset_cache_data(const asset_cache_data&) = delete;
  asset_cache_data& operator=(const asset_cache_data&) = delete;

  const char* get_name() const { return name_; }
  uint8_t get_kind() const { return kind_; }
  bool was_used() const { return (flags_ & ASSET_CACHE_USED) != 0; }
  // The file's last-write time shifted right by ASSET_CACHE_TIME_SHIFT.
  uint32_t get_file_time() const { return file_time_; }
  const uint8_t* get_data() const { return data_; }
  uint32_t get_data_size() const { return data_size_; }

 protected:
  friend struct asset_cache_access;
  uint32_t data_size_;
  uint32_t file_time_;
  uint8_t* data_;     // owned; null when empty
  const char* name_;  // interned
  uint8_t kind_;
  uint8_t flags_;
  asset_cache_data* next_made_;  // every entry made in the run, freed at stop
};

// A loose crunched file: the entry base and the names its header lists.
class asset_cache_qfile_data : public asset_cache_data {
 public:
  explicit asset_cache_qfile_data(const char* name);
  ~asset_cache_qfile_data() override;

  uint16_t get_dependency_count() const { return dependency_count_; }
  // The extension of dependency i, or null when i is out of range.
  const char* get_dependency_extension(int i) const;
  // The base name of dependency i, or null when i is out of range.
  const char* get_dependency_base_name(int i) const;
  // Writes "%s%s" of base name and extension into buffer (always terminated when
  // length > 0); false when i is out of range or the name had to be cut.
  bool get_dependency_full_name(int i, char* buffer, size_t length) const;

 protected:
  friend struct asset_cache_access;
  asset_cache_dependency* dependencies_;  // owned
  uint16_t dependency_count_;
};

// Starts the cache: both tables empty, the allocator through which files are loaded (under
// a mark, so nothing of a load stays in it) and the option kept. False when already
// started or the allocator is null.
bool asset_cache_start(const char* cache_file_name, target_platform platform, q_allocator* allocator,
                       int option);

// Releases the tables, every entry and every interned name; entries handed out before
// must not be used afterwards. Harmless when not started.
void asset_cache_stop();

// True between start and stop.
bool asset_cache_initialized();

// The entry of a crunched file with up to `wanted` payload bytes (all of them when
// whole_file is set). The file is loaded when the name has no entry or its file has
// become newer at the cache's precision; a file found without a time keeps its entry.
// Null when the cache is not started, the file is gone (its entry is dropped) or the
// file cannot be loaded.
asset_cache_qfile_data* asset_cache_get_file(const char* name, uint32_t wanted, bool whole_file);

// The cache file name given at start ("" when none), the platform and the option.
const char* asset_cache_file_name();
target_platform asset_cache_platform();
int asset_cache_option();

// Entries and interned names in the tables, for reports and tests.
int asset_cache_entry_count();
int asset_cache_name_count();
