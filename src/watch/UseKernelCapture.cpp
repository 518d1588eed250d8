#include "UseKernelCapture.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include "FileOps.h"
#include "UseJarMarks.h"
#include "UseNotify.h"
#include "bpf/UseCaptureEvent.h"

namespace {

long long ClockNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

void Signal(int fd) {
  uint64_t one = 1;
  retryInterrupted([&] { return write(fd, &one, sizeof one); });
}

void DrainFd(int fd) {
  uint64_t count;
  retryInterrupted([&] { return read(fd, &count, sizeof count); });
}

// From /proc/PID/stat (or .../task/TID/stat): the state, the flags and the
// start time (fields 3, 9 and 22). False when it cannot be read.
struct CStat {
  char m_cState = 0;
  unsigned long m_nFlags = 0;
  unsigned long long m_nStart = 0;
};
bool ReadStat(std::string const& path, CStat& stat) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t n = retryInterrupted([&] { return read(fd, text, sizeof text - 1); });
  closeFd(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  char const* end = std::strrchr(text, ')');  // the name may hold anything
  return end != nullptr &&
         std::sscanf(end + 1,
                     " %c %*d %*d %*d %*d %*d %lu %*u %*u %*u %*u %*u %*u %*d %*d %*d "
                     "%*d %*d %*d %llu",
                     &stat.m_cState, &stat.m_nFlags, &stat.m_nStart) == 3;
}

constexpr unsigned long kExiting = 0x4;  // PF_EXITING

bool Ending(CStat const& stat) {
  return stat.m_cState == 'Z' || stat.m_cState == 'X' || (stat.m_nFlags & kExiting) != 0;
}

rt_name NameKey(std::string const& name) {
  rt_name key{};
  key.len = static_cast<rt_u32>(name.size());
  // As bpf_probe_read_kernel_str cuts it: the NUL takes the last byte.
  std::memcpy(key.name, name.data(), std::min(name.size(), sizeof key.name - 1));
  return key;
}

std::string FinalName(std::string const& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CUseKernelCapture::CUseKernelCapture() : CUseKernelCapture(CLimits()) {}

CUseKernelCapture::CUseKernelCapture(CLimits limits) : m_limits(limits) {
  m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  m_nStop = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

CUseKernelCapture::~CUseKernelCapture() {
  Stop();
  Unload();
  for (int fd : {m_nWake, m_nStop}) {
    if (fd >= 0) closeFd(fd);
  }
}

bool CUseKernelCapture::Start(CUseNotify const* notify) {
  m_pNotify = notify;
  if (m_pRing == nullptr) {
    errno = EBADF;
    return false;
  }
  try {
    m_thread = std::thread(&CUseKernelCapture::Loop, this);
  } catch (std::system_error const& e) {
    errno = e.code().value();
    return false;
  }
  if (m_pJarMarks && !m_pJarMarks->Start()) return false;
  return true;
}

void CUseKernelCapture::Stop() {
  if (m_pJarMarks) m_pJarMarks->Stop();
  if (!m_thread.joinable()) return;
  Signal(m_nStop);
  m_thread.join();
  DrainFd(m_nStop);
}

void CUseKernelCapture::Loop() {
  long long beatNs = m_pNotify != nullptr ? m_pNotify->WatchdogNs() / 2 : 0;
  long long nextBeat = 0;
  for (;;) {
    epoll_event events[2];
    // A second without a record: the host is quiet, and the ring is looked
    // at less often (it wakes the thread itself past half full).
    int ready = epoll_wait(m_nEpoll, events, 2, m_nQuietDrains >= 100 ? kQuietDrainMs : kDrainMs);
    bool stop = false;
    for (int i = 0; i < ready; ++i) stop = stop || events[i].data.fd == m_nStop;
    Drain();
    if (stop) return;
    if (beatNs > 0 && ClockNs(CLOCK_MONOTONIC) >= nextBeat) {
      m_pNotify->Send("WATCHDOG=1");
      nextBeat = ClockNs(CLOCK_MONOTONIC) + beatNs;
    }
  }
}

// Everything the ring holds now into the queue, and what was lost.
void CUseKernelCapture::Drain() {
  m_nWallOffsetNs = ClockNs(CLOCK_REALTIME) - ClockNs(CLOCK_MONOTONIC);
  int got = ring_buffer__consume(m_pRing);
  m_nQuietDrains = got > 0 ? 0 : m_nQuietDrains + 1;
  // The kernel's counters cost a system call each: read when records came,
  // and now and then (a loss with nothing after it shows there only). A
  // number given out after the read waits for the next one: a gap counts
  // only when it stays open from one settling to the next.
  if (got > 0 || ++m_nSinceCounters >= kCountersEvery) {
    m_nSinceCounters = 0;
    m_nIssued = KernelCounter(RT_SEQ);
    unsigned long long kernel = KernelCounter(RT_LOST);
    m_nBatchLost += kernel - m_nKernelLost;
    m_nKernelLost = kernel;
  }
  unsigned long long lost = m_nBatchLost + m_sequence.Settle(m_nIssued);
  m_nBatchLost = 0;
  if (m_batch.empty() && lost == 0) return;
  bool wake;
  {
    std::lock_guard<std::mutex> hold(m_mutex);
    wake = m_waiting.empty() && m_nLost == 0;
    for (auto& event : m_batch) {
      if (m_waiting.size() < kMaxWaiting)
        m_waiting.push_back(std::move(event));
      else
        ++lost;
    }
    m_nLost += lost;
  }
  m_batch.clear();
  if (wake) Signal(m_nWake);
}

int CUseKernelCapture::OnRecord(void* self, void* data, size_t size) {
  auto* capture = static_cast<CUseKernelCapture*>(self);
  CUseKernelEvent event;
  unsigned long long seq = 0;
  if (!DecodeKernelRecord(data, size, capture->m_nWallOffsetNs, event, seq)) {
    ++capture->m_nBatchLost;
    return 0;
  }
  capture->m_sequence.Saw(seq);
  capture->m_batch.push_back(std::move(event));
  return 0;
}

void CUseKernelCapture::Take(std::vector<CUseKernelEvent>& out, unsigned long long& lost) {
  DrainFd(m_nWake);
  std::lock_guard<std::mutex> hold(m_mutex);
  for (auto& event : m_waiting) out.push_back(std::move(event));
  m_waiting.clear();
  lost = m_nLost;
  m_nLost = 0;
}

bool CUseKernelCapture::SetSignatures(std::vector<std::string> const& execNames,
                                      std::vector<std::string> const& jarNames) {
  // Keyed as the kernel's map is: two long names may share a key.
  std::map<std::string, unsigned> wanted;
  auto add = [&wanted](std::string const& path, unsigned use) {
    std::string name = FinalName(path);
    if (name.empty()) return;
    rt_name key = NameKey(name);
    wanted[std::string(reinterpret_cast<char const*>(&key), sizeof key)] |= use;
  };
  for (auto const& name : execNames) add(name, RT_NAME_EXEC);
  for (auto const& name : jarNames) add(name, RT_NAME_JAR);
  int fd = MapFd("names");
  for (auto const& had : m_names) {
    if (wanted.count(had.first) == 0) bpf_map_delete_elem(fd, had.first.data());
  }
  bool all = fd >= 0;
  std::map<std::string, unsigned> now;
  for (auto const& name : wanted) {
    auto had = m_names.find(name.first);
    __u32 use = name.second;
    if ((had == m_names.end() || had->second != use) &&
        bpf_map_update_elem(fd, name.first.data(), &use, BPF_ANY) != 0) {
      all = false;
      continue;
    }
    now.insert(name);
  }
  m_names.swap(now);
  if (m_pJarMarks) m_pJarMarks->Set(jarNames);
  return AttachOpens(!jarNames.empty()) && all;
}

void CUseKernelCapture::SetJarRoots(std::vector<std::pair<int, unsigned long long>> const& roots) {
  if (m_pJarMarks) m_pJarMarks->SetRoots(roots);
}

// Whether the pid is still `process` and not ending: then its last
// thread's exit comes after the caller's change to the map.
bool CUseKernelCapture::StillRuns(int pid, unsigned long long process) const {
  std::string dir = "/proc/" + std::to_string(pid);
  CStat stat;
  if (!ReadStat(dir + "/stat", stat) || stat.m_nStart + 1 != process) return false;
  if (!Ending(stat)) return true;
  // The leader has ended or is ending: another thread may still run.
  DIR* tasks = opendir((dir + "/task").c_str());
  if (tasks == nullptr) return false;
  bool runs = false;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    CStat thread;
    if (ReadStat(dir + "/task/" + entry->d_name + "/stat", thread) && !Ending(thread)) {
      runs = true;
      break;
    }
  }
  closedir(tasks);
  return runs;
}

std::vector<bool> CUseKernelCapture::Track(
    std::vector<std::pair<int, unsigned long long>> const& processes) {
  std::vector<bool> tracked;
  int fd = MapFd("tracked");
  for (auto const& process : processes) {
    __u32 key = static_cast<__u32>(process.first);
    __u64 value = process.second;
    if (bpf_map_update_elem(fd, &key, &value, BPF_ANY) != 0) {
      // Its end would go unheard: resynchronise.
      std::lock_guard<std::mutex> hold(m_mutex);
      bool wake = m_waiting.empty() && m_nLost == 0;
      ++m_nLost;
      if (wake) Signal(m_nWake);
      tracked.push_back(false);
      continue;
    }
    bool runs = StillRuns(process.first, process.second);
    if (!runs) Untrack(process.first, process.second);
    tracked.push_back(runs);
  }
  return tracked;
}

void CUseKernelCapture::Untrack(int pid, unsigned long long process) {
  int fd = MapFd("tracked");
  __u32 key = static_cast<__u32>(pid);
  __u64 value = 0;
  if (process != 0 && (bpf_map_lookup_elem(fd, &key, &value) != 0 || value != process)) return;
  bpf_map_delete_elem(fd, &key);
}

void CUseKernelCapture::MarkJava(int pid) {
  CStat stat;
  if (!ReadStat("/proc/" + std::to_string(pid) + "/stat", stat)) return;
  __u32 key = static_cast<__u32>(pid);
  __u64 value = stat.m_nStart + 1;
  bpf_map_update_elem(MapFd("java"), &key, &value, BPF_ANY);
}
