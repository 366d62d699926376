// Extraction of a packfile's entries into loose files under the working folder: the flow of
// -extract_packfile, open to commands that extract only some entries.
#pragma once

#include <cstdint>

struct q_packfile;
struct packfile_name_index;

// Sets wanted[i] (zero-filled, one byte per entry) to 1 for each entry to be extracted; names
// is the packfile's index of entries by folded name, or null when memory did not allow it.
typedef void (*extract_entry_selector)(const q_packfile& packfile, const packfile_name_index* names, uint8_t* wanted,
                                       void* context);

// Extracts the entries of the packfile at path that the selector marks (every entry when the
// selector is null), each complete or not at all, printing the command's lines.
void extract_packfile_entries(const char* path, extract_entry_selector selector, void* context);
