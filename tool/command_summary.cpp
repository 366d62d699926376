/*
 * Turns a finished command's option into a kind through a table, then prints one closing line from
 * the progress totals. The driver calls it in verbose runs after progress has ended, with a
 * failure flag that covers that command alone.
 */
#include "tool/command_summary_internal.h"

#include "qlib/base/path_helpers.h"
#include "qlib/util/diagnostic.h"
#include "tool/progress.h"
#include "tool/tool_settings.h"

namespace {

// Decimal megabytes: 1,500,000 bytes print as 1.5 MB.
const double MEGABYTE = 1000000.0;

enum summary_kind { SUMMARY_PACK, SUMMARY_ASSET, SUMMARY_EXTRACT, SUMMARY_DONE, SUMMARY_NONE };

struct summary_option {
  const char* option;
  summary_kind kind;
};

const summary_option SUMMARY_OPTIONS[] = {
    {"-build_packfile", SUMMARY_PACK},       {"-build_vehicle", SUMMARY_ASSET},
    {"-build_character", SUMMARY_ASSET},     {"-build_item", SUMMARY_ASSET},
    {"-build_preload_item", SUMMARY_ASSET},  {"-extract_packfile", SUMMARY_EXTRACT},
    {"-extract_entries", SUMMARY_EXTRACT},   {"-version", SUMMARY_NONE},
};

summary_kind kind_of(const char* option) {
  for (const summary_option& entry : SUMMARY_OPTIONS) {
    if (compare_no_case(option, entry.option) == 0) return entry.kind;
  }
  // An option without a row, such as -list_packfile, gets the generic done or failed line, so a
  // new command needs a row only for other wording.
  return SUMMARY_DONE;
}

}  // namespace

void command_summary(const char* option, const char* operand, bool failed) {
  progress_totals totals = progress_totals_now();
  double megabytes = static_cast<double>(totals.bytes_done) / MEGABYTE;
  switch (kind_of(option)) {
    case SUMMARY_PACK:
      if (failed) {
        diagnostic("%s not written (%.2f s)", operand, totals.seconds);
      } else {
        diagnostic("packed %u files (%.1f MB) into %s in %.2f s", totals.files_done, megabytes, operand,
                   totals.seconds);
      }
      break;
    case SUMMARY_ASSET:
      if (failed) {
        diagnostic("asset %s not written (%.2f s)", operand, totals.seconds);
      } else {
        diagnostic("built asset %s: %u files (%.1f MB) into its str2 packfiles in %.2f s", operand, totals.files_done,
                   megabytes, totals.seconds);
      }
      break;
    case SUMMARY_EXTRACT:
      // A failed extraction may still have written files, so only a failure with none written
      // reads "not extracted". With 10 entries asked and 3 written before a failure, the line says
      // "failed after extracting 3 of 10 entries (7 skipped)"; the skipped count is a difference,
      // which needs files_written to stay within files_asked.
      if (failed && totals.files_written == 0) {
        diagnostic("%s not extracted (%.2f s)", operand, totals.seconds);
      } else {
        diagnostic("%s %u of %u entries (%u skipped) into %s in %.2f s", failed ? "failed after extracting" : "extracted",
                   totals.files_written, totals.files_asked, totals.files_asked - totals.files_written,
                   tool_settings.working_dir, totals.seconds);
      }
      break;
    case SUMMARY_DONE:
      diagnostic("%s %s %s in %.2f s", option, operand, failed ? "failed" : "done", totals.seconds);
      break;
    case SUMMARY_NONE:
      break;
  }
}
