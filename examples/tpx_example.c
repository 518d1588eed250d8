/*
 * Runs a shell command with a time limit through libtpx and prints its output.
 *
 *   cc tpx_example.c -ltpx -o tpx_example
 *   ./tpx_example 'uname -a' 5
 *
 * "libtpx.so.1: cannot open shared object file" means the loader does not
 * know the library yet. `cmake --install` runs ldconfig itself when run as
 * root into a directory the loader searches (/usr/local/lib, /usr/lib); for
 * any other prefix, set LD_LIBRARY_PATH=PREFIX/lib or link with
 * -Wl,-rpath,PREFIX/lib.
 *
 * Exit status: 0 once the command has ended (or was killed at the limit) and
 * its output was printed, 1 when it could not be started, 2 on wrong arguments.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "tpx.h"

int main(int argc, char** argv) {
  struct timespec const pause = {0, 10000000}; /* the caller chooses the wait */
  char line[256];
  int rc;
  void* h;

  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: %s COMMAND [SECONDS]\n", argv[0]);
    return 2;
  }
  h = tpx_popen("sh", argc == 3 ? atoi(argv[2]) : 10, "-c", argv[1], (char const*)0);
  if (h == NULL) {
    perror("tpx_popen");
    return 1;
  }
  while ((rc = tpx_pgets(line, sizeof line, h)) != -1) {
    if (rc == 0)
      nanosleep(&pause, NULL);
    else
      fputs(line, stdout);
  }
  tpx_pclose(h);
  return 0;
}
