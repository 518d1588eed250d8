#ifndef RUNTALLY_USEWATCHCAPTURE_H
#define RUNTALLY_USEWATCHCAPTURE_H

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "UseWatchMarks.h"

class CUseNotify;

// What runtally-watch learns the moment the kernel tells it.
struct CUseCaptured {
  enum eKind {
    eExec,  // a process execs a file a signature names
    eOpen,  // a Java process opens a jar file a signature names
    eExit,  // a process the capture watched has ended
  };
  eKind m_eKind = eExec;
  int m_nPid = 0;
  // Which process of that pid: a number per watched process (a pidfd), so
  // a reused pid is never taken for the one before. 0: its end is not
  // watched (no pidfd could be had).
  unsigned long long m_nProcess = 0;
  long long m_nWall = 0;  // time(), seconds since the epoch
  long long m_nNs = 0;    // CLOCK_MONOTONIC
  // eExec, eOpen, read while the exec or open waited: the file as the
  // kernel shows its path, its size, the process's status file and its
  // parent's executable (the link's target; empty when unreadable).
  std::string m_strPath;
  std::string m_strExe;  // the image the process runs afterwards (eOpen: its executable)
  unsigned long long m_nSize = 0;
  std::string m_strStatus;
  std::string m_strParentExe;
  bool m_bParentJava = false;  // with jars wanted: the parent maps libjava.so
};

// What hears the kernel at the moment it matters, on two threads of its own
// at the priority the watcher started with, and nothing else:
//   - the answering thread: fanotify permission events on the inodes
//     signatures name (an exec, or a jar's open, waits for its answer, so
//     the process is there to read), and a pidfd per process it captured,
//     readable at its end. For each event it reads what a record needs from
//     /proc, opens the pidfd, answers FAN_ALLOW and hands the capture over;
//     matching, users and the cache are the watcher's thread's. It never
//     touches the disk, a lock held for longer than a copy, or a log, and
//     never traces: a stopped or slow answering thread holds every metered
//     exec waiting;
//   - the marks thread: the marks and the directory watches that keep them
//     true (CUseWatchMarks), which touch the disk.
// Closing the fanotify group (also by the process's end, however it ends)
// lets every waiting exec go.
class CUseWatchCapture {
 public:
  // Beyond this many captures waiting for the watcher, further ones are
  // dropped and counted as lost.
  static constexpr size_t kMaxWaiting = 1 << 16;

  CUseWatchCapture();
  ~CUseWatchCapture();
  CUseWatchCapture(CUseWatchCapture const&) = delete;
  CUseWatchCapture& operator=(CUseWatchCapture const&) = delete;

  // The fanotify group: 0, or the errno of the failing step, with `error`
  // saying in one line what failed and why.
  int Open(std::string& error);
  // Starts the thread; `notify` (may be null) gets WATCHDOG=1 from it. False
  // (errno) when it cannot start.
  bool Start(CUseNotify const* notify);
  void Stop();
  // Readable when captures wait to be taken.
  int Fd() const { return m_nWake; }
  // Hands over what was captured, in order; `lost` counts what was dropped
  // since the last call (a full queue, lost directory news).
  void Take(std::vector<CUseCaptured>& out, unsigned long long& lost);

  // The files to mark, each with what it wants (CUseWatchMarks::eExec,
  // eOpen), and whether a parent's jars matter (jars are listed): applied
  // before this returns.
  void SetSignatures(std::map<std::string, unsigned> names, bool jars);
  // Watches the end of each (pid, executable) whose pid still runs that
  // executable: its process number, or 0 (gone, or another process now).
  std::vector<unsigned long long> Track(std::vector<std::pair<int, std::string>> const& processes);
  void Untrack(unsigned long long process);
  // Marks that could not be set since the last call: (name, errno).
  std::vector<std::pair<std::string, int>> TakeMarkFailures();

 private:
  struct CProcess {
    int m_nPid;
    int m_nPidFd;
  };
  struct CCommand {
    enum eKind { eTrack, eUntrack };
    explicit CCommand(eKind kind) : m_eKind(kind) {}
    eKind m_eKind;
    std::vector<std::pair<int, std::string>> const* m_pTrack = nullptr;
    std::vector<unsigned long long>* m_pTracked = nullptr;
    unsigned long long m_nProcess = 0;
  };

  // What the answering thread knows of the marks, replaced whole.
  struct CNames {
    std::unordered_map<std::string, unsigned> m_wanted;
    bool m_bJars = false;
  };

  void Loop();
  void MarksLoop();
  void Publish(bool jars);
  void Run(CCommand const& command);
  void ReadEvents();
  void OnPermission(int pid, int fd, unsigned long long mask);
  bool Capture(CUseCaptured& c, int pid, int fd, unsigned want);
  unsigned long long Watch(int pid);
  void Ended(unsigned long long process);
  void Forget(unsigned long long process);
  void Emit(CUseCaptured c);
  void Flush();
  // Queues a command and waits until the thread has run it.
  void Ask(CCommand command);

  int m_nFanotify = -1;
  int m_nEpoll = -1;
  int m_nWake = -1;     // eventfd: the watcher's wake-up
  int m_nCommand = -1;  // eventfd: commands wait
  int m_nStop = -1;     // eventfd: the thread's stop
  CUseNotify const* m_pNotify = nullptr;
  std::thread m_thread, m_marksThread;
  bool m_bStopped = false;

  std::mutex m_marksMutex;  // guards the marks
  std::unique_ptr<CUseWatchMarks> m_pMarks;
  bool m_bJars = false;
  std::shared_ptr<CNames const> m_names;  // atomic access only

  // The answering thread's own.
  std::unordered_map<int, unsigned long long> m_mapByPid;
  std::unordered_map<unsigned long long, CProcess> m_mapProcesses;
  unsigned long long m_nNextProcess = 0;
  std::vector<CUseCaptured> m_batch;
  unsigned long long m_nBatchLost = 0;

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_done;
  std::vector<CCommand> m_commands;
  unsigned long long m_nAsked = 0, m_nRun = 0;
  std::vector<CUseCaptured> m_waiting;
  unsigned long long m_nLost = 0;
  std::vector<std::pair<std::string, int>> m_markFailures;
};

#endif
