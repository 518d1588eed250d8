#ifndef RUNTALLY_USEPROCESSSCANER_H
#define RUNTALLY_USEPROCESSSCANER_H

// processes: the process listing a snapshot matches, read from a /proc tree:
// each process's executable, size, user and parent, and the jar files a Java
// process holds open. It may use signatures (the kinds), common and the
// platform layer; the matching itself is the scanner's.

#include <list>
#include <map>
#include <string>
#include <utility>

#include "String.h"
#include "UseSignature.h"

class CUseLogger;
class CUseScanner;
class CpuThreshold;

// One entry of the process list: a process, or a jar file a Java process
// holds open (then with the process's pid, parent and user).
class CUseProcInfo {
 public:
  String m_strPath;                // resolved executable, or the jar's path
  String m_strUser;                // login name of the real uid; empty without "Uid:"
  unsigned long long m_nSize = 0;  // st_size of m_strPath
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

  CUseScanner* m_pScanner;  // not used by the enumeration
  CpuThreshold* m_pCpuThreshold;
  std::string m_strProcRoot;

 private:
  CUseUserNames m_userNames;
};

// The per-process readers; `root` is the /proc directory, `pid` the process's
// directory name there. GetProcess fills info and returns 0, or 1 when the
// process is to be left out; `names` caches user lookups across calls.
int GetProcess(char const* root, int pid, CUseProcInfo& info, CUseUserNames* names = nullptr);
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
// path and size; info keeps the values of the last one.
void AddJarFiles(char const* root, char const* pid, std::list<CUseProcInfo>& list,
                 CUseProcInfo& info);

#endif
