// qtool with no arguments: median wall time of a start, and the peak resident memory, over
// many runs after a warm-up, optionally interleaved with a competitor's start (A B A B ...).
// The clock runs from just before the start to the exit.
//   startup_bench qtool runs [competitor [its arguments...]]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One run of argv[0] with its arguments; answers its wall time and the child's peak
// resident kilobytes.
double run_once(char* const* argv, long* peak_kb) {
  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage usage = {};
  wait4(child, &status, 0, &usage);
  double elapsed = now_ms() - start;
  *peak_kb = usage.ru_maxrss;
  return elapsed;
}

double median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s qtool runs [competitor [arguments...]]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[2]);
  char* tool[] = {argv[1], nullptr};
  char** competitor = argc > 3 ? argv + 3 : nullptr;
  long peak = 0, largest = 0, competitor_peak = 0;
  for (int i = 0; i < 5; ++i) {
    run_once(tool, &peak);
    if (competitor) run_once(competitor, &peak);
  }
  std::vector<double> times, competitor_times;
  for (int i = 0; i < runs; ++i) {
    times.push_back(run_once(tool, &peak));
    largest = std::max(largest, peak);
    if (competitor) {
      competitor_times.push_back(run_once(competitor, &peak));
      competitor_peak = std::max(competitor_peak, peak);
    }
  }
  printf("start-up: median wall %.2f ms over %d runs, peak resident %.1f MiB (%ld KB)\n", median(times), runs,
         largest / 1024.0, largest);
  if (competitor) {
    printf("  %s: median wall %.2f ms, peak resident %.1f MiB; ratio %.2f\n", competitor[0],
           median(competitor_times), competitor_peak / 1024.0, median(times) / median(competitor_times));
  }
  return 0;
}
