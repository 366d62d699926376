/*
 * Cuts paths into folder, name and extension, and compares text without case. One scan finds the
 * last separator or the last dot, and the other path functions copy from or up to that position.
 * The caller owns each output buffer, and no path or extension may be null.
 */
#include "qlib/base/path_helpers.h"

#include <cctype>
#include <cstring>

// The result is the full source length, so a result of out_size or more tells the caller that the
// text was cut. memmove lets out overlap src.
size_t copy_string(char* out, size_t out_size, const char* src) {
  size_t length = strlen(src);
  if (out_size == 0) return length;
  size_t copied = length < out_size ? length : out_size - 1;
  memmove(out, src, copied);
  out[copied] = 0;
  return length;
}

const char* find_extension(const char* path) {
  const char* dot = nullptr;
  const char* p = path;
  for (; *p; ++p) {
    if (*p == '.') {
      dot = p;
    } else if (*p == '/' || *p == '\\') {
      // A dot in a folder name starts no extension: in "maps.v2/city" the separator clears it, and
      // the result is the terminating zero.
      dot = nullptr;
    }
  }
  return dot ? dot : p;
}

size_t folder_part_length(const char* path) {
  size_t folder = 0;
  for (size_t i = 0; path[i]; ++i) {
    if (path[i] == '/' || path[i] == '\\') folder = i + 1;
  }
  return folder;
}

void file_name_part(const char* path, char* out, size_t out_size) { copy_string(out, out_size, path + folder_part_length(path)); }

void get_extension(const char* path, char* out, size_t out_size) {
  copy_string(out, out_size, find_extension(path));
}

void strip_extension(const char* path, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t length = static_cast<size_t>(find_extension(path) - path);
  if (length >= out_size) length = out_size - 1;
  memmove(out, path, length);
  out[length] = 0;
}

// out may be path itself but must not overlap new_extension. "a/b.tga" with "dds" gives stem 3,
// dot 1 and total 7, so out needs 8 bytes.
bool change_extension(const char* path, const char* new_extension, char* out, size_t out_size) {
  if (out_size == 0) return false;
  size_t stem = static_cast<size_t>(find_extension(path) - path);
  size_t dot = new_extension[0] == '.' ? 0 : 1;
  size_t total = stem + dot + strlen(new_extension);
  if (total >= out_size) {
    out[0] = 0;
    return false;
  }
  memmove(out, path, stem);
  if (dot) out[stem] = '.';
  memcpy(out + stem + dot, new_extension, strlen(new_extension) + 1);
  return true;
}

int compare_no_case(const char* a, const char* b) {
  for (;; ++a, ++b) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
}

int compare_no_case_n(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i, ++a, ++b) {
    int ca = tolower(static_cast<unsigned char>(*a));
    int cb = tolower(static_cast<unsigned char>(*b));
    if (ca != cb || ca == 0) return ca - cb;
  }
  return 0;
}
