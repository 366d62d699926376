// The directory search on top of each platform's folder listing: the matching and the
// order are the project's, so the same files are found in the same order everywhere.
#include "qlib/os/os_file.h"
#include "qlib/os/os_find_internal.h"
#include "qlib/os/os_time.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

int lower(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? u - 'A' + 'a' : u;
}

// '*' and '?' against a name, letters without regard to case.
bool wildcard_match(const char* pattern, const char* name) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern == '?' || lower(*pattern) == lower(*name)) {
      ++pattern;
      ++name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == 0;
}

// The pattern's folder with its separator, and the last component.
void split_pattern(const char* pattern, std::string* folder, std::string* name) {
  const char* last = nullptr;
  for (const char* p = pattern; *p; ++p) {
    if (*p == '/' || *p == '\\') last = p;
  }
  if (!last) {
    folder->clear();
    *name = pattern;
    return;
  }
  folder->assign(pattern, static_cast<size_t>(last - pattern + 1));
  *name = last + 1;
}

// A folder's listing in the search's order, read once and kept for every name and pattern
// that looks into that folder until the tool itself changes a file, or a command starts
// afresh. What others change while a command runs is not looked for: that would cost a
// status call for every name.
// Eight bytes a name: the size and write time, when the listing read them at all (links,
// and every entry on platforms whose listing carries them), stand in a table beside it.
struct listed_entry {
  uint32_t name;  // offset into the listing's names
  uint32_t attributes;  // index + 1 into the listing's attributes; 0: still to be read
  bool is_directory;
};

struct listed_attributes {
  uint64_t size;
  uint64_t write_time;
};

struct folder_listing {
  std::string folder;  // as the patterns spell it
  uint64_t generation;
  // The folder's write time before it was read, and whether it had been left alone for a
  // while then: what a lookup that missed asks to trust the listing against others' changes.
  uint64_t folder_write_time;
  bool settled;
  std::string names;  // every name, each ending in a zero byte
  // In the search's order once a search has asked for it (sorting a folder of many files
  // costs more than reading it, and a lookup that missed needs no order): in the order read
  // until then. The lock guards the sort against a lookup looking meanwhile.
  mutable std::vector<listed_entry> entries;
  mutable std::mutex order_lock;
  mutable bool sorted;
  std::vector<listed_attributes> attributes;

  const char* name_of(const listed_entry& entry) const { return names.c_str() + entry.name; }
};

typedef std::shared_ptr<const folder_listing> listing_ref;

// Folders kept at once: a command looks into a few; each costs about 25 bytes a file.
const size_t KEPT_LISTINGS = 8;
// A folder whose entries changed this recently may change again within the same tick of its
// write time, which would not show: a lookup that misses reads it again.
const uint64_t SETTLED_TIME = 2 * 10000000ull;

std::mutex listings_lock;
std::vector<listing_ref> kept_listings;  // the latest read last
std::atomic<uint64_t> files_changed{0};

void keep_entry(const os_find_data& data, void* context) {
  folder_listing* listing = static_cast<folder_listing*>(context);
  listed_entry entry = {static_cast<uint32_t>(listing->names.size()), 0, data.is_directory};
  if (!data.attributes_pending) {
    listing->attributes.push_back({data.size, data.write_time});
    entry.attributes = static_cast<uint32_t>(listing->attributes.size());
  }
  listing->names.append(data.name, strlen(data.name) + 1);
  listing->entries.push_back(entry);
}

// Reads a folder into a listing, in the order read; null when it cannot be read.
listing_ref read_listing(const std::string& folder, uint64_t generation) {
  std::shared_ptr<folder_listing> listing = std::make_shared<folder_listing>();
  listing->folder = folder;
  listing->generation = generation;
  os_file_info status;
  bool known = os_file_attributes(folder.empty() ? "." : folder.c_str(), &status);
  listing->folder_write_time = known ? status.write_time : 0;
  listing->settled = known && os_file_time_now() >= status.write_time + SETTLED_TIME;
  if (!os_list_folder(folder.c_str(), keep_entry, listing.get())) return nullptr;
  listing->sorted = false;
  return listing;
}

// Puts a listing in the search's order, once.
void sort_listing(const folder_listing& listing) {
  std::lock_guard<std::mutex> hold(listing.order_lock);
  if (listing.sorted) return;
  std::sort(listing.entries.begin(), listing.entries.end(), [&listing](const listed_entry& a, const listed_entry& b) {
    return os_name_compare(listing.name_of(a), listing.name_of(b)) < 0;
  });
  listing.sorted = true;
}

// The folder's listing, read again when the tool changed a file since it was read, or when
// `still_true` refuses the kept one.
template <typename Check>
listing_ref listing_of(const std::string& folder, Check still_true) {
  uint64_t generation = os_folder_generation();
  {
    std::lock_guard<std::mutex> hold(listings_lock);
    for (const listing_ref& kept : kept_listings) {
      if (kept->folder == folder && kept->generation == generation && still_true(*kept)) return kept;
    }
  }
  listing_ref listing = read_listing(folder, generation);
  if (!listing) return nullptr;
  std::lock_guard<std::mutex> hold(listings_lock);
  kept_listings.erase(std::remove_if(kept_listings.begin(), kept_listings.end(),
                                     [&](const listing_ref& kept) { return kept->folder == folder; }),
                      kept_listings.end());
  if (kept_listings.size() >= KEPT_LISTINGS) kept_listings.erase(kept_listings.begin());
  kept_listings.push_back(listing);
  return listing;
}

bool has_wildcard(const std::string& name) { return name.find_first_of("*?") != std::string::npos; }

// Letters without regard to case only, the first key of the search's order.
int compare_letters(const char* a, const char* b) {
  for (;; ++a, ++b) {
    if (*a == *b) {
      if (*a == 0) return 0;
      continue;  // the same byte needs no folding: names mostly share their case
    }
    int difference = lower(*a) - lower(*b);
    if (difference != 0) return difference;
  }
}

// The first entry equal to name without regard to case; the equal ones lie side by side.
std::vector<listed_entry>::const_iterator first_folded(const folder_listing& listing, const char* name) {
  return std::lower_bound(listing.entries.begin(), listing.entries.end(), name,
                          [&](const listed_entry& entry, const char* wanted) {
                            return compare_letters(listing.name_of(entry), wanted) < 0;
                          });
}

// Every entry a pattern's last component matches, in the listing's order. A plain name
// matches the names equal to it without regard to case, which lie side by side there.
void collect_matches(const folder_listing& listing, const std::string& name_pattern,
                     std::vector<uint32_t>* matches) {
  const std::vector<listed_entry>& entries = listing.entries;
  if (!has_wildcard(name_pattern)) {
    const char* name = name_pattern.c_str();
    for (auto it = first_folded(listing, name); it != entries.end() && compare_letters(listing.name_of(*it), name) == 0; ++it) {
      matches->push_back(static_cast<uint32_t>(it - entries.begin()));
    }
    return;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    if (os_name_matches(name_pattern.c_str(), listing.name_of(entries[i]))) matches->push_back(static_cast<uint32_t>(i));
  }
}

}  // namespace

bool os_find_folded_name(const std::string& folder, const std::string& name, std::string* found) {
  try {
    // Unlike a search, a lookup sees what others changed: it trusts a listing of a folder
    // that had settled and whose write time is still the same.
    os_file_info status;
    if (!os_file_attributes(folder.empty() ? "." : folder.c_str(), &status)) return false;
    listing_ref listing = listing_of(folder, [&](const folder_listing& kept) {
      return kept.settled && kept.folder_write_time == status.write_time;
    });
    if (!listing) return false;
    std::lock_guard<std::mutex> hold(listing->order_lock);
    const listed_entry* first = nullptr;
    if (listing->sorted) {
      auto at = first_folded(*listing, name.c_str());
      if (at != listing->entries.end()) first = &*at;
    } else {
      // The first of the search's order among the names equal to it without regard to case.
      for (const listed_entry& entry : listing->entries) {
        if (compare_letters(listing->name_of(entry), name.c_str()) != 0) continue;
        if (!first || os_name_compare(listing->name_of(entry), listing->name_of(*first)) < 0) first = &entry;
      }
    }
    if (!first || compare_letters(listing->name_of(*first), name.c_str()) != 0) return false;
    *found = listing->name_of(*first);
    return true;
  } catch (...) {
    return false;
  }
}

struct os_find {
  listing_ref listing;
  std::vector<uint32_t> matches;
  size_t next;
};

bool os_name_matches(const char* pattern, const char* name) {
  if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0) return true;
  return wildcard_match(pattern, name);
}

int os_name_compare(const char* a, const char* b) {
  int order = compare_letters(a, b);
  return order != 0 ? order : strcmp(a, b);
}

void os_folder_changed() { files_changed.fetch_add(1, std::memory_order_relaxed); }

uint64_t os_folder_generation() { return files_changed.load(std::memory_order_relaxed); }

void os_find_forget() {
  std::lock_guard<std::mutex> hold(listings_lock);
  kept_listings.clear();
}

os_find* os_find_first(const char* pattern, os_find_data* out) {
  os_find* find = new (std::nothrow) os_find;
  if (!find) return nullptr;
  find->next = 0;
  try {
    std::string folder, name_pattern;
    split_pattern(pattern, &folder, &name_pattern);
    find->listing = listing_of(folder, [](const folder_listing&) { return true; });
    if (find->listing) sort_listing(*find->listing);
    if (find->listing) collect_matches(*find->listing, name_pattern, &find->matches);
  } catch (...) {
    find->matches.clear();
  }
  if (!os_find_next(find, out)) {
    delete find;
    return nullptr;
  }
  return find;
}

bool os_find_next(os_find* find, os_find_data* out) {
  if (!find->listing) return false;
  const folder_listing& listing = *find->listing;
  if (find->next < find->matches.size()) {
    const listed_entry& entry = listing.entries[find->matches[find->next++]];
    snprintf(out->name, sizeof out->name, "%s", listing.name_of(entry));
    out->is_directory = entry.is_directory;
    out->attributes_pending = entry.attributes == 0;
    out->size = out->attributes_pending ? 0 : listing.attributes[entry.attributes - 1].size;
    out->write_time = out->attributes_pending ? 0 : listing.attributes[entry.attributes - 1].write_time;
    return true;
  }
  return false;
}

void os_find_close(os_find* find) { delete find; }
