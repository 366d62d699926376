#include "tool/help_internal.h"

#include "qlib/base/path_helpers.h"
#include "tool/commands_internal.h"
#include "tool/version_internal.h"

namespace {

// The options people type to ask for help, as other tools spell them.
const char* const HELP_OPTIONS[] = {"-h", "-help", "--help", "/?"};
const char* const VERSION_OPTIONS[] = {"-version", "--version"};

// A new command or setting is one row here; the help and the man page both follow.
const help_row COMMAND_ROWS[] = {
    {"-build_packfile", "packfile [-combine_asms asm_filename] file-or-pattern ...",
     "packs the files (wildcards * and ?) into a packfile; -combine_asms merges the asm files among them"},
    {"-extract_packfile", "packfile", "unpacks every entry into the working folder"},
    {"-extract_entries", "packfile pattern ...", "unpacks the entries whose names match a pattern"},
    {"-list_packfile", "packfile", "prints the packfile's summary and one line per entry; writes nothing"},
    {"-verify_packfile", "packfile", "checks the layout and decodes every entry; writes nothing"},
    {"-build_vehicle", "asset files ...", "builds a vehicle's asm file and str2 packfile from its crunched files"},
    {"-build_character", "asset files ...", "the same for a character"},
    {"-build_item", "asset files ...", "the same for an item"},
    {"-build_preload_item", "asset files ...", "the same for a preloaded item"},
    {"-working_dir", "dir", "creates the folder; later extracted files and combined asm files go there"},
    {"-version, --version", "", "prints qtool and its version"},
    {"-h, -help, --help, /?", "", "prints this help"},
};

const help_row SETTING_ROWS[] = {
    {"-strict", "", "the exit status tells the outcome (below); error prompts are answered No (QTOOL_STRICT=1)"},
    {"-verbose", "", "library warnings and one summary line per command on standard error (QTOOL_VERBOSE=1)"},
    {"-progress", "", "progress lines on standard error also when it is no terminal"},
    {"-threads", "N", "compresses on N threads, 1 to 64, default the processors up to 8 (QTOOL_THREADS=N); the packfiles stay byte for byte the same"},
    {"-quiet", "", "no progress lines of the packfile writer and start-up (QTOOL_QUIET=1); every failure line stays"},
    {"-depfile", "FILE", "after successful builds writes FILE, a Make dependency file of their outputs and inputs"},
    {"-list_format", "json|csv|text", "the form of later listings; json and csv keep standard output for them alone"},
    {"@response_file", "", "stands for the file's lines, one argument a line"},
};

const help_row STATUS_ROWS[] = {
    {"0", "", "every command succeeded and nothing was skipped"},
    {"1", "", "every command ran to its end, but something was skipped or not loaded"},
    {"2", "", "a command failed or lacked its operands, or an operand or standard output could not be used"},
    {"64", "", "no command was recognised (the usage text is printed)"},
};

const help_section SECTIONS[] = {
    {"Commands (run left to right; each takes its operands up to the next option)", "COMMANDS",
     COMMAND_ROWS, sizeof COMMAND_ROWS / sizeof COMMAND_ROWS[0]},
    {"Settings (hold for the whole run, wherever they stand)", "SETTINGS", SETTING_ROWS,
     sizeof SETTING_ROWS / sizeof SETTING_ROWS[0]},
    {"Exit status with -strict (without it always 0)", "EXIT STATUS", STATUS_ROWS,
     sizeof STATUS_ROWS / sizeof STATUS_ROWS[0]},
};

// The column the rows' texts start at; a longer option pushes its own text further.
const int TEXT_COLUMN = 30;

bool is_one_of(const char* argument, const char* const* options, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (compare_no_case(argument, options[i]) == 0) return true;
  }
  return false;
}

void print_row(FILE* stream, const help_row& row) {
  char head[256];
  snprintf(head, sizeof head, "%s%s%s", row.name, row.operands[0] ? " " : "", row.operands);
  fprintf(stream, "  %-*s  %s\n", TEXT_COLUMN - 4, head, row.text);
}

}  // namespace

const help_section* help_sections(size_t* count) {
  *count = sizeof SECTIONS / sizeof SECTIONS[0];
  return SECTIONS;
}

const char* help_summary() {
  return "packs crunched files into packfiles, unpacks and checks them, merges asm files and builds "
         "the streaming data of game assets";
}

const char* help_readme_place() {
  return "Every option in full: README.md, beside the sources and installed in share/doc/qtool/.";
}

void help_print(FILE* stream) {
  fprintf(stream, "qtool %s: %s.\n\n", tool_version(), help_summary());
  fprintf(stream, "Usage: qtool [settings] command operands ... [command operands ...] ...\n");
  size_t count = 0;
  const help_section* sections = help_sections(&count);
  for (size_t i = 0; i < count; ++i) {
    fprintf(stream, "\n%s:\n", sections[i].title);
    for (size_t row = 0; row < sections[i].count; ++row) print_row(stream, sections[i].rows[row]);
  }
  fprintf(stream, "\n%s\n", help_readme_place());
}

int help_command(int, char**, int option_index) {
  help_print(stdout);
  return option_index + 1;
}

bool help_only_line(int argc, char** argv) {
  bool asked = false;
  for (int index = 1; index < argc; ++index) {
    const char* argument = argv[index];
    if (is_one_of(argument, HELP_OPTIONS, sizeof HELP_OPTIONS / sizeof HELP_OPTIONS[0]) ||
        is_one_of(argument, VERSION_OPTIONS, sizeof VERSION_OPTIONS / sizeof VERSION_OPTIONS[0])) {
      asked = true;
      continue;
    }
    return false;
  }
  return asked;
}
