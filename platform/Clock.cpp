/*
 * Reads the monotonic clock as a single signed count of nanoseconds.
 */
#include "Clock.h"

#include <time.h>

long long MonotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}
