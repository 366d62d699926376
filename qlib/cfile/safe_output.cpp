#include "qlib/cfile/safe_output.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "qlib/base/path_helpers.h"
#include "qlib/os/os_file.h"

namespace {

// ".qtool-<process>-<number>.tmp": hidden, never the name of an entry the tool writes, and
// different between runs and between the outputs of one run.
const char TEMPORARY_PREFIX[] = ".qtool-";
const char TEMPORARY_SUFFIX[] = ".tmp";
// A name left by a killed run of the same process id is passed over for the next number.
const int CREATE_ATTEMPTS = 64;

std::atomic<uint32_t> temporary_number{0};
std::atomic<bool> unnamed_allowed{true};

bool temporary_name_for(const char* final_path, char* out) {
  // The tool never forks a copy of itself, so its id is asked once.
  static const uint32_t process = os_process_id();
  uint32_t number = temporary_number.fetch_add(1);
  int length = snprintf(out, SAFE_OUTPUT_PATH_SIZE, "%.*s%s%u-%u%s", static_cast<int>(folder_part_length(final_path)),
                        final_path, TEMPORARY_PREFIX, process, number, TEMPORARY_SUFFIX);
  return length > 0 && length < SAFE_OUTPUT_PATH_SIZE;
}

}  // namespace

bool safe_output_open(safe_output* out, const char* final_path, int32_t platform) {
  out->file = nullptr;
  out->os_error = 0;
  out->temporary_path[0] = 0;
  out->name_too_long = false;
  out->replaces = false;
  out->durable = false;
  out->may_replace = nullptr;
  out->may_replace_context = nullptr;
  out->refused = false;
  if (!final_path || !final_path[0]) return false;
  if (strlen(final_path) >= sizeof out->final_path) {
    out->name_too_long = true;
    return false;
  }
  copy_string(out->final_path, sizeof out->final_path, final_path);
  out->unnamed = false;
  out->file = unnamed_allowed ? cf_open(final_path, "wbu", platform) : nullptr;
  if (out->file) {
    out->unnamed = true;
    return true;
  }
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    if (!temporary_name_for(final_path, out->temporary_path)) {
      out->name_too_long = true;
      break;
    }
    out->file = cf_open(out->temporary_path, "wbx", platform);
    if (out->file) return true;
    out->os_error = os_last_error();
    if (!os_error_is_name_taken(out->os_error)) break;
  }
  if (os_error_is_name_too_long(out->os_error)) out->name_too_long = true;
  out->temporary_path[0] = 0;
  return false;
}

void safe_output_allow_unnamed(bool allowed) { unnamed_allowed = allowed; }

namespace {

// Gives a complete unnamed file a temporary name beside the final one, so that it can be
// closed, and its close checked, before the final name shows it.
bool name_temporary(safe_output* out) {
  for (int attempt = 0; attempt < CREATE_ATTEMPTS; ++attempt) {
    if (!temporary_name_for(out->final_path, out->temporary_path)) {
      out->name_too_long = true;
      out->os_error = 0;
      break;
    }
    if (cf_link_new(out->file, out->temporary_path)) return true;
    out->os_error = os_last_error();
    if (!os_error_is_name_taken(out->os_error)) break;
  }
  out->temporary_path[0] = 0;
  return false;
}

// A free final name is taken straight, once the file has told what its close will (a second
// name and a rename for every small extracted file would cost a third of the extraction);
// *linked tells it was, *standing what now stands there. False after a failure; true with
// *linked false when the name is taken (it was seen so, or someone took it meanwhile).
bool name_final_straight(safe_output* out, bool* linked, os_name_status* standing) {
  *linked = false;
  if (out->replaces) return true;
  if (!cf_flush(out->file, false)) {
    out->os_error = os_last_error();
    return false;
  }
  if (cf_link_new(out->file, out->final_path)) {
    *linked = true;
    if (!os_name_status_of(out->final_path, standing)) *standing = os_name_status{};
    return true;
  }
  out->os_error = os_last_error();
  if (!os_error_is_name_taken(out->os_error)) return false;
  if (out->may_replace && !out->may_replace(out->final_path, out->may_replace_context)) {
    out->refused = true;
    out->os_error = 0;
    return false;
  }
  return true;
}

// Closes the temporary; false, with the reason, when any write or the close itself failed.
// *final tells that the file took the final name straight. A close that fails after that
// takes the name away again, unless someone else's file stands there by now.
bool close_written(safe_output* out, bool* final) {
  *final = false;
  bool written = cf_error(out->file) == CF_ERROR_NONE;
  if (!written) out->os_error = cf_os_error(out->file);
  if (written && out->durable && !cf_flush(out->file, true)) {
    written = false;
    out->os_error = os_last_error();
  }
  os_name_status standing = {};
  if (written && out->unnamed) {
    written = name_final_straight(out, final, &standing) && (*final || name_temporary(out));
  }
  const bool closed = cf_close(out->file);
  out->file = nullptr;
  if (written && !closed) out->os_error = os_last_error();
  os_name_status now;
  if (*final && !closed && os_name_status_of(out->final_path, &now) && os_same_file(now.identity, standing.identity)) {
    os_delete_file(out->final_path);
  }
  return written && closed;
}

}  // namespace

bool safe_output_commit(safe_output* out) {
  if (!out->file) return false;
  bool final = false;
  bool written = close_written(out, &final);
  if (written && (final || os_rename_replace(out->temporary_path, out->final_path))) {
    out->temporary_path[0] = 0;
    out->name_too_long = false;
    return true;
  }
  if (written) out->os_error = os_last_error();
  if (out->temporary_path[0]) os_delete_file(out->temporary_path);
  out->temporary_path[0] = 0;
  return false;
}

void safe_output_abandon(safe_output* out) {
  if (out->file) {
    cf_close(out->file);
    out->file = nullptr;
  }
  if (out->temporary_path[0]) os_delete_file(out->temporary_path);
  out->temporary_path[0] = 0;
}

const char* safe_output_reason(const safe_output* out, const char* fallback) {
  return out->os_error ? os_error_text(out->os_error) : fallback;
}

bool safe_output_is_temporary_name(const char* path) {
  if (!path) return false;
  const char* name = path + folder_part_length(path);
  size_t length = strlen(name);
  size_t prefix = sizeof TEMPORARY_PREFIX - 1, suffix = sizeof TEMPORARY_SUFFIX - 1;
  return length > prefix + suffix && compare_no_case_n(name, TEMPORARY_PREFIX, prefix) == 0 &&
         compare_no_case(name + length - suffix, TEMPORARY_SUFFIX) == 0;
}

bool safe_output_is_own_temporary_name(const char* path) {
  if (!safe_output_is_temporary_name(path)) return false;
  char own[32];
  snprintf(own, sizeof own, "%s%u-", TEMPORARY_PREFIX, os_process_id());
  const char* name = path + folder_part_length(path);
  size_t length = strlen(own);
  if (compare_no_case_n(name, own, length) != 0) return false;
  const char* number = name + length;
  size_t digits = strspn(number, "0123456789");
  return digits > 0 && compare_no_case(number + digits, TEMPORARY_SUFFIX) == 0;
}
