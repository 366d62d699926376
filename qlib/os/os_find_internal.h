// The search's kept folder listings, as the platform layer's case-insensitive lookups use
// them, and the probe of one exact spelling that spares reading a large folder. Internal to
// qlib/os.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The first name of `folder` (spelled as the search spells folders: empty for the current
// one, else ending in a separator) that equals `name` without regard to case, in the search's
// order: from the listing the search keeps (a folder is read once however many lookups miss
// in it, until the tool itself changes a file), or, where that costs less than reading the
// folder, from probing the name's spellings one by one. false when none does or the folder
// cannot be read.
bool os_find_folded_name(const std::string& folder, const std::string& name, std::string* found);

// The names of `folder` equal to `name` without regard to case, in the search's order, found
// by probing its spellings whatever the folder's size; false where probing cannot answer and
// the folder's listing must (too many letters, a byte beyond ASCII, a folder not spelled
// exactly so, one file under two spellings, a system that folds case itself).
bool os_find_probed_names(const std::string& folder, const std::string& name, std::vector<std::string>* names);

// What the status of one exact spelling tells: its kind, size and time as a listing gives
// them, and which file the name itself is (a link's own, not its target's), so that two
// spellings of one file can be told apart.
struct os_probed_name {
  bool is_directory;
  uint64_t size;
  uint64_t write_time;
  uint64_t volume, index;
};

// The status of `path` spelled exactly so, links followed, no other spelling tried; false
// when a listing of its folder would not show that name (none, or a link to nothing), and
// always where the system folds case itself (there a probe cannot tell spellings apart).
bool os_probe_name(const std::string& path, os_probed_name* out);
