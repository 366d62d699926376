/*
 * Matches form names, hands out the stream listings go to, and writes strings as JSON or CSV. The
 * kept stream is shared state: listing_stream gives plain stdout until
 * list_format_divert_other_output has succeeded, so divert before the first listing.
 */
#include "tool/list_format.h"

#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/os/os_console.h"

namespace {

struct listing_output_state {
  FILE* diverted;  // the original standard output once other lines go to standard error
};

listing_output_state state = {nullptr};

}  // namespace

bool list_format_from_name(const char* name, list_format_kind* out) {
  static const struct {
    const char* name;
    list_format_kind kind;
  } NAMES[] = {{"text", LIST_FORMAT_TEXT}, {"json", LIST_FORMAT_JSON}, {"csv", LIST_FORMAT_CSV}};
  for (const auto& entry : NAMES) {
    if (name && compare_no_case(name, entry.name) == 0) {
      *out = entry.kind;
      return true;
    }
  }
  return false;
}

bool list_format_divert_other_output() {
  // A second diversion would take standard error for the original output, so the stream kept first
  // stays.
  if (state.diverted) return true;
  state.diverted = os_divert_stdout_to_stderr();
  return state.diverted != nullptr;
}

FILE* listing_stream() { return state.diverted ? state.diverted : stdout; }

void write_json_string(FILE* out, const char* text) {
  fputc('"', out);
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    if (c == '"' || c == '\\') {
      fputc('\\', out);
      fputc(c, out);
    } else if (c == '\n') {
      fputs("\\n", out);
    } else if (c == '\r') {
      fputs("\\r", out);
    } else if (c == '\t') {
      fputs("\\t", out);
    } else if (c < 0x20 || c >= 0x80) {
      fprintf(out, "\\u%04x", c);
    } else {
      fputc(c, out);
    }
  }
  fputc('"', out);
}

void write_csv_field(FILE* out, const char* text) {
  if (!strpbrk(text, ",\"\r\n")) {
    fputs(text, out);
    return;
  }
  fputc('"', out);
  for (const char* p = text; *p; ++p) {
    // With the outer quotes, a"b goes out as "a""b".
    if (*p == '"') fputc('"', out);
    fputc(*p, out);
  }
  fputc('"', out);
}
