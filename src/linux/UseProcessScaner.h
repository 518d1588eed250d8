#ifndef RUNTALLY_USEPROCESSSCANER_H
#define RUNTALLY_USEPROCESSSCANER_H

#include <list>
#include <string>

#include "String.h"
#include "UseSignature.h"

class CUseScanner;
class CpuThreshold;

// One entry of the process list: a process, or a jar file a Java process
// holds open (then with the process's pid, parent and user).
class CUseProcInfo {
 public:
  String m_strPath;
  String m_strUser;
  unsigned long long m_nSize = 0;
  unsigned long long m_nPid = 0;
  unsigned long long m_nPpid = 0;
  bool m_bFork = false;
};

// Lists the running processes from a /proc tree (tests point it at a fake one).
class CUseProcessScaner {
 public:
  explicit CUseProcessScaner(CUseScanner* scanner, CpuThreshold* cpuThreshold,
                             std::string procRoot = "/proc")
      : m_pScanner(scanner), m_pCpuThreshold(cpuThreshold), m_strProcRoot(std::move(procRoot)) {}

  // Appends the processes to list; with type above eSigExecutable each Java
  // process is followed by its jar entries. 0, or 1 when the root cannot be
  // opened (list unchanged).
  int GetProcesses(std::list<CUseProcInfo>& list, eSigType type);

  CUseScanner* m_pScanner;
  CpuThreshold* m_pCpuThreshold;
  std::string m_strProcRoot;
};

// The per-process readers; `root` is the /proc directory.
int GetProcess(char const* root, int pid, CUseProcInfo& info);
int CheckJavaProcess(char const* root, char const* pid);
void AddJarFiles(char const* root, char const* pid, std::list<CUseProcInfo>& list,
                 CUseProcInfo& info);

#endif
