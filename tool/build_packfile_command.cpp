// -build_packfile packfile [-combine_asms asm_filename] file-or-pattern ...
#include <cstdio>
#include <cstring>

#include "qlib/cfile/packfile_write.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/os/os_file.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "qlib/util/path_helpers.h"
#include "qlib/util/platform.h"
#include "tool/commands.h"
#include "tool/driver.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

namespace {

const size_t ARGUMENT_BUFFER = 256;

struct build_request {
  const char* packfile;
  const char* combined_asm;  // null when not combining
};

// True for the asm files of the target platform, which are merged instead of stored.
bool is_target_asm(const char* path) {
  char extension[64], asm_extension[16];
  get_extension(path, extension, sizeof extension);
  platform_extension(".asm", tool_settings.target_platform, asm_extension, sizeof asm_extension);
  return compare_no_case(extension, asm_extension) == 0;
}

// Stores one file in the packfile, or merges an asm file's containers when combining.
bool file_step(const char* path, const build_request& request) {
  if (request.combined_asm && is_target_asm(path)) {
    stream2_load_options none = {0, 0, 0, 0};
    stream2_asm_load(nullptr, path, tool_dynamic_pool(), tool_pool(), nullptr, &none);
    return true;
  }
  if (!packfile_build_add_file(path, 16)) {
    printf("Unable to add files to packfile %s!\n", request.packfile);
    packfile_build_release();
    return false;
  }
  return true;
}

// True when the argument holds something besides '*' and '?'.
bool has_literal_piece(const char* argument) {
  for (const char* p = argument; *p; ++p) {
    if (*p != '*' && *p != '?') return true;
  }
  return false;
}

// Every match of the platform's file search, in its order; directories are skipped and
// files are handed on by their bare names.
bool pattern_step(const char* argument, const build_request& request) {
  char copy[ARGUMENT_BUFFER];
  copy_string(copy, sizeof copy, argument);
  if (!has_literal_piece(copy)) return file_step(argument, request);
  os_find_data match;
  os_find* search = os_find_first(argument, &match);
  if (!search) {
    printf("Unable to find file %s!\n", argument);
    packfile_build_release();  // the empty packfile stays; a later build on the line can start
    return false;
  }
  bool ok = true;
  do {
    if (match.is_directory) continue;
    if (!file_step(match.name, request)) {
      ok = false;
      break;
    }
  } while (os_find_next(search, &match));
  os_find_close(search);
  return ok;
}

// Writes the merged containers as one asm file under the working folder and stores it last.
bool add_combined_asm(const build_request& request) {
  char combined[ARGUMENT_BUFFER];
  int length = snprintf(combined, sizeof combined, "%s\\%s", tool_settings.working_dir, request.combined_asm);
  bool fits = length >= 0 && length < static_cast<int>(sizeof combined);
  if (!fits || !stream2_asm_save(combined, false, tool_settings.target_platform, nullptr)) {
    printf("Error building global asm file for packfile %s!\n", request.packfile);
    packfile_build_release();
    return false;
  }
  packfile_build_add_file(combined, 0);
  return true;
}

// Packs the file list [first, end) and answers the index to resume at.
int build_packfile(char** argv, int first, int end, const build_request& request) {
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  if (request.combined_asm) stream2_report_sets_clear();
  if (!packfile_build_start(request.packfile, false, false, 0, tool_settings.target_platform,
                            nullptr, false)) {
    printf("Unable to write packfile %s!\n", request.packfile);
    return first;
  }
  for (int index = first; index < end; ++index) {
    if (!pattern_step(argv[index], request)) return index + 1;
  }
  if (request.combined_asm && !add_combined_asm(request)) return end;
  if (!packfile_build_finish(true)) printf("Unable to write packfile %s!\n", request.packfile);
  return end;
}

}  // namespace

int build_packfile_command(int argc, char** argv, int option_index) {
  int packfile_index = option_index + 1;
  if (packfile_index >= argc) {
    driver_print_usage(argv[0]);
    return argc;
  }
  build_request request = {argv[packfile_index], nullptr};
  int list_start = packfile_index + 1;
  if (list_start < argc && compare_no_case(argv[list_start], "-combine_asms") == 0) {
    if (list_start + 1 >= argc) {
      driver_print_usage(argv[0]);
      return argc;
    }
    request.combined_asm = argv[list_start + 1];
    list_start += 2;
  }
  int list_end = end_of_file_list(argc, argv, list_start);
  return build_packfile(argv, list_start, list_end, request);
}
