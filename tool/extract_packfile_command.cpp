// -extract_packfile packfile: every entry into a loose file under the working folder.
#include "tool/commands_internal.h"
#include "tool/extract_entries_internal.h"

namespace {

void extract_packfile(const char* path) { extract_packfile_entries(path, nullptr, nullptr); }

}  // namespace

int extract_packfile_command(int argc, char** argv, int option_index) {
  return single_operand_command(argc, argv, option_index, extract_packfile);
}
