// Console scripts: a text file of command lines with platform and build sections and
// comments, read whole into the temp pool and run line by line.
#include <cstdio>
#include <cstring>

#include "qlib/cfile/cfile.h"
#include "qlib/console/console.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/util/qlib_system.h"

namespace {

// A line this long is not a command line; the rest of the file is not trusted either.
const size_t SCRIPT_LINE_LIMIT = 256;

// Whether a script is being run.
struct script_state {
  bool running;
};
script_state state;

// '*' any text, '?' any one character, case-sensitive. Backtracks only to the last '*', so
// the cost stays linear in the product of the lengths.
bool wildcard_match(const char* pattern, const char* text) {
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (*pattern == '?' || *pattern == *text) {
      ++pattern;
      ++text;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}

cfile* open_script(const char* name, char* tried, size_t tried_size) {
  static const char* const extensions[] = {".txt", ".script"};
  cfile* file = nullptr;
  for (const char* extension : extensions) {
    const int length = snprintf(tried, tried_size, "%s%s", name, extension);
    if (length < 0 || static_cast<size_t>(length) >= tried_size) continue;
    const bool was_locked = cf_sync_lock();
    cf_set_sync_lock(false);
    file = cf_open(tried, "rb");
    cf_set_sync_lock(was_locked);
    if (file) break;
  }
  return file;
}

struct script_sections {
  bool platform;  // inside a "##" section of another platform
  bool build;     // inside a "#" section of another build
  bool block_comment;
};

// A '#' line opens or closes a section; it is never run.
void apply_marker(script_sections* sections, const char* line) {
  if (line[1] == '#') {
    if (wildcard_match("##*END", line)) {
      sections->platform = false;
    } else if (!sections->platform && !wildcard_match("##*PC", line)) {
      sections->platform = true;
    }
  } else {
    if (wildcard_match("#*END", line)) {
      sections->build = false;
    } else if (!sections->build && !wildcard_match("#*RELEASE", line)) {
      sections->build = true;
    }
  }
}

// True when the line is to be run; keeps the section and comment state.
bool line_is_command(script_sections* sections, const char* line) {
  if (line[0] == '#') {
    apply_marker(sections, line);
    return false;
  }
  if (sections->platform || sections->build) return false;
  if (sections->block_comment) {
    if (strstr(line, "*/")) sections->block_comment = false;
    return false;
  }
  if (line[0] == '/' && line[1] == '/') return false;
  const char* opened = strstr(line, "/*");
  if (opened) {
    // A comment closed on its own line leaves the lines after it alone.
    if (strstr(opened + 2, "*/") == nullptr) sections->block_comment = true;
    return false;
  }
  return true;
}

bool is_trimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void run_script_text(const char* text, size_t length) {
  script_sections sections = {false, false, false};
  int lines_read = 0;
  int commands = 0;
  size_t at = 0;
  while (at < length) {
    while (at < length && (text[at] == '\r' || text[at] == '\n')) ++at;
    if (at >= length) break;
    size_t end = at;
    while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
    const size_t line_length = end - at;
    if (line_length >= SCRIPT_LINE_LIMIT) return;
    char line[SCRIPT_LINE_LIMIT];
    memcpy(line, text + at, line_length);
    line[line_length] = 0;
    at = end;
    ++lines_read;

    char* start = line;
    while (is_trimmed(*start)) ++start;
    size_t trimmed = strlen(start);
    while (trimmed > 0 && is_trimmed(start[trimmed - 1])) start[--trimmed] = 0;
    if (trimmed == 0) continue;
    if (!line_is_command(&sections, start)) continue;

    ++commands;
    if (console_execute("%s", start) == -1) {
      console_printf("Error processing script line %d (%d): '%s'\n", commands, lines_read, start);
    }
  }
}

}  // namespace

bool console_script_running() { return state.running; }

bool console_run_script(const char* name) {
  if (name == nullptr || state.running) return false;
  char tried[CONSOLE_LINE_MAX + 16];
  cfile* file = open_script(name, tried, sizeof tried);
  if (file == nullptr) {
    console_printf(
        "Couldn't find script file '%s'\n This could mean that you're looking for a "
        "filenames/extensions that are not \"legal\"\n",
        tried);
    return false;
  }
  q_mempool_base* pool = qlib_temp_mempool();
  const uint32_t size = cf_size(file);
  if (pool == nullptr || !pool->private_can_alloc(static_cast<size_t>(size) + 1, 1)) {
    cf_close(file);
    return false;
  }
  mempool_mark_scope mark(pool, QLIB_SRC);
  char* text = static_cast<char*>(pool->private_alloc(static_cast<size_t>(size) + 1, 1, QLIB_SRC));
  if (text == nullptr) {
    cf_close(file);
    return false;
  }
  const uint32_t read = cf_read(text, size, file);
  cf_close(file);
  if (read != size) return false;
  text[read] = 0;
  state.running = true;
  run_script_text(text, read);
  state.running = false;
  return true;
}
