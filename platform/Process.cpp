/*
 * Looks a name up in a fixed table of nice values, applies the match to the caller and, for the
 * lowest entry, also moves its disk I/O to the idle class.
 */
#include "Process.h"

#include <strings.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
struct Priority {
  char const* name;
  int nice;
};
constexpr Priority kPriorities[] = {
    {"idle", 19}, {"low", 15}, {"belownormal", 10}, {"normal", 0}, {"abovenormal", -5}, {"high", -10},
};

void setIdleIoClass() {
  // ioprio_set(IOPRIO_WHO_PROCESS, self, IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT)
  constexpr int kWhoProcess = 1;
  constexpr int kClassIdle = 3;
  constexpr int kClassShift = 13;
  // glibc offers no wrapper for this call; 3 << 13 places the class above the 13 bits that hold
  // the level.
  syscall(SYS_ioprio_set, kWhoProcess, 0, kClassIdle << kClassShift);
}
}  // namespace

bool Process::setCurrentProcessPriorityByName(char const* name) {
  if (name == nullptr || *name == '\0') return false;
  for (auto const& p : kPriorities) {
    if (strcasecmp(name, p.name) != 0) continue;
    setpriority(PRIO_PROCESS, 0, p.nice);
    if (p.nice == 19) setIdleIoClass();
    return true;
  }
  return false;
}
