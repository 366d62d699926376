// -build_packfile packfile [-combine_asms asm_filename] file-or-pattern ...
#include <cstdio>
#include <cstring>

#include "qlib/base/debug_print.h"
#include "qlib/base/path_helpers.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/safe_output.h"
#include "qlib/memory/dynamic_mempool.h"
#include "qlib/memory/mempool_mark.h"
#include "qlib/os/os_file.h"
#include "qlib/stream2/stream2_asm.h"
#include "qlib/stream2/stream2_memory_report.h"
#include "qlib/util/diagnostic.h"
#include "tool/commands_internal.h"
#include "tool/depfile.h"
#include "tool/driver.h"
#include "tool/run_outcome_internal.h"
#include "tool/startup.h"
#include "tool/tool_pools.h"
#include "tool/tool_settings.h"

namespace {

const size_t ARGUMENT_BUFFER = 256;
const size_t MATCH_PATH_BUFFER = 4096;

struct build_request {
  const char* packfile;
  const char* combined_asm;  // null when not combining
  char combined_path[ARGUMENT_BUFFER];  // where the combined asm file is written
  bool had_combined;  // a combined asm file of an earlier run stood there at the start
  os_file_identity earlier_combined;
};

// True while the name still holds the file of that identity: an identity taken earlier may
// have been freed by another run's replacement and given to a new file since.
bool still_stands(const char* name, const os_file_identity& identity) {
  os_file_identity standing;
  bool is_directory = false;
  return os_name_identity(name, &standing, &is_directory) && os_same_file(standing, identity);
}

// A command never takes its own output as an input: the packfile it writes (or the file it
// replaces), the combined asm file it writes, or a temporary of this run. A temporary of
// another run that a pattern meets is still being written or was left by a killed run: it is
// passed over too, and told; one named outright is packed like any file.
bool is_own_output(const char* path, const build_request& request, bool named_outright) {
  if (safe_output_is_own_temporary_name(path)) return true;  // never a user's file: passed over
  const char* what = nullptr;
  os_file_identity identity;
  bool is_directory = false;
  if (packfile_build_is_own_output(path)) {
    what = "the packfile this command writes";
  } else if (!named_outright && safe_output_is_temporary_name(path)) {
    what = "a temporary file of another run";
  } else if (request.had_combined && os_name_identity(path, &identity, &is_directory) &&
             os_same_file(identity, request.earlier_combined) && still_stands(request.combined_path, identity)) {
    what = "the combined asm file this command writes";
  }
  if (!what) return false;
  diagnostic("skipped %s: it is %s", path, what);
  run_outcome_skipped();
  return true;
}

// True for the asm files of the target platform, which are merged instead of stored.
bool is_target_asm(const char* path) {
  char extension[64], asm_extension[16];
  get_extension(path, extension, sizeof extension);
  platform_extension(".asm", tool_settings.target_platform, asm_extension, sizeof asm_extension);
  return compare_no_case(extension, asm_extension) == 0;
}

// Stores one file in the packfile, or merges an asm file's containers when combining.
bool file_step(const char* path, const build_request& request, bool named_outright) {
  if (is_own_output(path, request, named_outright)) return true;
  if (request.combined_asm && is_target_asm(path)) {
    stream2_load_options none = {0, 0, 0, 0};
    if (!stream2_asm_load(nullptr, path, tool_dynamic_pool(), tool_pool(), nullptr, &none)) {
      diagnostic("%s: not loaded: its containers are not in the combined asm file", diagnostic_path(path).text);
      run_outcome_skipped();
    }
    return true;
  }
  if (!packfile_build_add_file(path, 16)) {
    printf("Unable to add files to packfile %s!\n", request.packfile);
    diagnostic("%s: %s", diagnostic_path(path).text, packfile_build_add_failure());
    run_outcome_failed();
    packfile_build_release();
    return false;
  }
  depfile_note_input(path);
  return true;
}

// The file a search found: the match under the pattern's own folder (data/*.tga finds
// data/tex.tga), which the writer stores under its bare name.
bool match_path(const char* pattern, const char* match, char* out) {
  size_t folder = folder_part_length(pattern);
  int length = snprintf(out, MATCH_PATH_BUFFER, "%.*s%s", static_cast<int>(folder), pattern, match);
  return length >= 0 && length < static_cast<int>(MATCH_PATH_BUFFER);
}

// True when the argument holds something besides '*' and '?'.
bool has_literal_piece(const char* argument) {
  for (const char* p = argument; *p; ++p) {
    if (*p != '*' && *p != '?') return true;
  }
  return false;
}

// A file or pattern that finds no file ends the build; the old packfile stays as it was and a
// later build can start.
bool no_file_found(const char* argument) {
  printf("Unable to find file %s!\n", argument);
  run_outcome_failed();
  packfile_build_release();
  return false;
}

// Every match of the platform's file search, in its order; directories are skipped and
// files are handed on under the pattern's folder.
bool pattern_step(const char* argument, const build_request& request) {
  char copy[ARGUMENT_BUFFER];
  copy_string(copy, sizeof copy, argument);
  if (!has_literal_piece(copy)) return file_step(argument, request, true);
  bool named_outright = strpbrk(argument, "*?") == nullptr;
  os_find_data match;
  // A name the search buffer cannot hold whole is one the search never finds.
  os_find* search = argument_too_long(argument) ? nullptr : os_find_first(argument, &match);
  if (!search) {
    // The packfile's own name is skipped whether or not a file stands there yet.
    if (named_outright && is_own_output(argument, request, true)) return true;
    return no_file_found(argument);
  }
  // A folder a pattern meets is passed over; one named outright was meant as a file.
  bool ok = true;
  bool found_file = false;
  do {
    if (match.is_directory && named_outright) {
      diagnostic("skipped %s: it is a folder, not a file", argument);
      run_outcome_skipped();
    }
    if (match.is_directory) continue;
    found_file = true;
    char path[MATCH_PATH_BUFFER];
    if (!match_path(argument, match.name, path)) {
      diagnostic("skipped %s: its path is too long", match.name);
      run_outcome_skipped();
      continue;
    }
    if (!file_step(path, request, named_outright)) {
      ok = false;
      break;
    }
  } while (os_find_next(search, &match));
  os_find_close(search);
  // A pattern whose every match is a folder matched no file.
  if (ok && !found_file && !named_outright) return no_file_found(argument);
  return ok;
}

// Writes the merged containers as one asm file under the working folder and stores it last.
bool add_combined_asm(const build_request& request) {
  const char* combined = request.combined_path;
  bool fits = combined[0] != 0;
  if (!fits) {
    diagnostic("%s%s%s: its path is too long", diagnostic_path(tool_settings.working_dir).text,
               diagnostic_path("\\").text, diagnostic_path(request.combined_asm).text);
  }
  if (!fits || !stream2_asm_save(combined, /*write_str2=*/false, tool_settings.target_platform, nullptr)) {
    printf("Error building global asm file for packfile %s!\n", request.packfile);
    run_outcome_failed();
    packfile_build_release();
    return false;
  }
  if (!packfile_build_add_file(combined, 0)) {
    printf("Unable to add files to packfile %s!\n", request.packfile);
    diagnostic("%s: %s", diagnostic_path(combined).text, packfile_build_add_failure());
    run_outcome_failed();
    packfile_build_release();
    return false;
  }
  return true;
}

// Where the combined asm file goes, and which file stands there before this run writes it.
void plan_combined_asm(build_request* request) {
  request->combined_path[0] = 0;
  request->had_combined = false;
  if (!request->combined_asm) return;
  int length = snprintf(request->combined_path, sizeof request->combined_path, "%s\\%s", tool_settings.working_dir,
                        request->combined_asm);
  if (length < 0 || length >= static_cast<int>(sizeof request->combined_path)) {
    request->combined_path[0] = 0;
    return;
  }
  bool is_directory = false;
  request->had_combined = os_name_identity(request->combined_path, &request->earlier_combined, &is_directory);
}

// Packs the file list [first, end) and answers the index to resume at.
int build_packfile(char** argv, int first, int end, build_request& request) {
  mempool_mark_scope mark(tool_pool(), __FILE__, __LINE__);
  // Merging asm files fits their containers against the game's pools.
  if (request.combined_asm && !tool_game_pools_ready()) {
    printf("Unable to write packfile %s!\n", request.packfile);
    return end;
  }
  if (request.combined_asm) stream2_report_sets_clear();
  plan_combined_asm(&request);
  packfile_build_options options = packfile_build_options_for(tool_settings.target_platform);
  if (!packfile_build_start(request.packfile, options)) {
    stdout_print("Unable to write packfile %s!\n", request.packfile);
    run_outcome_failed();
    return first;
  }
  for (int index = first; index < end; ++index) {
    if (!pattern_step(argv[index], request)) return index + 1;
  }
  if (request.combined_asm && !add_combined_asm(request)) return end;
  if (!packfile_build_finish(true)) {
    stdout_print("Unable to write packfile %s!\n", request.packfile);
    run_outcome_failed();
  }
  return end;
}

}  // namespace

int build_packfile_command(int argc, char** argv, int option_index) {
  int packfile_index = option_index + 1;
  if (packfile_index >= argc) {
    command_usage(argv[0]);
    return argc;
  }
  build_request request = {};
  request.packfile = argv[packfile_index];
  int list_start = packfile_index + 1;
  if (list_start < argc && compare_no_case(argv[list_start], "-combine_asms") == 0) {
    if (list_start + 1 >= argc) {
      command_usage(argv[0]);
      return argc;
    }
    request.combined_asm = argv[list_start + 1];
    list_start += 2;
  }
  int list_end = end_of_file_list(argc, argv, list_start);
  if (list_start == list_end) tell_empty_file_list(request.packfile, "the packfile");
  return build_packfile(argv, list_start, list_end, request);
}
