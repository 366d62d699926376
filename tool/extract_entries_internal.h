// Extraction of a packfile's entries into loose files under the working folder: the flow of
// -extract_packfile, open to commands that extract only some entries.
#pragma once

struct q_packfile_entry;

// Answers whether an entry is to be extracted.
typedef bool (*extract_entry_filter)(const q_packfile_entry& entry, void* context);

// Extracts the entries of the packfile at path that the filter accepts (every entry when the
// filter is null), each complete or not at all, printing the command's lines.
void extract_packfile_entries(const char* path, extract_entry_filter filter, void* context);
