#include "tool/response_file_internal.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qlib/os/os_file.h"
#include "qlib/util/diagnostic.h"
#include "tool/depfile.h"
#include "tool/run_outcome_internal.h"

namespace {

// Far more than any command line of names needs; a bigger file is refused, not slurped.
const int64_t RESPONSE_FILE_LIMIT = 64 * 1024 * 1024;

struct expanded_arguments_state {
  std::vector<std::string> words;
  std::vector<char*> pointers;
};

expanded_arguments_state state;

// Why a response file could not be read: a folder in its place is named as one, since the
// platform may report no error at all for it.
const char* read_failure_reason(const char* path, int code) {
  os_file_info info = {};
  if (path[0] && os_file_attributes(path, &info) && info.is_directory) return "it is a folder";
  return os_error_text(code);
}

// What became of a response file.
enum response_read_result { RESPONSE_READ, RESPONSE_UNREADABLE, RESPONSE_REFUSED };

// The whole file, or a line naming it and saying why. It is read to its end
// rather than to the size it claims, so that a pipe (a shell's process substitution) works.
response_read_result read_response_file(const char* path, std::string* text) {
  os_file* file = os_file_open(path, OS_OPEN_READ);
  if (!file) {
    diagnostic("cannot read response file %s: %s", path, read_failure_reason(path, os_last_error()));
    return RESPONSE_UNREADABLE;
  }
  char piece[65536];
  int64_t got = 0;
  while (text->size() <= static_cast<size_t>(RESPONSE_FILE_LIMIT) && (got = os_file_read(file, piece, sizeof piece)) > 0) {
    text->append(piece, static_cast<size_t>(got));
  }
  int reason = os_last_error();
  os_file_close(file);
  if (got < 0) {
    diagnostic("cannot read response file %s: %s", path, read_failure_reason(path, reason));
    return RESPONSE_UNREADABLE;
  }
  if (text->size() > static_cast<size_t>(RESPONSE_FILE_LIMIT)) {
    diagnostic("response file %s is over the 64 MiB limit; it was not read", path);
    return RESPONSE_REFUSED;
  }
  if (memchr(text->data(), 0, text->size())) {
    diagnostic("response file %s holds a NUL byte (it is not a text file); it was not read", path);
    return RESPONSE_REFUSED;
  }
  return RESPONSE_READ;
}

// The UTF-8 byte-order mark that editors put at the front of a text file.
const char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

// One argument per line; a CR before the line end is dropped and empty lines are skipped.
// A leading byte-order mark is no part of the first argument.
void append_lines(const std::string& text, std::vector<std::string>* words) {
  size_t start = text.compare(0, 3, BYTE_ORDER_MARK) == 0 ? 3 : 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    size_t length = end - start;
    if (length > 0 && text[start + length - 1] == '\r') --length;
    if (length > 0) words->emplace_back(text, start, length);
    start = end + 1;
  }
}

}  // namespace

argument_vector expand_response_files(int argc, char** argv) {
  bool any = false;
  for (int i = 1; i < argc; ++i) any = any || argv[i][0] == '@';
  if (!any) return {argc, argv};
  std::vector<std::string>& words = state.words;
  words.clear();
  for (int i = 0; i < argc; ++i) {
    if (i == 0 || argv[i][0] != '@') {
      words.emplace_back(argv[i]);
      continue;
    }
    std::string text;
    response_read_result result = read_response_file(argv[i] + 1, &text);
    if (result == RESPONSE_READ) {
      depfile_note_run_input(argv[i] + 1);
      append_lines(text, &words);
    } else if (result == RESPONSE_UNREADABLE) {
      // Taken as it is, as compilers do: a file may really be named "@a.txt". Its command
      // (or the scan, when none takes it) tells what became of it.
      words.emplace_back(argv[i]);
    } else {
      run_outcome_failed();
    }
  }
  std::vector<char*>& pointers = state.pointers;
  pointers.clear();
  for (std::string& word : words) pointers.push_back(&word[0]);
  pointers.push_back(nullptr);
  return {static_cast<int>(words.size()), pointers.data()};
}
