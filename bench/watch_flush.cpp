// A runtally-watch flush beside a snapshot on the same cache, in one
// process, round after round (bench/watch):
//   runtally_watch_flush CACHE_BASE ID ROUNDS
// Each round runs an ordinary snapshot, then one flush of the watcher's own
// code carrying what a busy second brings: one record extended and one
// ended (so the flush appends to usageend.dat, as the snapshot does when a
// process went). The snapshot opens the ended record again next round, so
// every round does the same work. Prints one line per round:
//   "snapshot_us N snapshot_cpu_us N flush_us N flush_cpu_us N records N"
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "UseScanner.h"
#include "UseWatch.h"

namespace {

long long Us(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: runtally_watch_flush CACHE_BASE ID ROUNDS\n");
    return 2;
  }
  CUseWatchOptions options;
  options.m_strCacheDir = String((std::string(argv[1]) + "/").c_str());
  options.m_strExploiter = String(argv[2]);
  int rounds = std::atoi(argv[3]);
  CUseWatcher watcher(options);
  for (int round = 0; round < rounds; ++round) {
    CUseScanner scanner;
    scanner.m_strCacheDir = options.m_strCacheDir;
    scanner.m_strExploiter = options.m_strExploiter;
    long long wall = Us(CLOCK_MONOTONIC), cpu = Us(CLOCK_PROCESS_CPUTIME_ID);
    eUseResult rc = scanner.ProcessSnapshot();
    long long snapshotWall = Us(CLOCK_MONOTONIC) - wall;
    long long snapshotCpu = Us(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (rc != eUseOk || scanner.m_mapUsage.size() < 2) {
      std::fprintf(stderr, "runtally_watch_flush: snapshot failed (%d) or matched too little\n",
                   static_cast<int>(rc));
      return 1;
    }
    auto extended = scanner.m_mapUsage.begin();
    auto ended = std::next(extended);
    auto now = static_cast<unsigned long long>(::time(nullptr));
    watcher.Queue(CUseWatcher::COp::eOpen, extended->first, now, WatchNowNs());
    watcher.Queue(CUseWatcher::COp::eEnd, ended->first, now, WatchNowNs());
    wall = Us(CLOCK_MONOTONIC);
    cpu = Us(CLOCK_PROCESS_CPUTIME_ID);
    rc = watcher.Flush();
    long long flushWall = Us(CLOCK_MONOTONIC) - wall;
    long long flushCpu = Us(CLOCK_PROCESS_CPUTIME_ID) - cpu;
    if (rc != eUseOk) {
      std::fprintf(stderr, "runtally_watch_flush: flush failed (%d)\n", static_cast<int>(rc));
      return 1;
    }
    std::printf(
        "snapshot_us %lld snapshot_cpu_us %lld flush_us %lld flush_cpu_us %lld records %zu\n",
        snapshotWall, snapshotCpu, flushWall, flushCpu, scanner.m_mapUsage.size());
    std::fflush(stdout);
  }
  return 0;
}
