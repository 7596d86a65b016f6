/* Times two programs run alternately, A B A B ..., as a web server starts CGI programs: each run
 * is a fork and exec with standard output to /dev/null, timed from the fork to the reaped exit.
 * Prints the median wall time of each and the median of the pairwise ratios A/B, so that a
 * machine whose speed drifts during the run still gives a fair comparison.
 *
 *   alternate RUNS PROGRAM_A PROGRAM_B      (both inherit this environment and directory) */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double runOnce(const char* program) {
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    execl(program, program, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1.0;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return (double)(t1.tv_sec - t0.tv_sec) * 1e3 + (double)(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

static double median(double* v, int n) {
  qsort(v, (size_t)n, sizeof *v, cmp);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

int main(int argc, char** argv) {
  if (argc != 4 || atoi(argv[1]) < 1) {
    fprintf(stderr, "usage: alternate RUNS PROGRAM_A PROGRAM_B\n");
    return 2;
  }
  int runs = atoi(argv[1]);
  double* a = calloc((size_t)runs, sizeof *a);
  double* b = calloc((size_t)runs, sizeof *b);
  double* ratio = calloc((size_t)runs, sizeof *ratio);
  if (a == NULL || b == NULL || ratio == NULL) return 1;
  for (int i = 0; i < 20; ++i) { runOnce(argv[2]); runOnce(argv[3]); } /* warm-up */
  for (int i = 0; i < runs; ++i) {
    a[i] = runOnce(argv[2]);
    b[i] = runOnce(argv[3]);
    if (a[i] < 0 || b[i] < 0) { fprintf(stderr, "a run failed\n"); return 1; }
    ratio[i] = a[i] / b[i];
  }
  printf("A %s: median %.3f ms\n", argv[2], median(a, runs));
  printf("B %s: median %.3f ms\n", argv[3], median(b, runs));
  printf("A/B: median of %d pairwise ratios %.3f\n", runs, median(ratio, runs));
  return 0;
}
