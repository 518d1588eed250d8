/* Makes processes for the watcher's benchmark:
 *   runtally_exec_storm [-r PER_SECOND] [-t SECONDS] [-n RUNS] [-u USER] [-o FILE]
 *                       [-b OTHER] PROGRAM [ARG...]
 * forks and execs PROGRAM, one process after the other (each reaped before
 * the next), for SECONDS (default 10) or RUNS processes, whichever comes
 * first: as fast as it can, or at PER_SECOND on a fixed schedule; as USER
 * when given; with OTHER, every second run execs OTHER instead (with the
 * same arguments), so that both meet the same load. FILE gets a line "PID
 * MICROSECONDS" per run of PROGRAM, fork to reap.
 * Prints "execs N seconds S per_second R failed N cpu_ms C runs N mean_us A
 * median_us M p99_us P max_us X", and with OTHER "b_runs N b_mean_us A
 * b_median_us M b_p99_us P b_max_us X" for its runs: failed counts children
 * that did not exit 0 (an exec that failed among them), cpu_ms is the
 * storm's own CPU (this loop and its children, user and system). */
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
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

static int by_value(void const* a, void const* b) {
  long long x = *(long long const*)a, y = *(long long const*)b;
  return x < y ? -1 : x > y;
}

/* Appends "PREFIXruns N PREFIXmean_us A PREFIXmedian_us M PREFIXp99_us P
 * PREFIXmax_us X" of n times. */
static void print_spread(char const* prefix, long long* took, long long n) {
  long long median = 0, p99 = 0, max = 0;
  double sum = 0;
  if (n > 0) {
    qsort(took, (size_t)n, sizeof *took, by_value);
    median = took[(n - 1) / 2];
    p99 = took[(n * 99 + 99) / 100 - 1];
    max = took[n - 1];
  }
  for (long long k = 0; k < n; ++k) sum += (double)took[k];
  printf(" %sruns %lld %smean_us %.1f %smedian_us %lld %sp99_us %lld %smax_us %lld", prefix, n,
         prefix, n ? sum / (double)n : 0, prefix, median, prefix, p99, prefix, max);
}

static long long cpu_ms(int who) {
  struct rusage u;
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000LL +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

int main(int argc, char** argv) {
  double rate = 0, seconds = 10;
  long long start, end, execs = 0, failed = 0, runs = -1, *took = NULL, *other = NULL;
  long long mine = 0, theirs = 0;
  char const* alternate = NULL;
  struct passwd* user = NULL;
  FILE* log = NULL;
  int i = 1;
  for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
    if (strcmp(argv[i], "-r") == 0) {
      rate = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "-t") == 0) {
      seconds = atof(argv[i + 1]);
    } else if (strcmp(argv[i], "-n") == 0) {
      runs = atoll(argv[i + 1]);
    } else if (strcmp(argv[i], "-u") == 0) {
      if ((user = getpwnam(argv[i + 1])) == NULL) {
        fprintf(stderr, "runtally_exec_storm: no user %s\n", argv[i + 1]);
        return 2;
      }
    } else if (strcmp(argv[i], "-b") == 0) {
      alternate = argv[i + 1];
    } else if (strcmp(argv[i], "-o") == 0) {
      if ((log = fopen(argv[i + 1], "w")) == NULL) {
        perror("runtally_exec_storm: -o");
        return 2;
      }
    } else {
      break;
    }
  }
  if (i >= argc || argv[i][0] == '-' || seconds <= 0 || rate < 0 || runs == 0) {
    fprintf(stderr,
            "usage: runtally_exec_storm [-r PER_SECOND] [-t SECONDS] [-n RUNS] [-u USER] "
            "[-o FILE] [-b OTHER] PROGRAM [ARG...]\n");
    return 2;
  }
  if (runs > 0) seconds = 1e6;
  start = now_ns();
  end = start + (long long)(seconds * 1e9);
  for (;;) {
    int status;
    pid_t pid;
    long long from, us;
    int b = alternate != NULL && (execs & 1) != 0;
    if (runs > 0 && execs >= runs) break;
    if (rate > 0) {
      long long due = start + (long long)(execs * 1e9 / rate);
      if (due >= end) break;
      sleep_until(due);
    } else if (now_ns() >= end) {
      break;
    }
    from = now_ns();
    pid = fork();
    if (pid < 0) {
      /* A spawn that failed: counted, and the loop goes on. */
      ++failed;
      ++execs;
      continue;
    }
    if (pid == 0) {
      if (user != NULL && (setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0)) _exit(126);
      execv(b ? alternate : argv[i], argv + i);
      _exit(127);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    us = (now_ns() - from) / 1000;
    if (b) {
      if ((theirs & (theirs - 1)) == 0)
        other = realloc(other, sizeof *other * (size_t)(theirs ? 2 * theirs : 1));
      other[theirs++] = us;
    } else {
      if ((mine & (mine - 1)) == 0)
        took = realloc(took, sizeof *took * (size_t)(mine ? 2 * mine : 1));
      took[mine++] = us;
      if (log != NULL) fprintf(log, "%d %lld\n", (int)pid, us);
    }
    ++execs;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  if (log != NULL) fclose(log);
  {
    double wall = (now_ns() - start) / 1e9;
    printf("execs %lld seconds %.3f per_second %.1f failed %lld cpu_ms %lld", execs, wall,
           execs / wall, failed, cpu_ms(RUSAGE_SELF) + cpu_ms(RUSAGE_CHILDREN));
    print_spread("", took, mine);
    if (alternate != NULL) print_spread("b_", other, theirs);
    printf("\n");
  }
  free(took);
  free(other);
  return 0;
}
