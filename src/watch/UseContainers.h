#ifndef RUNTALLY_USECONTAINERS_H
#define RUNTALLY_USECONTAINERS_H

#include <sys/types.h>

#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "String.h"
#include "UseKernelRecord.h"
#include "UseMountInfo.h"
#include "UseNamespaceUsers.h"
#include "UseProcessScaner.h"

// The users of captured runs in containers, and the containers' roots.
//
// A run is named as a snapshot of its process names it (EntryUser): a
// process under our root and in our user namespace by the host; another
// system's by the name its own etc/passwd gives the uid its user namespace
// sees (the kernel's m_nNsUid; unmapped: the host uid in decimal), unless
// it runs the host's own file at that name and the host names the uid.
// The kernel told which at the exec; the process may be gone since (a 1 ms
// program), so its root is reached, for its passwd file, in this order:
//   1. the process itself, while it lives (its start checked after the open);
//   2. a live member of the same container: a process learned from an
//      earlier capture, the parent of one, or the watcher's own snapshots,
//      checked before use (its start, its mount namespace, its root): a
//      live member holds its namespace's number, which the kernel gives to
//      new namespaces again within seconds once it is free;
//   3. the root's place on the host, from the kernel's device and path of
//      the root within its file system, through /proc/self/mountinfo
//      (rootful podman's overlay, nspawn and chroot directories), checked to
//      be a directory of that device reached without a symbolic link;
//   4. none: the uid in decimal.
// The passwd file is read inside the root (CUseNamespaceUsers), and nothing
// of the container is run. A host process costs nothing here.
//
// The watcher's thread only.
class CUseContainers {
 public:
  static constexpr size_t kMaxContainers = 256;
  static constexpr size_t kMembers = 4;  // live processes kept per container

  CUseContainers();

  // The user of the process of `c`, an exec or an open matched by its path;
  // null when it is left out. `host` names the host's uids.
  String const* User(CUseKernelEvent const& c, CUseUserNames& host);
  // A process a snapshot of the watcher's listed: remembered as a member
  // when it is under another root or in another user namespace. True when
  // that made a container known.
  bool Learn(int pid);
  // Forgets members that have ended, and containers left without any; true
  // when a container was forgotten.
  bool Prune();
  // A live member of each container, as (pid, start ticks + 1).
  std::vector<std::pair<int, unsigned long long>> Roots() const;
  // True once since a container became known or was forgotten.
  bool TakeChanged();
  // Host files and names are looked at again.
  void Renew() {
    m_hostFiles.clear();
    m_names.clear();
  }

  size_t Known() const { return m_containers.size(); }

  // Where the root with the kernel's device and path within its file system
  // lies in `mounts`' tree: each mount of that device whose root holds the
  // path gives one place, in the file's order.
  static std::vector<std::string> Places(std::vector<CUseMount> const& mounts, unsigned dev,
                                         std::string const& rootPath);

 private:
  // A container as the kernel names a process's place: its mount and user
  // namespaces, its root's device and the root's path within that file system.
  struct CKey {
    unsigned long long m_nMntNs = 0, m_nUserNs = 0;
    unsigned m_nRootDev = 0;
    std::string m_strRootPath;
    bool operator<(CKey const& o) const {
      return std::tie(m_nMntNs, m_nUserNs, m_nRootDev, m_strRootPath) <
             std::tie(o.m_nMntNs, o.m_nUserNs, o.m_nRootDev, o.m_strRootPath);
    }
  };
  struct CMember {
    int m_nPid = 0;
    unsigned long long m_nProcess = 0;  // start ticks + 1
    dev_t m_nRootStDev = 0;             // its root directory, as fstat saw it
    ino_t m_nRootStIno = 0;
  };
  struct CContainer {
    std::vector<CMember> m_members;
    unsigned long long m_nUsed = 0;
  };
  class CEventProcess;

  static CKey KeyOf(CUseKernelEvent const& c);
  bool Foreign(CUseKernelEvent const& c) const;
  bool HostFile(std::string const& path, unsigned dev, unsigned long long ino);
  bool ExeElsewhere(int pid);
  String OwnName(CUseKernelEvent const& c, unsigned hostUid);
  int Reach(CUseKernelEvent const& c, CMember& via);
  int ReachSelf(CUseKernelEvent const& c, CKey const& key, CMember& via);
  int ReachMember(CKey const& key, CMember& via);
  int ReachPlace(CKey const& key);
  int OpenRoot(CMember const& m, unsigned long long mntNs) const;
  bool Describe(int pid, CKey& key, CMember& member) const;
  void Remember(CKey const& key, CMember const& member);
  unsigned MountDev(unsigned long long id);

  unsigned long long m_nOwnUserNs = 0;
  unsigned long long m_nOwnMntNs = 0;
  dev_t m_nOwnRootDev = 0;
  ino_t m_nOwnRootIno = 0;
  CUseNamespaceUsers m_nsUsers;
  std::map<CKey, CContainer> m_containers;
  unsigned long long m_nUses = 0;
  bool m_bChanged = false;
  std::vector<CUseMount> m_mounts;  // /proc/self/mountinfo, read again on a miss
  bool m_bMountsRead = false;
  struct CHostFile {
    bool m_bFound = false;
    unsigned m_nDev = 0;
    unsigned long long m_nIno = 0;
  };
  std::map<std::string, CHostFile> m_hostFiles;  // until Renew
  // Names read through a live member, kept until Renew while it lives.
  struct CNamed {
    String m_strName;
    CMember m_via;
  };
  std::map<std::pair<CKey, unsigned>, CNamed> m_names;
  String m_strName;  // User's answer
};

#endif
