#include "qlib/os/os_process.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qlib/os/win32/os_wide_path.h"

namespace {

bool copy_text(const char* text, char* out, size_t out_size) {
  size_t length = strlen(text);
  // The terminator needs a byte too, so a text of 9 characters needs an out_size of 10. On refusal
  // out is left untouched.
  if (length >= out_size) return false;
  memcpy(out, text, length + 1);
  return true;
}

// An existing file that is no directory.
bool is_file(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool is_file(const char* path) {
  std::wstring wide;
  return os_wide_path(path, &wide) && is_file(wide);
}

bool has_separator(const char* text) { return strchr(text, '/') || strchr(text, '\\'); }

// The system's search for name in folder (null: along PATH), the match in UTF-8.
bool search_for(const wchar_t* folder, const char* name, char* out, size_t out_size) {
  std::wstring wide_name;
  if (!os_wide_path(name, &wide_name)) return false;
  std::wstring found(32768, L'\0');  // the longest path the system has
  DWORD length = SearchPathW(folder, wide_name.c_str(), nullptr, static_cast<DWORD>(found.size()), &found[0], nullptr);
  if (length == 0 || length >= found.size()) return false;
  found.resize(length);
  return is_file(found) && copy_text(os_utf8_name(found.c_str()).c_str(), out, out_size);
}

// One argument quoted the way the C runtime splits a command line again: backslashes are
// literal except before a quote, where they and the quote are escaped.
void append_quoted(std::string* line, const char* argument) {
  // An empty argument takes the quoted path as well, since it would otherwise vanish from the line
  // and shift the arguments after it.
  if (argument[0] && !strpbrk(argument, " \t\n\v\"")) {
    *line += argument;
    return;
  }
  *line += '"';
  size_t backslashes = 0;
  for (const char* c = argument;; ++c) {
    if (*c == '\\') {
      ++backslashes;
      continue;
    }
    if (*c == 0) {
      // The closing quote comes next, so the run is doubled: one trailing backslash becomes two,
      // which read back as one and leave the quote its closing role.
      line->append(backslashes * 2, '\\');
      break;
    }
    if (*c == '"') {
      // Twice the run escapes the backslashes and the one more escapes the quote: one backslash
      // before a quote is written as three.
      line->append(backslashes * 2 + 1, '\\');
    } else {
      line->append(backslashes, '\\');
    }
    backslashes = 0;
    *line += *c;
  }
  *line += '"';
}

}  // namespace

bool os_search_path(const char* name, char* out, size_t out_size) {
  if (!name || !name[0] || !out || out_size == 0) return false;
  if (has_separator(name)) return is_file(name) && copy_text(name, out, out_size);
  return search_for(nullptr, name, out, out_size);
}

bool os_search_folder(const char* folder, const char* name, char* out, size_t out_size) {
  if (!folder || !name || !name[0] || !out || out_size == 0) return false;
  std::wstring wide_folder;
  if (!os_wide_path(folder[0] ? folder : ".", &wide_folder)) return false;
  return search_for(wide_folder.c_str(), name, out, out_size);
}

bool os_process_start(const char* program, const char* const* arguments) {
  if (!program || !program[0]) return false;
  std::string line;
  try {
    append_quoted(&line, program);
    for (int i = 0; arguments && arguments[i]; ++i) {
      line += ' ';
      append_quoted(&line, arguments[i]);
    }
  } catch (...) {
    return false;
  }
  std::wstring wide_line, wide_program;
  if (!os_wide_text(line.c_str(), &wide_line) || !os_wide_path(program, &wide_program)) return false;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION started;
  // A viewer is a program of its own: nothing of the tool's is inherited, and it keeps
  // running when the tool ends. A bare name is searched along PATH by the system.
  const wchar_t* application = has_separator(program) ? wide_program.c_str() : nullptr;
  if (!CreateProcessW(application, &wide_line[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &startup, &started)) {
    return false;
  }
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  return true;
}

bool os_registry_read_string(const char* key, const char* value, char* out, size_t out_size) {
  if (!key || !out || out_size == 0) return false;
  // "HKEY_LOCAL_MACHINE\..." or "HKEY_CURRENT_USER\..."; a key without a root is the
  // machine's.
  HKEY root = HKEY_LOCAL_MACHINE;
  const char* path = key;
  static const struct {
    const char* name;
    HKEY root;
  } ROOTS[] = {{"HKEY_LOCAL_MACHINE\\", HKEY_LOCAL_MACHINE},
               {"HKEY_CURRENT_USER\\", HKEY_CURRENT_USER},
               {"HKEY_CLASSES_ROOT\\", HKEY_CLASSES_ROOT}};
  for (const auto& candidate : ROOTS) {
    size_t length = strlen(candidate.name);
    if (_strnicmp(key, candidate.name, length) == 0) {
      root = candidate.root;
      // The root is cut off with its backslash, so "HKEY_CURRENT_USER\Software" leaves "Software".
      // At most one root can match, as no two share a prefix up to the backslash.
      path = key + length;
    }
  }
  DWORD size = static_cast<DWORD>(out_size > 0x7FFFFFFF ? 0x7FFFFFFF : out_size);
  DWORD type = 0;
  // Only a plain string value is accepted; another type, a missing value or a buffer too small for
  // the text gives false.
  if (RegGetValueA(root, path, value, RRF_RT_REG_SZ, &type, out, &size) != ERROR_SUCCESS) {
    return false;
  }
  out[out_size - 1] = 0;
  return true;
}

bool os_window_station_name(char* out, size_t out_size) {
  if (!out || out_size == 0) return false;
  HWINSTA station = GetProcessWindowStation();
  if (!station) return false;
  DWORD needed = 0;
  DWORD size = static_cast<DWORD>(out_size > 0x7FFFFFFF ? 0x7FFFFFFF : out_size);
  if (!GetUserObjectInformationA(station, UOI_NAME, out, size, &needed)) return false;
  out[out_size - 1] = 0;
  return true;
}
