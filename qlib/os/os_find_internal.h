// The search's kept folder listings, as the platform layer's case-insensitive lookups use
// them. Internal to qlib/os.
#pragma once

#include <string>

// The first name of `folder` (spelled as the search spells folders: empty for the current
// one, else ending in a separator) that equals `name` without regard to case, in the search's
// order, from the listing the search keeps: a folder is read once however many lookups miss
// in it, until the tool itself changes a file. false when none does or the folder cannot be
// read.
bool os_find_folded_name(const std::string& folder, const std::string& name, std::string* found);
