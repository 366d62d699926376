// The directory search on top of each platform's folder listing: the matching and the
// order are the project's, so the same files are found in the same order everywhere.
#include "qlib/os/os_file.h"

#include <algorithm>
#include <cstring>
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

struct search_state {
  const std::string* name_pattern;
  std::vector<os_find_data>* matches;
  bool out_of_memory;
};

void keep_match(const os_find_data& entry, void* context) {
  search_state* state = static_cast<search_state*>(context);
  if (state->out_of_memory || !os_name_matches(state->name_pattern->c_str(), entry.name)) return;
  try {
    state->matches->push_back(entry);
  } catch (...) {
    state->out_of_memory = true;
  }
}

}  // namespace

struct os_find {
  std::vector<os_find_data> matches;
  size_t next;
};

bool os_name_matches(const char* pattern, const char* name) {
  if (strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0) return true;
  return wildcard_match(pattern, name);
}

int os_name_compare(const char* a, const char* b) {
  const char* x = a;
  const char* y = b;
  while (*x && lower(*x) == lower(*y)) {
    ++x;
    ++y;
  }
  int order = lower(*x) - lower(*y);
  return order != 0 ? order : strcmp(a, b);
}

os_find* os_find_first(const char* pattern, os_find_data* out) {
  os_find* find = new (std::nothrow) os_find;
  if (!find) return nullptr;
  find->next = 0;
  std::string folder, name_pattern;
  search_state state = {&name_pattern, &find->matches, false};
  bool listed = false;
  try {
    split_pattern(pattern, &folder, &name_pattern);
    listed = os_list_folder(folder.c_str(), keep_match, &state);
  } catch (...) {
    listed = false;
  }
  if (!listed || state.out_of_memory) {
    delete find;
    return nullptr;
  }
  std::sort(find->matches.begin(), find->matches.end(),
            [](const os_find_data& a, const os_find_data& b) {
              return os_name_compare(a.name, b.name) < 0;
            });
  if (!os_find_next(find, out)) {
    delete find;
    return nullptr;
  }
  return find;
}

bool os_find_next(os_find* find, os_find_data* out) {
  if (find->next >= find->matches.size()) return false;
  *out = find->matches[find->next++];
  return true;
}

void os_find_close(os_find* find) { delete find; }
