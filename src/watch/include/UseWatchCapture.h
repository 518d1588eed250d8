#ifndef RUNTALLY_USEWATCHCAPTURE_H
#define RUNTALLY_USEWATCHCAPTURE_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "UseProcEvents.h"

// What runtally-watch learns of one event the moment it is read.
struct CUseCaptured {
  CUseProcEvent m_event;
  long long m_nWall = 0;  // the event's time in seconds since the epoch
  // Exec: whether the exe link could still be read; when its target names
  // a signature, the target and the status file as read then.
  bool m_bExeRead = false;
  bool m_bNamed = false;
  std::string m_strExe;
  std::string m_strStatus;
};

// Reads the process events on a thread of its own, so that what a short
// process leaves in /proc is read while it runs, also while the watcher is
// busy with a flush or a snapshot (seconds, when paced). For each exec it
// reads the exe link, and when the target is one of the names signatures
// give, the status file too; all else (matching, users, the parent, the
// cache) is left to the watcher's thread. It never traces.
class CUseWatchCapture {
 public:
  // Beyond this many events waiting for the watcher, further ones are
  // dropped and counted as lost, like an overrun of the kernel's queue.
  static constexpr size_t kMaxWaiting = 1 << 16;

  CUseWatchCapture(CUseProcEvents& events, std::string procRoot);
  ~CUseWatchCapture();
  CUseWatchCapture(CUseWatchCapture const&) = delete;
  CUseWatchCapture& operator=(CUseWatchCapture const&) = delete;

  // Starts reading `events`, which must be open; from now on only this
  // object touches it. False (errno) when the thread cannot start.
  bool Start();
  // Stops the thread; what it captured stays to be taken.
  void Stop();
  // Readable when events wait to be taken.
  int Fd() const { return m_nWake; }
  // Hands over what was captured, in arrival order. `lost` when events were
  // lost since the last call; `error` says why reading failed, if it did.
  void Take(std::vector<CUseCaptured>& out, bool& lost, std::string& error);
  // The exe link targets (as bytes) worth reading the status file for.
  void SetNames(std::shared_ptr<std::unordered_set<std::string> const> names);

 private:
  void Loop();
  void Capture(CUseProcEvent const& event, std::vector<CUseCaptured>& out);

  CUseProcEvents& m_events;
  std::string m_strProcRoot;
  int m_nWake = -1;  // eventfd: the watcher's wake-up
  int m_nStop = -1;  // eventfd: the thread's stop
  std::thread m_thread;
  std::shared_ptr<std::unordered_set<std::string> const> m_names;  // atomic access only

  std::mutex m_mutex;  // guards what follows
  std::vector<CUseCaptured> m_waiting;
  bool m_bLost = false;
  std::string m_strError;
};

#endif
