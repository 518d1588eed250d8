#ifndef RUNTALLY_USEKERNELRECORD_H
#define RUNTALLY_USEKERNELRECORD_H

#include <cstddef>
#include <set>
#include <string>

// What runtally-watch learns from the kernel capture, taken from the kernel
// at the moment of the exec, open or exit.
struct CUseKernelEvent {
  enum eKind {
    eExec,  // a process execs: a file a signature names, or anything when tracked
    eOpen,  // a Java process opens a jar a signature names
    eExit,  // a tracked process's last thread has ended
  };
  eKind m_eKind = eExec;
  int m_nPid = 0;  // the thread group
  // The process's start in clock ticks since boot (/proc/PID/stat's field
  // 22), plus 1: with the pid, which process this is.
  unsigned long long m_nProcess = 0;
  long long m_nWall = 0;  // seconds since the epoch
  long long m_nNs = 0;    // CLOCK_MONOTONIC, the kernel's time of the event
  // The file as the process sees it (up to its root), for an exec of a
  // name the signatures hold and for an open; empty otherwise. Matchable
  // only when m_bPathWhole.
  std::string m_strPath;
  bool m_bPathWhole = false;
  unsigned long long m_nSize = 0;
  // The file's identity as the kernel holds it: its super block's device
  // (major << 20 | minor) and inode number.
  unsigned m_nFileDev = 0;
  unsigned long long m_nFileIno = 0;
  unsigned m_nUid = 0;  // real uid, as the initial user namespace sees it
  int m_nPpid = 0;
  bool m_bParentSameFile = false;  // the parent runs the same file (a fork)
  bool m_bParentJava = false;
  bool m_bJava = false;  // eOpen: it counted as Java
  // Containers: the namespaces' inode numbers, the uid as its own user
  // namespace sees it (-1: unmapped), and for a root other than init's the
  // root's device (the kernel's major << 20 | minor) and its path within
  // that file system.
  unsigned long long m_nMntNs = 0, m_nUserNs = 0;
  long long m_nNsUid = -1;
  bool m_bOwnRoot = false;
  unsigned m_nRootDev = 0;
  std::string m_strRootPath;
};

// One ring record (UseCaptureEvent.h) as an event, its wall time from
// `wallOffsetNs` (CLOCK_REALTIME - CLOCK_MONOTONIC); false for a record
// too short for its kind, or of no kind known.
bool DecodeKernelRecord(void const* data, size_t size, long long wallOffsetNs, CUseKernelEvent& out,
                        unsigned long long& seq);

// The records' sequence numbers, as they come: CPUs commit records out of
// order for a moment, so a gap counts as lost only when it is still open
// at the next settling.
class CUseKernelSequence {
 public:
  void Saw(unsigned long long seq);
  // Once per drain, `issued` being the kernel's next number as last read
  // (every number below it was given out): the numbers given up
  // for lost since the last call. A record the full ring refused leaves a
  // gap that no later record may follow; `issued` shows that one too.
  unsigned long long Settle(unsigned long long issued = 0);

 private:
  void Advance();
  unsigned long long m_nNext = 0;
  std::set<unsigned long long> m_ahead;
  bool m_bGapOpen = false;
  unsigned long long m_nGapAt = 0;
  unsigned long long m_nGapEnd = 0;  // where the open gap ends: the next seen, or issued
};

#endif
