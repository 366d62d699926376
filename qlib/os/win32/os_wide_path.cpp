#include "qlib/os/win32/os_wide_path.h"

#include <windows.h>

#include <cstring>

namespace {

// Below the plain form's 260 characters with room for the folder services, which keep 12
// for the names they make inside.
const size_t PLAIN_PATH_LIMIT = MAX_PATH - 12;

bool to_wide(const char* text, UINT code_page, DWORD flags, std::wstring* out) {
  int length = static_cast<int>(strlen(text));
  if (length == 0) {
    out->clear();
    return true;
  }
  int wide = MultiByteToWideChar(code_page, flags, text, length, nullptr, 0);
  if (wide <= 0) return false;
  out->resize(static_cast<size_t>(wide));
  return MultiByteToWideChar(code_page, flags, text, length, &(*out)[0], wide) == wide;
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The "\\?\" form takes no '/', no "." or ".." and no relative path: the system's own
// full-path rules make it absolute and plain first.
bool to_long_form(std::wstring* path) {
  if (path->compare(0, 4, L"\\\\?\\") == 0) return true;
  return os_prefixed_absolute_path(*path, L"\\\\?\\", path);
}

}  // namespace

bool os_prefixed_absolute_path(const std::wstring& path, const wchar_t* prefix, std::wstring* out) {
  DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return false;
  std::wstring full(needed, L'\0');
  DWORD length = GetFullPathNameW(path.c_str(), needed, &full[0], nullptr);
  if (length == 0 || length >= needed) return false;
  full.resize(length);
  if (full.size() > 2 && is_separator(full[0]) && is_separator(full[1])) {
    *out = prefix + (L"UNC\\" + full.substr(2));  // \\server\share\...
  } else {
    *out = prefix + full;
  }
  return true;
}

bool os_wide_text(const char* text, std::wstring* out) {
  if (to_wide(text, CP_UTF8, MB_ERR_INVALID_CHARS, out) || to_wide(text, CP_ACP, 0, out)) return true;
  SetLastError(ERROR_NO_UNICODE_TRANSLATION);
  return false;
}

bool os_wide_path(const char* path, std::wstring* out) {
  if (!os_wide_text(path, out)) return false;
  if (out->size() < PLAIN_PATH_LIMIT) return true;
  return to_long_form(out);
}

std::string os_utf8_name(const wchar_t* name) {
  int wide = static_cast<int>(wcslen(name));
  std::string text;
  if (wide == 0) return text;
  int length = WideCharToMultiByte(CP_UTF8, 0, name, wide, nullptr, 0, nullptr, nullptr);
  if (length <= 0) return text;
  text.resize(static_cast<size_t>(length));
  WideCharToMultiByte(CP_UTF8, 0, name, wide, &text[0], length, nullptr, nullptr);
  return text;
}

bool os_is_reserved_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  size_t length = strlen(name);
  if (length == 0 || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  if (name[length - 1] == '.' || name[length - 1] == ' ') return true;
  // The device names, whatever extension follows them.
  size_t stem = strcspn(name, ".");
  while (stem > 0 && name[stem - 1] == ' ') --stem;
  static const char* const DEVICES[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* device : DEVICES) {
    if (stem == 3 && _strnicmp(name, device, 3) == 0) return true;
  }
  if (stem == 4 && (_strnicmp(name, "COM", 3) == 0 || _strnicmp(name, "LPT", 3) == 0) &&
      name[3] >= '1' && name[3] <= '9') {
    return true;
  }
  return false;
}
