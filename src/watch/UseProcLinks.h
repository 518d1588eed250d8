#ifndef RUNTALLY_USEPROCLINKS_H
#define RUNTALLY_USEPROCLINKS_H

#include <limits.h>
#include <unistd.h>

#include <string>

// What the kernel shows as the target of a /proc link: a process's
// executable, the file a descriptor holds. Empty when it cannot be read.
inline std::string ReadLink(std::string const& link) {
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n < 0 || static_cast<size_t>(n) >= sizeof target) return std::string();
  return std::string(target, static_cast<size_t>(n));
}

inline std::string ExeOf(int pid) { return ReadLink("/proc/" + std::to_string(pid) + "/exe"); }

inline std::string FileOf(int fd) { return ReadLink("/proc/self/fd/" + std::to_string(fd)); }

#endif
