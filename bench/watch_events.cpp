// The listener class alone, to measure it against runtally_floor_events
// under the same storm:
//   runtally_watch_events [-t SECONDS] [-b RECEIVE_BUFFER]
// Waits in poll(2), reads what CUseProcEvents hands out (execs and process
// exits, filtered in the kernel, read in batches) and for each exec reads
// /proc/PID/exe, as the watcher must before it matches. Ends on SIGINT or
// SIGTERM, or after SECONDS, and prints the floor's line, where datagrams
// counts the events handed out and lost the overruns.
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "UseProcEvents.h"

namespace {

volatile sig_atomic_t g_stop;

void OnSignal(int) { g_stop = 1; }

// Without SA_RESTART, so a waiting poll returns at once.
void CatchSignal(int sig) {
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(sig, &sa, nullptr);
}

long long Us(timeval const& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

struct CCounts {
  unsigned long long execs = 0, misses = 0, exits = 0, events = 0, lost = 0;
};

void Handle(CUseProcEvent const& event, CCounts& counts) {
  ++counts.events;
  if (event.m_eKind == CUseProcEvent::eExit) {
    ++counts.exits;
    return;
  }
  char path[64], target[PATH_MAX];
  std::snprintf(path, sizeof path, "/proc/%d/exe", event.m_nTgid);
  ++counts.execs;
  if (readlink(path, target, sizeof target) < 0) ++counts.misses;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 0;
  int buffer = CUseProcEvents::kDefaultReceiveBuffer;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 < argc && std::strcmp(argv[i], "-t") == 0) {
      seconds = std::atoi(argv[i + 1]);
    } else if (i + 1 < argc && std::strcmp(argv[i], "-b") == 0) {
      buffer = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: runtally_watch_events [-t SECONDS] [-b RECEIVE_BUFFER]\n");
      return 2;
    }
  }
  CUseProcEvents listener(buffer);
  if (listener.Open() != 0) {
    std::fprintf(stderr, "runtally_watch_events: %s\n", listener.Error().c_str());
    return 1;
  }
  CatchSignal(SIGINT);
  CatchSignal(SIGTERM);
  CatchSignal(SIGALRM);
  if (seconds > 0) alarm(static_cast<unsigned>(seconds));
  CCounts counts;
  std::vector<CUseProcEvent> events;
  while (!g_stop) {
    events.clear();
    bool lost = false;
    if (listener.Read(events, lost) != 0) {
      std::fprintf(stderr, "runtally_watch_events: %s\n", listener.Error().c_str());
      return 1;
    }
    if (lost) ++counts.lost;
    for (auto const& event : events) Handle(event, counts);
    pollfd p = {listener.Fd(), POLLIN, 0};
    poll(&p, 1, -1);
  }
  listener.Close();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "execs %llu misses %llu exits %llu datagrams %llu lost %llu user_us %lld sys_us %lld "
      "maxrss_kib %ld\n",
      counts.execs, counts.misses, counts.exits, counts.events, counts.lost, Us(ru.ru_utime),
      Us(ru.ru_stime), ru.ru_maxrss);
  return 0;
}
