#ifndef RUNTALLY_USENAMESPACEUSERS_H
#define RUNTALLY_USENAMESPACEUSERS_H

// The user a process in a container is: the name its own system gives the
// uid it sees. The host uid goes through the process's uid_map, and the
// container's /etc/passwd is read through its root, never leaving it and
// never running anything of the container. For the snapshot and, later,
// runtally-watch (which holds a directory descriptor of the root).

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "String.h"

class CUseLogger;

class CUseNamespaceUsers {
 public:
  // A passwd file past this size is not read (a container's is a few KiB).
  static constexpr size_t kMaxPasswd = 4 * 1024 * 1024;
  // Roots remembered at once; past this the cache starts again.
  static constexpr size_t kMaxRoots = 256;

  // uid_map text (lines "inside outside count", as the kernel shows them
  // to a reader outside the namespace): the id inside for hostUid, an id of
  // the reader's namespace. False when no line holds it (the process sees
  // it as the overflow uid).
  static bool MapUid(std::string_view map, unsigned hostUid, unsigned& uid);
  // The login name passwd(5) text gives uid, as the C library reads the
  // file: the first line "name:password:uid:gid[:...]" with that uid; blank
  // and '#' lines, NIS "+"/"-" lines and lines without a decimal uid and gid
  // are passed over. False when no line names uid.
  static bool FindUser(std::string_view passwd, unsigned uid, std::string& name);

  // A uid no passwd file names, as it is recorded: in decimal. A uid the
  // process's map does not hold is recorded as its host uid.
  static String Unnamed(unsigned uid);

  // The name of uid (as the root's own system sees it) in the root open at
  // rootFd (a directory): its etc/passwd's entry, else uid in decimal. The
  // file is resolved inside the root (no "..", symbolic or /proc link leads
  // out) and read only when it is a regular file of at most kMaxPasswd
  // bytes; a root's names are kept while the root and its passwd file stay
  // the same (device, inode, mtime, size).
  String Name(int rootFd, unsigned uid);
  // The same in the root of process `pid` of the /proc tree `procRoot`.
  // False when that root cannot be opened (the process ended).
  bool NameInRootOf(char const* procRoot, int pid, unsigned uid, String& name);
  // The user of a process in other namespaces than ours: hostUid (its
  // real uid as our /proc shows it) through its uid_map, named in its root;
  // a uid the map does not hold is named by hostUid in decimal. False when
  // the process's files cannot be read (it ended).
  bool UserOf(char const* procRoot, int pid, unsigned hostUid, String& user);

 private:
  struct CFileKey {
    unsigned long long m_nDev = 0, m_nIno = 0, m_nSize = 0;
    long long m_nMtimeSec = 0, m_nMtimeNsec = 0;
    bool operator==(CFileKey const& o) const {
      return m_nDev == o.m_nDev && m_nIno == o.m_nIno && m_nSize == o.m_nSize &&
             m_nMtimeSec == o.m_nMtimeSec && m_nMtimeNsec == o.m_nMtimeNsec;
    }
  };
  struct CRootNames {
    CFileKey m_passwd;
    std::unordered_map<unsigned, std::string> m_mapNames;  // first entry per uid
  };

  // The names of the passwd file under rootFd, read again when it changed;
  // null when it cannot be read.
  CRootNames const* Names(int rootFd, CUseLogger& log);

  // By the root directory's device and inode.
  std::map<std::pair<unsigned long long, unsigned long long>, CRootNames> m_mapRoots;
};

#endif
