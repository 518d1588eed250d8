/* Makes processes for the listener benchmarks:
 *   runtally_exec_storm [-r PER_SECOND] [-t SECONDS] PROGRAM [ARG...]
 * forks and execs PROGRAM, one process after the other (each reaped before
 * the next), for SECONDS (default 10): as fast as it can, or at PER_SECOND
 * on a fixed schedule. Prints "execs N seconds S per_second R failed N",
 * failed counting children that did not exit 0. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

static void sleep_until(long long ns) {
  struct timespec t = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, NULL) == EINTR) {
  }
}

int main(int argc, char** argv) {
  double rate = 0, seconds = 10;
  long long start, end, execs = 0, failed = 0;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-r") == 0) {
      rate = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "-t") == 0) {
      seconds = atof(argv[i + 1]);
    } else {
      break;
    }
  }
  if (i >= argc || argv[i][0] == '-' || seconds <= 0 || rate < 0) {
    fprintf(stderr, "usage: runtally_exec_storm [-r PER_SECOND] [-t SECONDS] PROGRAM [ARG...]\n");
    return 2;
  }
  start = now_ns();
  end = start + (long long)(seconds * 1e9);
  for (;;) {
    int status;
    pid_t pid;
    if (rate > 0) {
      long long due = start + (long long)(execs * 1e9 / rate);
      if (due >= end) break;
      sleep_until(due);
    } else if (now_ns() >= end) {
      break;
    }
    pid = fork();
    if (pid < 0) {
      perror("runtally_exec_storm: fork");
      return 1;
    }
    if (pid == 0) {
      execv(argv[i], argv + i);
      _exit(127);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ++execs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  {
    double took = (now_ns() - start) / 1e9;
    printf("execs %lld seconds %.3f per_second %.1f failed %lld\n", execs, took, execs / took,
           failed);
  }
  return 0;
}
