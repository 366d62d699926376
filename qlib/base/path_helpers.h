// Path pieces. Every helper copies into a caller buffer of the given size and always
// NUL-terminates (a zero size writes nothing). An extension runs from the last '.' of a
// path, the '.' included, provided no '/' or '\\' follows it.
#pragma once

#include <cstddef>

// The text after the last '\\' or '/', or the whole path.
void file_name_part(const char* path, char* out, size_t out_size);

// The length of the folder part of a path, its last '\\' or '/' included; 0 for a bare name.
size_t folder_part_length(const char* path);

// The extension with its '.', or "" when there is none.
void get_extension(const char* path, char* out, size_t out_size);

// The path without its extension.
void strip_extension(const char* path, char* out, size_t out_size);

// The path with its extension replaced (a '.' is put in front of a new extension that
// lacks one); false, with out empty, when the result does not fit.
bool change_extension(const char* path, const char* new_extension, char* out, size_t out_size);

// Pointer to the extension inside path (its '.'), or to the terminating zero.
const char* find_extension(const char* path);

// Copies at most out_size - 1 characters and terminates; the length of src.
size_t copy_string(char* out, size_t out_size, const char* src);

// Case-insensitive comparisons of ASCII text.
int compare_no_case(const char* a, const char* b);
int compare_no_case_n(const char* a, const char* b, size_t n);
