#include "tool/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlib/base/path_helpers.h"
#include "qlib/cfile/cfile_compressed_read.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/qdir.h"
#include "qlib/os/os_file.h"
#include "qlib/os/os_prompt.h"
#include "qlib/util/diagnostic.h"
#include "qlib/util/log.h"
#include "qlib/util/log_listeners.h"
#include "tool/command_summary_internal.h"
#include "tool/commands_internal.h"
#include "tool/depfile.h"
#include "tool/help_internal.h"
#include "tool/list_format.h"
#include "tool/progress.h"
#include "tool/response_file_internal.h"
#include "tool/run_outcome_internal.h"
#include "tool/startup.h"
#include "tool/tool_settings.h"

tool_settings_record tool_settings = {0, ".", false, false, false, LIST_FORMAT_TEXT, false, nullptr};

namespace {

// The strict status of a run in which no command was recognised (the usage text is printed).
const int STATUS_NOTHING_RECOGNISED = 64;

struct command_option {
  const char* option;
  command_handler handler;
};

const command_option COMMAND_OPTIONS[] = {
    {"-build_vehicle", build_vehicle_command},
    {"-build_character", build_character_command},
    {"-build_item", build_item_command},
    {"-build_preload_item", build_preload_item_command},
    {"-build_packfile", build_packfile_command},
    {"-extract_packfile", extract_packfile_command},
    {"-extract_entries", extract_entries_command},
    {"-list_packfile", list_packfile_command},
    {"-verify_packfile", verify_packfile_command},
    {"-version", version_command},
    {"--version", version_command},
    {"-h", help_command}, {"-help", help_command}, {"--help", help_command}, {"/?", help_command},
};

// Options that set something for the whole run. They are taken out of the line, with their
// operand, before any command reads it, so that they hold wherever they stand and never end
// a file list; they are not commands, so a line of settings alone still prints the usage
// text. A later setting is one more row of the table.
struct setting_option {
  const char* option;
  int operands;
  void (*apply)(const char* operand);     // before start-up; operand null when it is missing
  void (*in_place)(const char* operand);  // or null: applied where it stood, for the commands after it
};

void set_strict(const char*) { tool_settings.strict = true; }
void set_verbose(const char*) { tool_settings.verbose = true; }
void set_progress(const char*) { tool_settings.progress = true; }
void set_quiet(const char*) { tool_settings.quiet = true; }

// "-depfile FILE"; a missing or empty name asks for nothing and is told.
void set_depfile(const char* operand) {
  if (operand && operand[0]) {
    tool_settings.depfile = operand;
    return;
  }
  diagnostic("-depfile takes the name of the dependency file to write");
  run_outcome_failed();
}

void set_threads(const char* operand) { tool_set_threads(operand ? operand : "", "-threads"); }

// Only notes that a machine form is wanted somewhere on the line; each -list_format is
// applied in its place, for the listings after it.
struct machine_listing_state {
  bool wanted;
};
machine_listing_state state = {false};

void note_list_format(const char* operand) {
  list_format_kind kind = LIST_FORMAT_TEXT;
  if (list_format_from_name(operand, &kind) && kind != LIST_FORMAT_TEXT) state.wanted = true;
}

// "-list_format json|csv|text": the form of the listings after it.
void apply_list_format(const char* operand) {
  list_format_kind kind = LIST_FORMAT_TEXT;
  if (list_format_from_name(operand, &kind)) {
    tool_settings.list_format = kind;
    return;
  }
  diagnostic("-list_format takes json, csv or text, not %s", operand ? operand : "nothing");
  run_outcome_failed();
}

const setting_option SETTING_OPTIONS[] = {
    {"-strict", 0, set_strict, nullptr},
    {"-verbose", 0, set_verbose, nullptr},
    {"-progress", 0, set_progress, nullptr},
    {"-list_format", 1, note_list_format, apply_list_format},
    {"-threads", 1, set_threads, nullptr},
    {"-quiet", 0, set_quiet, nullptr},
    {"-depfile", 1, set_depfile, nullptr},
};

const setting_option* setting_named(const char* argument) {
  for (const setting_option& setting : SETTING_OPTIONS) {
    if (compare_no_case(argument, setting.option) == 0) return &setting;
  }
  return nullptr;
}

// A setting that takes effect where it stood: before the command at index `before` of the
// line the commands read.
struct placed_setting {
  int before;
  const setting_option* setting;
  const char* operand;
};

// The line without its settings, and the settings that wait for their place in it.
struct command_line_state {
  std::vector<char*> arguments;
  std::vector<placed_setting> placed;
  size_t placed_done;
};
command_line_state line = {{}, {}, 0};

// Applies every placed setting that stood before the argument at `index`.
void apply_placed_settings(int index) {
  while (line.placed_done < line.placed.size() && line.placed[line.placed_done].before <= index) {
    const placed_setting& placed = line.placed[line.placed_done++];
    placed.setting->in_place(placed.operand);
  }
}

const char USAGE_TEXT[] =
    "USAGE: %s\n"
    "           <-build_vehicle [filename, ...]>\n"
    "           <-build_character [filename, ...]>\n"
    "           <-build_item [filename, ...]>\n"
    "           <-build_packfile [packfile filename] <-combine_asms asm_filename> [filename, ...]>\n"
    "           <-extract_packfile filename>\n";

// "-working_dir dir": the folder is created with any missing parents (an existing one is
// fine; a failure is told and the commands go on). With no folder after the option "." stays.
// An empty name (an unset script variable) also keeps "."; "%s\\%s" would otherwise compose
// "\\name" and write at the root of the volume.
int working_dir_option(int argc, char** argv, int index) {
  if (index + 1 >= argc) return argc;
  if (argv[index + 1][0] == 0) {
    diagnostic("-working_dir was given an empty folder name: the working folder stays the current one");
    run_outcome_failed();
    tool_settings.working_dir = ".";
    return index + 2;
  }
  tool_settings.working_dir = argv[index + 1];
  if (!os_create_directories(tool_settings.working_dir)) {
    diagnostic("%s: the working folder cannot be created: %s", tool_settings.working_dir, os_error_text(os_last_error()));
    run_outcome_failed();
  }
  return index + 2;
}

// True for "1", the one value that switches an environment setting on.
bool environment_on(const char* name) {
  const char* value = getenv(name);
  return value && strcmp(value, "1") == 0;
}

// Applies every setting of the line and of the environment before anything runs, and
// answers the line the commands read: every argument but the settings and their operands.
argument_vector take_settings(argument_vector given) {
  // The line's count wins over the environment's, which wins over the machine's.
  tool_set_default_threads();
  if (const char* threads = getenv("QTOOL_THREADS")) tool_set_threads(threads, "QTOOL_THREADS");
  line.arguments.clear();
  line.placed.clear();
  line.placed_done = 0;
  for (int index = 0; index < given.argc; ++index) {
    const setting_option* setting = index > 0 ? setting_named(given.argv[index]) : nullptr;
    if (!setting) {
      line.arguments.push_back(given.argv[index]);
      continue;
    }
    const char* operand = setting->operands && index + 1 < given.argc ? given.argv[index + 1] : nullptr;
    setting->apply(operand);
    if (setting->in_place) line.placed.push_back({static_cast<int>(line.arguments.size()), setting, operand});
    index += setting->operands;
  }
  if (environment_on("QTOOL_STRICT")) tool_settings.strict = true;
  if (environment_on("QTOOL_VERBOSE")) tool_settings.verbose = true;
  if (environment_on("QTOOL_QUIET")) tool_settings.quiet = true;
  // zlib's inflate in place of ISA-L's, for comparing the two on the same binary.
  if (environment_on("QTOOL_ZLIB_INFLATE")) cf_set_zlib_inflater(CF_ZLIB_INFLATER_ZLIB);
  int count = static_cast<int>(line.arguments.size());
  line.arguments.push_back(nullptr);
  return {count, line.arguments.data()};
}

// What the settings ask of the library and the streams, before start-up prints anything.
void apply_settings() {
  if (tool_settings.strict) os_prompt_set_unattended(true);
  if (state.wanted && !list_format_divert_other_output()) {
    diagnostic("standard output could not be kept for the listings alone");
  }
  progress_watch_writer();
  if (tool_settings.quiet) {
    packfile_build_set_quiet_log(true);
    qdir_set_report_missing(false);
  }
  depfile_request(tool_settings.depfile);
  // The always_on channel exists to be heard: its lines reach standard error in every run;
  // -verbose adds the library's other warnings and errors.
  Log_stdio_listener.direct(stderr, true);
  Log_stdio_listener.keep_channel("always_on", tool_settings.verbose);
  qlog_register_listener(&Log_stdio_listener);
}

// Lines that could not be written (a full disk behind a redirection, a closed pipe) fail
// the run: a listing cut short must not pass for a whole one.
void check_output(FILE* stream, const char* what) {
  if (fflush(stream) == 0 && !ferror(stream)) return;
  diagnostic("%s could not be written whole: %s", what, os_error_text(os_last_error()));
  run_outcome_failed();
}

// The status the run ends with: always 0 unless strict mode asks for the outcome.
int exit_status(bool recognised) {
  if (!tool_settings.strict) return 0;
  if (!recognised) return STATUS_NOTHING_RECOGNISED;
  return static_cast<int>(run_outcome_level_now());
}

// One command, with its progress on standard error and, in a verbose run, its closing line.
int run_command(command_handler handler, int argc, char** argv, int index) {
  int failures_before = run_outcome_failures();
  tool_memory_watch memory = tool_memory_watch_start();
  progress_begin();
  depfile_command_begin(argc, argv, index);
  int next = handler(argc, argv, index);
  depfile_command_end(run_outcome_failures() == failures_before);
  progress_end();
  // Counted per command: a failure earlier in the run says nothing of this one.
  bool failed = run_outcome_failures() > failures_before;
  tool_memory_watch_end(memory, argv[index], failed);
  if (tool_settings.verbose) command_summary(argv[index], index + 1 < argc ? argv[index + 1] : "", failed);
  return next;
}

}  // namespace

void driver_print_usage(const char* program) { printf(USAGE_TEXT, program ? program : ""); }

bool driver_scan_arguments(int argc, char** argv) {
  bool recognised = false;
  int index = 1;
  while (index < argc) {
    apply_placed_settings(index);
    const char* argument = argv[index];
    if (compare_no_case(argument, "-working_dir") == 0) {
      recognised = true;
      index = working_dir_option(argc, argv, index);
      continue;
    }
    command_handler handler = nullptr;
    for (const command_option& option : COMMAND_OPTIONS) {
      if (compare_no_case(argument, option.option) == 0) handler = option.handler;
    }
    if (!handler) {
      // Nothing on the line may vanish unseen: a mistyped command never runs.
      diagnostic("ignored argument %s", argument);
      run_outcome_failed();
      ++index;
      continue;
    }
    // Every later command sees the folders as they are when it starts; the first starts as
    // the tool does, so what start-up read of them is still true.
    if (recognised) os_find_forget();
    recognised = true;
    int next = run_command(handler, argc, argv, index);
    index = next > index ? next : index + 1;  // never revisit an argument
  }
  apply_placed_settings(argc);
  return recognised;
}

int tool_main(int argc, char** argv) {
  diagnostic_set_program("qtool");
  argument_vector arguments = take_settings(expand_response_files(argc, argv));
  apply_settings();
  bool library = !help_only_line(arguments.argc, arguments.argv);
  // A library that could not start runs no command and prints no usage text: the run failed.
  bool started = !library || tool_startup();
  bool recognised = started ? driver_scan_arguments(arguments.argc, arguments.argv) : true;
  if (!depfile_finish()) run_outcome_failed();
  if (library) tool_shutdown();
  if (!recognised) driver_print_usage(arguments.argc > 0 ? arguments.argv[0] : "");
  check_output(stdout, "standard output");
  if (listing_stream() != stdout) check_output(listing_stream(), "the listings");
  return exit_status(recognised);
}
