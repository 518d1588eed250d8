#ifndef RUNTALLY_USEKERNELCAPTURE_H
#define RUNTALLY_USEKERNELCAPTURE_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "UseKernelRecord.h"

class CUseNotify;
class CUseJarMarks;
struct bpf_object;
struct bpf_link;
struct ring_buffer;

// The kernel capture: an eBPF program (bpf/UseCapture.bpf.c) hears each
// exec, each end of a tracked process and, with jars metered, each Java
// process's open of a jar, in that process at that moment, and sends what a
// record needs through a ring buffer. Nothing ever waits for runtally-watch.
//
// Threads:
//   - the drain thread (Start) owns the ring's reader and the sequence
//     check: every kDrainMs (kQuietDrainMs on a quiet host) it moves the
//     records into the waiting queue and signals Fd(); it is woken early
//     only when the ring is past half full.
//     It never touches the disk, a lock held longer than a copy, or a log;
//   - with the fsnotify hook, CUseJarMarks's thread keeps the jars' marks;
//   - every other call is the watcher's thread's. The maps are the kernel's
//     and safe from any thread; m_mutex guards the queue and the counts.
class CUseKernelCapture {
 public:
  // Beyond this many events waiting for the watcher, further ones are
  // dropped and counted as lost.
  static constexpr size_t kMaxWaiting = 1 << 16;
  static constexpr int kDrainMs = 10;
  static constexpr int kQuietDrainMs = 100;  // after a second without a record
  static constexpr int kCountersEvery = 10;  // drains

  struct CLimits {
    // A power of two, at least a page. A record takes a few hundred bytes:
    // some five thousand of them fit (the reader is woken past half full);
    // the reader maps the ring twice, so it counts double in its memory.
    size_t m_nRingBytes = 1u << 20;
    unsigned m_nNames = 65536;    // final names of signature files
    unsigned m_nTracked = 65536;  // processes whose end is wanted
  };

  CUseKernelCapture();
  explicit CUseKernelCapture(CLimits limits);
  ~CUseKernelCapture();
  CUseKernelCapture(CUseKernelCapture const&) = delete;
  CUseKernelCapture& operator=(CUseKernelCapture const&) = delete;

  // Probes what the kernel allows, loads the program and attaches it: 0,
  // or the errno of the step that failed, `error` saying in one line what
  // failed and what it needs.
  int Open(std::string& error);
  // Which hooks run, in one line.
  std::string Describe() const;
  // Starts the drain thread; `notify` (may be null) gets WATCHDOG=1 from
  // it. False (errno) when it cannot start.
  bool Start(CUseNotify const* notify);
  void Stop();
  // Readable (an eventfd) while events wait to be taken.
  int Fd() const { return m_nWake; }
  // Hands over the events in the order the kernel sent them; `lost` counts
  // those lost since the last call (the ring was full, a tracked process
  // did not fit, a path was too deep, the queue was full).
  void Take(std::vector<CUseKernelEvent>& out, unsigned long long& lost);

  // The files signatures name: paths, or final names (a jar given by its
  // final name alone is heard only where opens are hooked in the kernel).
  // Applied before it returns; false when some did not fit in the map.
  bool SetSignatures(std::vector<std::string> const& execNames,
                     std::vector<std::string> const& jarNames);
  // The container roots whose copies of the jars are to be heard, each as
  // a live process (pid, start ticks + 1) in it; needed only where opens
  // are heard through fsnotify (UseJarMarks.h).
  void SetJarRoots(std::vector<std::pair<int, unsigned long long>> const& roots);
  // Adopted processes, each (pid, start ticks + 1): their end and next exec
  // are reported. False where that process is gone already (or ending).
  std::vector<bool> Track(std::vector<std::pair<int, unsigned long long>> const& processes);
  // No more events of this process; with `process`, only while the pid is
  // still that process.
  void Untrack(int pid, unsigned long long process = 0);
  // The process counts as Java (it maps libjava.so) until it execs or ends.
  void MarkJava(int pid);

 private:
  enum eOpenHook { eNoOpenHook, eFentry, eKprobe, eFsnotify };
  int Load(eOpenHook hook, bool groupDead, std::string& error);
  int Attach(std::string& error);
  bool AttachOpens(bool on);
  void Unload();
  void Loop();
  void Drain();
  static int OnRecord(void* self, void* data, size_t size);
  bool StillRuns(int pid, unsigned long long process) const;
  int MapFd(char const* name) const;
  // The kernel's counters map: RT_SEQ (the next number) or RT_LOST.
  unsigned long long KernelCounter(unsigned which) const;

  CLimits m_limits;
  bpf_object* m_pObject = nullptr;
  std::vector<bpf_link*> m_links;
  bpf_link* m_pOpenLink = nullptr;
  ring_buffer* m_pRing = nullptr;
  eOpenHook m_eOpenHook = eNoOpenHook;
  bool m_bGroupDead = false;
  std::string m_strRefused;  // which open hooks the kernel refused, and why
  std::unique_ptr<CUseJarMarks> m_pJarMarks;
  std::map<std::string, unsigned> m_names;  // the kernel's map: rt_name's bytes -> use

  int m_nWake = -1;  // eventfd: events wait
  int m_nStop = -1;  // eventfd: the drain thread's stop
  int m_nEpoll = -1;
  CUseNotify const* m_pNotify = nullptr;
  std::thread m_thread;

  // The drain thread's own.
  CUseKernelSequence m_sequence;
  std::vector<CUseKernelEvent> m_batch;
  long long m_nWallOffsetNs = 0;
  unsigned long long m_nKernelLost = 0;
  unsigned long long m_nIssued = 0;  // the kernel's next number, as last read
  int m_nSinceCounters = 0;          // drains since the counters were read
  int m_nQuietDrains = 0;            // drains in a row without a record
  unsigned long long m_nBatchLost = 0;

  std::mutex m_mutex;  // guards what follows
  std::vector<CUseKernelEvent> m_waiting;
  unsigned long long m_nLost = 0;
};

#endif
