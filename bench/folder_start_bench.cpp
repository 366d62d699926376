// One command started in several folders, interleaved (A B C A B C ...) after a warm-up:
// the median wall time of a start in each, and its ratio to the first folder's. The clock
// runs from just before the start to the exit; the folders are made beforehand.
//   folder_start_bench runs folder... -- program [its arguments...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_clock.h"

namespace {

// One run of the program inside the folder, its output thrown away; answers its wall time
// in milliseconds, or a negative figure when it could not be started.
double run_in(const char* folder, char* const* program) {
  double start = wall_seconds();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(folder) != 0) _exit(127);
    execv(program[0], program);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  double elapsed = (wall_seconds() - start) * 1e3;
  return WIFEXITED(status) && WEXITSTATUS(status) == 127 ? -1 : elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  int split = 2;
  while (split < argc && strcmp(argv[split], "--") != 0) ++split;
  if (argc < 5 || split == 2 || split + 1 >= argc) {
    fprintf(stderr, "usage: %s runs folder... -- program [arguments...]\n", argv[0]);
    return 2;
  }
  int runs = atoi(argv[1]);
  std::vector<const char*> folders(argv + 2, argv + split);
  char** program = argv + split + 1;
  std::vector<std::vector<double>> times(folders.size());
  for (int i = -3; i < runs; ++i) {  // the first three warm up
    for (size_t f = 0; f < folders.size(); ++f) {
      double ms = run_in(folders[f], program);
      if (ms < 0) {
        fprintf(stderr, "%s could not be started in %s\n", program[0], folders[f]);
        return 1;
      }
      if (i >= 0) times[f].push_back(ms);
    }
  }
  double first = median(times[0]);
  for (size_t f = 0; f < folders.size(); ++f) {
    printf("  %-40s median wall %.2f ms over %d runs, ratio %.2f\n", folders[f], median(times[f]), runs,
           median(times[f]) / first);
  }
  return 0;
}
