#ifndef RUNTALLY_USEPROCESSSCANER_H
#define RUNTALLY_USEPROCESSSCANER_H

// processes: the process listing a snapshot matches, read from a /proc tree:
// each process's executable, size, user and parent, and the jar files a Java
// process holds open. It may use signatures (the kinds), common and the
// platform layer; the matching itself is the scanner's.

#include <sys/stat.h>

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "String.h"
#include "UseNamespaceUsers.h"
#include "UseSignature.h"

class CUseLogger;
class CUseScanner;
class CpuThreshold;

// One entry of the process list: a process, or a jar file a Java process
// holds open (then with the process's pid, parent and user).
class CUseProcInfo {
 public:
  String m_strPath;                // resolved executable, or the jar's path, as the process sees it
  String m_strUser;                // login name of the real uid; empty without "Uid:"
  unsigned long long m_nSize = 0;  // st_size of the file that runs (or is open); of the
                                   // file at its path when no signature names it
  unsigned long long m_nPid = 0;
  unsigned long long m_nPpid = 0;  // 0 when status has no usable "PPid:"
  bool m_bFork = false;            // set by the snapshot only
  bool m_bJava = false;            // maps the Java runtime (looked at only for jar listings)
};

// Login names by real uid for one enumeration. A uid without an entry is
// remembered too, so the user database is asked once per uid and run.
class CUseUserNames {
 public:
  // The login name, or null when the uid has no entry.
  String const* Find(unsigned int uid);

 private:
  std::map<unsigned int, std::pair<bool, String>> m_mapNames;
};

// The paths the signatures of a listing name (executables and jars), so
// that only a file one of them may meter is sized through its link and
// only its process is looked at more closely.
class CUseMeteredPaths {
 public:
  enum eMatch {
    eNone,   // no signature names it: the host's rules, unchanged
    eWhole,  // a signature names the whole path
    eTail,   // only its tail from one of its '/' (the path under a root below ours)
  };
  explicit CUseMeteredPaths(std::list<CUseSignature> const& signatures);
  // One hash of the last name for nearly every path.
  eMatch Match(std::string_view path) const;

 private:
  std::vector<std::string> m_names;
  std::unordered_set<std::string_view> m_setNames;  // into m_names
  std::unordered_set<std::string_view> m_setLast;   // their last names
};

class CUseProcessScaner;

// The snapshot's rule for the user of one entry of a process (its
// executable or a jar), which runtally-watch applies to what the kernel
// told it, so that both name a run alike. `p` gives:
//   Looked()           whether it was looked at: a process whose file is
//                      the host's own at its name is not, unless need be
//   Look()             looks at it now
//   Foreign()          (looked at) under another root or in another user
//                      namespace
//   HostName(hostUid)  the host's name, null when it has none
//   OwnName(hostUid)   the name its own system gives, null when it cannot
//                      be read
// One that is not another system's gets the host's name or none (left out).
// One not looked at gets the host's name; only where the host has none and
// a file of it may be metered (`wanted`) is it looked at.
template <typename Process>
String const* EntryUser(Process& p, bool wanted, unsigned hostUid) {
  if (!p.Looked()) {
    String const* name = p.HostName(hostUid);
    if (name != nullptr || !wanted) return name;
    p.Look();
  }
  if (!p.Foreign()) return p.HostName(hostUid);
  return p.OwnName(hostUid);
}

// Where one process stands against the listing: under our root and in our
// user namespace or not. Looked at once, and only for a process whose file
// a signature may name and which is not the host's own file at that name,
// or that the host's rules would leave out while its jars may be metered: a
// host process costs no system call more, a metered one the stat of its
// link instead of its name's.
//
// A process under another root (a container, nspawn, a chroot) or in
// another user namespace is named by its own system. The mount namespace
// alone says nothing of that: systemd gives many services one of their
// own (and runtally's unit too), over the host's root and user database.
//
// The kernel writes a link's text (exe, fd/N, root) as our root reaches
// the file; where it cannot (another mount namespace), from the root of the
// process's namespace. Seen here:
//   rootful and rootless podman, nspawn:  exe "/opt/vendor/bin/tool", root "/"
//   chroot R, unshare -m + chroot R:      exe "R/opt/vendor/bin/tool", root "R"
// and " (deleted)" behind the text of a file deleted or replaced since. The
// link itself (stat) reaches the file that runs in every case. So the path
// as the process sees it is the text less a root other than "/" that it
// starts with.
class CUseProcessView {
 public:
  // With `jars`, a process the host cannot name or size is looked at before
  // it is left out (its jars may be metered).
  CUseProcessView(CUseProcessScaner& scaner, int pid, bool jars)
      : m_pScaner(&scaner), m_nPid(pid), m_bJars(jars) {}

  // How a signature may name the path; eTail for every path without
  // CUseMeteredPaths (every process is looked at).
  CUseMeteredPaths::eMatch Match(std::string_view path) const;
  // Sizes a file of the process (`text` its link's text as read, `name`
  // that text as matched, `link` the /proc link): one no signature may name
  // by its name, as the host's rules do; one that may be metered through
  // the link, and then the process is looked at unless it is the host's own
  // file at that name. With `elsewhere` (the executable), a file our root
  // does not reach by its name is sized through the link too when the
  // process is not ours and its jars may be metered. False, traced, when it
  // cannot be sized.
  bool Size(CUseLogger& log, char const* link, char const* text, std::string_view name,
            bool elsewhere, struct stat& st);
  // Reads the process's root (and user namespace), once.
  void Look();
  bool Looked() const { return m_bLooked; }
  // Under another root or in another user namespace: its users are its own.
  bool Foreign() const { return m_bForeign; }
  // Under our root and in our user namespace: the host's rules hold.
  bool Ours() const { return !m_bForeign; }
  // The path as the process sees it (looked at: text less its root).
  std::string_view Seen(std::string_view text) const;
  // The user of a foreign process by its host uid (see CUseNamespaceUsers::
  // UserOf), kept for its later entries; false when it cannot be read.
  bool ForeignUser(unsigned hostUid, String const*& user);
  // The user for a "Uid:" line's uid: the host's name, or for a foreign
  // process its own (see ForeignUser); null when it is left out.
  String const* UserFor(unsigned hostUid, CUseUserNames& names);
  // For EntryUser.
  String const* HostName(unsigned hostUid) { return m_pNames->Find(hostUid); }
  String const* OwnName(unsigned hostUid) {
    String const* user = nullptr;
    return ForeignUser(hostUid, user) ? user : nullptr;
  }
  // The host uid of its last "Uid:" line, for its jar entries.
  bool m_bHasUid = false;
  unsigned m_nHostUid = 0;

 private:
  CUseProcessScaner* m_pScaner;
  int m_nPid;
  bool m_bJars;
  bool m_bMetered = false;  // a file of it may be metered
  bool m_bLooked = false;
  bool m_bForeign = false;
  std::string m_strRoot;              // its root's text; empty when it is "/", ours or unreadable
  CUseUserNames* m_pNames = nullptr;  // UserFor's
  bool m_bUserRead = false;
  unsigned m_nUserUid = 0;
  String m_strUser;
};

// Lists the running processes from a /proc tree (tests point it at a fake one).
class CUseProcessScaner {
 public:
  CUseProcessScaner(CUseScanner* scanner, CpuThreshold* cpuThreshold,
                    std::string procRoot = "/proc")
      : m_pScanner(scanner), m_pCpuThreshold(cpuThreshold), m_strProcRoot(std::move(procRoot)) {}

  // Appends the processes to list in directory order; with type above
  // eSigExecutable each Java process is followed by its jar entries. 0, or 1
  // when the root cannot be opened (list unchanged). iteration() is called on
  // m_pCpuThreshold (when set) for every directory entry.
  int GetProcesses(std::list<CUseProcInfo>& list, eSigType type);
  // One process of the listing, by its directory name: appends its entry,
  // and with type above eSigExecutable its jar entries when it is a Java
  // process. False when it is left out (nothing appended). Traces through
  // the caller's scope.
  bool ListProcess(char const* name, std::list<CUseProcInfo>& list, eSigType type, CUseLogger& log);

  // The user names looked up so far (a caller reading processes itself).
  CUseUserNames& UserNames() { return m_userNames; }
  CUseNamespaceUsers& NamespaceUsers() { return m_nsUsers; }
  // Only files these paths may name are sized through their links and
  // only their processes looked at (see CUseProcessView); without, every
  // one is. Not owned.
  void SetMetered(CUseMeteredPaths const* metered) { m_pMetered = metered; }
  CUseMeteredPaths const* Metered() const { return m_pMetered; }
  // Whether `st` is our own root directory (read once from the tree's
  // "self"; when unreadable, every root is taken for ours).
  bool IsOwnRoot(struct stat const& st);
  // The text of our user namespace link, read once; empty when unreadable.
  std::string const& OwnUserNamespace();
  // Whether `st` is the file our root reaches at `path` (each path
  // stat'ed once per listing).
  bool IsHostFile(std::string_view path, struct stat const& st);

  CUseScanner* m_pScanner;  // not used by the enumeration
  CpuThreshold* m_pCpuThreshold;
  std::string m_strProcRoot;

 private:
  CUseUserNames m_userNames;
  CUseNamespaceUsers m_nsUsers;
  CUseMeteredPaths const* m_pMetered = nullptr;
  void ReadOwn();
  bool m_bOwnRead = false;
  bool m_bOwnRoot = false;
  unsigned long long m_nRootDev = 0, m_nRootIno = 0;
  std::string m_strOwnUserNs;
  struct CHostFile {
    bool m_bFound = false;  // stat succeeded
    unsigned long long m_nDev = 0, m_nIno = 0;
  };
  std::map<std::string, CHostFile, std::less<>> m_mapHostFiles;
};

// The per-process readers; `root` is the /proc directory, `pid` the process's
// directory name there. GetProcess fills info and returns 0, or 1 when the
// process is to be left out; `names` caches user lookups across calls. With
// a view, a file that may be metered is sized as the file the process runs
// (its link stat'ed), and a process whose root or namespaces are not ours
// is listed by the path it sees and the user its own system names;
// without, the host's rules hold.
int GetProcess(char const* root, int pid, CUseProcInfo& info, CUseUserNames* names = nullptr,
               CUseProcessView* view = nullptr);
// The same for a process whose executable, its size and its status file
// were read already (the watcher reads them while the process's exec
// waits for it).
int GetProcessFrom(int pid, char const* target, unsigned long long size, std::string const& status,
                   CUseProcInfo& info, CUseUserNames* names);
// 1 when the process maps a file whose path ends in "libjava.so".
int CheckJavaProcess(char const* root, char const* pid);
// Which process `pid` is: its start in clock ticks since boot (stat's
// starttime) plus 1, never 0; 0 when it cannot be read (gone). With the pid
// it names one process over the host's life.
unsigned long long ProcessStart(char const* root, int pid);
// The same test on an open maps file, untraced (for a thread that must
// never wait on a log).
bool MapsJavaLibrary(int maps);
// Appends a copy of info per open descriptor naming a ".jar", with the jar's
// path and size (the open file's); info keeps the values of the last one. A
// jar that cannot be sized is passed over. With a view, as GetProcess.
void AddJarFiles(char const* root, char const* pid, std::list<CUseProcInfo>& list,
                 CUseProcInfo& info, CUseProcessView* view = nullptr);

#endif
