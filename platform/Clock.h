#ifndef RUNTALLY_PLATFORM_CLOCK_H
#define RUNTALLY_PLATFORM_CLOCK_H

// CLOCK_MONOTONIC in nanoseconds: the clock of timers, waits and the
// kernel's event times (bpf_ktime_get_ns), never stepped.
long long MonotonicNs();

#endif
