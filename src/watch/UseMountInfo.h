#ifndef RUNTALLY_USEMOUNTINFO_H
#define RUNTALLY_USEMOUNTINFO_H

#include <string>
#include <vector>

// One line of a mountinfo file (proc(5)): the mount's id, its super
// block's device in the kernel's encoding (major << 20 | minor, what the
// capture reads as s_dev; stat's st_dev may differ), the mount's root
// within that file system and its mount point, as the reader's root sees
// them, octal escapes undone.
struct CUseMount {
  unsigned long long m_nId = 0;
  unsigned m_nDev = 0;
  std::string m_strRoot;
  std::string m_strPoint;
};

// The mounts of a mountinfo file (/proc/self/mountinfo, /proc/PID/mountinfo)
// in its order; false when it cannot be read.
bool ReadMountInfo(std::string const& path, std::vector<CUseMount>& out);

// The mount of the file open at fd (statx's mount id); 0 when unknown.
unsigned long long MountIdOf(int fd);

#endif
