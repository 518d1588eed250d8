/* The metered program of the watcher's benchmark: a static program that
 * lives about a millisecond, so its exec is neither a loader's work nor a
 * shared library's. */
#include <time.h>

int main(void) {
  struct timespec t = {0, 1000000};
  nanosleep(&t, 0);
  return 0;
}
