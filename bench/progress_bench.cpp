// What progress costs: a plain packfile of a corpus written with nobody watching the data
// pass, with the tool's progress watching as it does when standard error is a file, and
// with -progress (the clock read on every entry); then the cost of one report alone.
//   progress_bench corpus_folder runs [max_megabytes]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "qlib/base/platform.h"
#include "qlib/cfile/packfile_write.h"
#include "qlib/cfile/packfile_write_progress.h"
#include "tool/progress.h"
#include "tool/startup.h"
#include "tool/tool_settings.h"

namespace fs = std::filesystem;

namespace {

// One plain packfile of the files, as -build_packfile writes it but without its name lines.
double write_packfile(const std::vector<std::string>& files, const std::string& out) {
  double start = cpu_seconds();
  packfile_build_options options = packfile_build_options_for(PLATFORM_PC);
  options.quiet = true;
  bool ok = packfile_build_start(out.c_str(), options);
  for (const std::string& f : files) ok = ok && packfile_build_add_file(f.c_str(), 16);
  ok = ok && packfile_build_finish(true);
  if (!ok) {
    fprintf(stderr, "progress_bench: the packfile could not be written\n");
    exit(1);
  }
  return cpu_seconds() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s corpus_folder runs [max_megabytes]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[2]);
  uint64_t limit = (argc > 3 ? strtoull(argv[3], nullptr, 10) : 120) << 20;
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(argv[1])) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  uint64_t total = 0;
  size_t keep = 0;
  while (keep < files.size() && total < limit) total += fs::file_size(files[keep++]);
  files.resize(keep);

  tool_startup();
  std::string out = (fs::temp_directory_path() / "qtool_progress_bench.qpp_pc").string();
  write_packfile(files, out);  // warm-up, also of the page cache
  std::vector<double> unwatched, watched, shown;
  for (int run = 0; run < runs; ++run) {
    packfile_write_set_progress_hook(nullptr, nullptr);
    unwatched.push_back(write_packfile(files, out));
    progress_watch_writer();
    tool_settings.progress = false;
    progress_begin();
    watched.push_back(write_packfile(files, out));
    tool_settings.progress = true;
    progress_begin();
    shown.push_back(write_packfile(files, out));
    tool_settings.progress = false;
  }
  const int CALLS = 10000000;
  progress_begin();
  double start = cpu_seconds();
  for (int i = 0; i < CALLS; ++i) progress_update(static_cast<uint32_t>(i), CALLS, i, CALLS);
  double quiet_call = (cpu_seconds() - start) / CALLS;
  tool_settings.progress = true;
  progress_begin();
  progress_update(0, CALLS, 0, CALLS);  // the first report is shown; the rest are not due
  start = cpu_seconds();
  for (int i = 1; i < CALLS; ++i) progress_update(static_cast<uint32_t>(i), CALLS, i, CALLS);
  double clocked_call = (cpu_seconds() - start) / CALLS;
  printf("packfile of %zu files, %.1f MB, median of %d runs (CPU seconds):\n", files.size(), total / 1e6, runs);
  printf("  nobody watching      %.4f s\n", median(unwatched));
  printf("  progress, not shown  %.4f s\n", median(watched));
  printf("  -progress            %.4f s\n", median(shown));
  printf("one report: %.1f ns not shown, %.1f ns with the clock read\n", quiet_call * 1e9, clocked_call * 1e9);
  fs::remove(out);
  tool_shutdown();
  return 0;
}
