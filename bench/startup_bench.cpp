// qtool with no arguments: median wall time of a start, and the peak resident memory, over
// many runs after a warm-up. The clock runs from just before the start to the exit.
//   startup_bench qtool runs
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

// One run; answers its wall time and the child's peak resident kilobytes.
double run_once(const char* program, long* peak_kb) {
  double start = now_ms();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage = {};
  wait4(child, &status, 0, &usage);
  double elapsed = now_ms() - start;
  *peak_kb = usage.ru_maxrss;
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s qtool runs\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[2]);
  long peak = 0, largest = 0;
  for (int i = 0; i < 5; ++i) run_once(argv[1], &peak);
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    times.push_back(run_once(argv[1], &peak));
    largest = std::max(largest, peak);
  }
  std::sort(times.begin(), times.end());
  printf("start-up: median wall %.2f ms over %d runs, peak resident %.1f MiB (%ld KB)\n", times[times.size() / 2],
         runs, largest / 1024.0, largest);
  return 0;
}
