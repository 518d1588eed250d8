#ifndef RUNTALLY_USEJARMARKS_H
#define RUNTALLY_USEJARMARKS_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Where the kernel hears opens only through fsnotify's tracepoint, it
// reaches that tracepoint only for an inode some group watches for opens:
// this keeps an inotify watch for opens on each metered jar (so the
// capture's program runs for their opens and no others), and marks a jar
// again when an upgrade renames a new file over it or it appears later. The
// queued open events are read and dropped; they carry nothing the kernel
// capture did not take.
//
// Threads: its own thread reads the queue and re-marks (it touches the
// disk); Set is the watcher's thread's. m_mutex guards the paths and the
// directories' watches.
class CUseJarMarks {
 public:
  // Every jar is marked again this often, in case news was missed.
  static constexpr int kResolveMs = 5000;

  CUseJarMarks();
  ~CUseJarMarks();
  CUseJarMarks(CUseJarMarks const&) = delete;
  CUseJarMarks& operator=(CUseJarMarks const&) = delete;

  // 0, or the errno of inotify_init1.
  int Open();
  bool Start();
  void Stop();
  // The jars' paths; marked before it returns.
  void Set(std::vector<std::string> const& paths);

 private:
  void Loop();
  void MarkAll();
  void Mark(std::string const& path);
  void ReadEvents();

  int m_nInotify = -1;
  int m_nStop = -1;  // eventfd
  std::thread m_thread;

  std::mutex m_mutex;  // guards what follows
  std::set<std::string> m_paths;
  std::map<int, std::string> m_dirs;  // watch -> directory of jars
  std::set<int> m_watches;            // every watch, the jars' too
};

#endif
