// Builds a packfile the tool's own commands do not make, for the extraction benchmarks:
// condensed or not, with any compression type, from the files named, on the writer's threads.
// An argument @list names a file that holds one name a line, for more files than a command
// line takes.
//   make_packfile out condensed(0|1) type threads file|@list...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "qlib/base/platform.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_threads.h"
#include "tool/startup.h"

namespace {

bool add_file(const char* name, bool condensed) { return packfile_build_add_file(name, condensed ? 1 : 0); }

// Every name of a list, one a line.
bool add_listed(const char* list, bool condensed) {
  std::ifstream in(list);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && !add_file(line.c_str(), condensed)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    fprintf(stderr, "usage: %s out condensed type threads file...\n", argv[0]);
    return 2;
  }
  bool condensed = atoi(argv[2]) != 0;
  uint32_t type = static_cast<uint32_t>(atoi(argv[3]));
  tool_startup();
  packfile_write_set_threads(static_cast<uint32_t>(atoi(argv[4])));
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.compression_type = type;
  options.condensed = condensed;
  options.quiet = true;
  bool ok = packfile_build_start(argv[1], options);
  for (int i = 5; ok && i < argc; ++i) {
    ok = argv[i][0] == '@' ? add_listed(argv[i] + 1, condensed) : add_file(argv[i], condensed);
  }
  ok = ok && packfile_build_finish(true);
  tool_shutdown();
  if (!ok) fprintf(stderr, "%s: not written\n", argv[1]);
  return ok ? 0 : 1;
}
