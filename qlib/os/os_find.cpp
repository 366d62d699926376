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

// The kept listing of a folder, when it is still the folder's as the tool knows it and
// `still_true` accepts it; null otherwise.
template <typename Check>
listing_ref kept_listing(const std::string& folder, Check still_true) {
  uint64_t generation = os_folder_generation();
  std::lock_guard<std::mutex> hold(listings_lock);
  for (const listing_ref& kept : kept_listings) {
    if (kept->folder == folder && kept->generation == generation && still_true(*kept)) return kept;
  }
  return nullptr;
}

// Reads the folder afresh and keeps its listing in place of any older one.
listing_ref read_and_keep(const std::string& folder) {
  listing_ref listing = read_listing(folder, os_folder_generation());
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

// A name without wildcards has 2^letters spellings; probing each costs a status call where
// reading the folder costs a little for every entry, so a short name in a large folder is
// answered by its spellings. Which file each spelling names is compared, so that a folder
// whose system folds case (every spelling names one file) or a file linked under two
// spellings is read instead: there only the listing tells which names stand in it.

// A status call costs about as much as reading this many entries.
const uint64_t PROBE_COST = 4;
// Bytes of a folder's size an entry takes, about, where the system reports the size of
// what a reading of it returns.
const uint64_t ENTRY_BYTES = 32;
// More letters than this are never probed: 4 096 spellings.
const size_t MOST_PROBED_LETTERS = 12;
// Folders whose probing is accounted at once.
const size_t ACCOUNTED_FOLDERS = 8;

struct probe_account {
  std::string folder;
  uint64_t spent;  // in entries read
};

std::vector<probe_account> probe_accounts;  // under listings_lock, the latest last

// Whether probing `spellings` names costs less than reading a folder of `folder_size` bytes,
// with what the folder's earlier probes cost: however many names miss in it, probing costs
// at most one more reading. The cost is booked when it is affordable.
bool afford_probes(const std::string& folder, uint64_t folder_size, uint64_t spellings) {
  std::lock_guard<std::mutex> hold(listings_lock);
  auto at = std::find_if(probe_accounts.begin(), probe_accounts.end(),
                         [&](const probe_account& account) { return account.folder == folder; });
  uint64_t spent = at == probe_accounts.end() ? 0 : at->spent;
  uint64_t cost = spellings * PROBE_COST;
  if (spent + cost > folder_size / ENTRY_BYTES) return false;
  if (at == probe_accounts.end()) {
    if (probe_accounts.size() >= ACCOUNTED_FOLDERS) probe_accounts.erase(probe_accounts.begin());
    probe_accounts.push_back({folder, 0});
    at = probe_accounts.end() - 1;
  }
  at->spent = spent + cost;
  return true;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where the letters of a name stand; false when a byte is not plain ASCII (the listing's
// folding leaves those alone, while a system that folds case may not).
bool letter_places(const std::string& name, std::vector<size_t>* places) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) >= 0x80) return false;
    if (is_ascii_letter(name[i])) places->push_back(i);
  }
  return true;
}

// Adds a probed name to a listing of its own.
void list_probed(folder_listing* listing, const std::string& name, const os_probed_name& status) {
  listing->attributes.push_back({status.size, status.write_time});
  listing->entries.push_back({static_cast<uint32_t>(listing->names.size()),
                              static_cast<uint32_t>(listing->attributes.size()), status.is_directory});
  listing->names.append(name.c_str(), name.size() + 1);
}

// Adds every spelling of `name` (its letters at `places`) that `folder` shows to a listing;
// false when two of them are one file.
bool list_spellings(const std::string& folder, const std::string& name, const std::vector<size_t>& places,
                    folder_listing* listing) {
  std::vector<os_probed_name> seen;
  std::string spelling = name;
  for (uint64_t upper_ones = 0; upper_ones < uint64_t(1) << places.size(); ++upper_ones) {
    for (size_t bit = 0; bit < places.size(); ++bit) {
      char letter = static_cast<char>(lower(name[places[bit]]));
      spelling[places[bit]] = (upper_ones >> bit & 1) ? static_cast<char>(letter - 'a' + 'A') : letter;
    }
    os_probed_name status;
    if (!os_probe_name(folder + spelling, &status)) continue;
    for (const os_probed_name& other : seen) {
      if (other.volume == status.volume && other.index == status.index) return false;
    }
    seen.push_back(status);
    list_probed(listing, spelling, status);
  }
  return true;
}

// The names of `folder` equal to `name` without regard to case, found by probing every
// spelling of it, as a listing of their own in the search's order; null when the folder's
// listing must answer: a wildcard, a name too long or with too many letters, a folder not
// spelled exactly so, probes that would cost more than reading, one file under two spellings.
listing_ref probed_listing(const std::string& folder, const std::string& name, bool whatever_cost = false) {
  std::vector<size_t> places;
  if (name.empty() || has_wildcard(name) || name.size() >= sizeof(os_find_data::name)) return nullptr;
  if (!letter_places(name, &places) || places.size() > MOST_PROBED_LETTERS) return nullptr;
  os_probed_name folder_status;
  if (!os_probe_name(folder.empty() ? "." : folder, &folder_status) || !folder_status.is_directory) return nullptr;
  uint64_t spellings = uint64_t(1) << places.size();
  if (!whatever_cost && !afford_probes(folder, folder_status.size, spellings)) return nullptr;
  std::shared_ptr<folder_listing> listing = std::make_shared<folder_listing>();
  listing->folder = folder;
  listing->generation = os_folder_generation();
  listing->folder_write_time = folder_status.write_time;
  listing->settled = false;
  listing->sorted = true;
  if (!list_spellings(folder, name, places, listing.get())) return nullptr;
  std::sort(listing->entries.begin(), listing->entries.end(), [&](const listed_entry& a, const listed_entry& b) {
    return os_name_compare(listing->name_of(a), listing->name_of(b)) < 0;
  });
  return listing;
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
    listing_ref listing = kept_listing(folder, [&](const folder_listing& kept) {
      return kept.settled && kept.folder_write_time == status.write_time;
    });
    if (!listing) listing = probed_listing(folder, name);
    if (!listing) listing = read_and_keep(folder);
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

bool os_find_probed_names(const std::string& folder, const std::string& name, std::vector<std::string>* names) {
  try {
    listing_ref listing = probed_listing(folder, name, true);
    if (!listing) return false;
    for (const listed_entry& entry : listing->entries) names->push_back(listing->name_of(entry));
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
  probe_accounts.clear();
}

os_find* os_find_first(const char* pattern, os_find_data* out) {
  os_find* find = new (std::nothrow) os_find;
  if (!find) return nullptr;
  find->next = 0;
  try {
    std::string folder, name_pattern;
    split_pattern(pattern, &folder, &name_pattern);
    // A listing kept from before answers at once; a plain name in a large folder is probed.
    find->listing = kept_listing(folder, [](const folder_listing&) { return true; });
    if (!find->listing) find->listing = probed_listing(folder, name_pattern);
    if (!find->listing) find->listing = read_and_keep(folder);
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
