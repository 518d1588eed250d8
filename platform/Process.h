#ifndef RUNTALLY_PLATFORM_PROCESS_H
#define RUNTALLY_PLATFORM_PROCESS_H

class Process {
 public:
  // Case-insensitive names: idle (nice 19 and the idle I/O class), low (15),
  // belownormal (10), normal (0), abovenormal (-5), high (-10). Empty or
  // unknown names leave the priority alone. A refusal by the system is
  // ignored. Returns true when a known name was applied.
  static bool setCurrentProcessPriorityByName(char const* name);
};

#endif
