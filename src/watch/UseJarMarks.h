#ifndef RUNTALLY_USEJARMARKS_H
#define RUNTALLY_USEJARMARKS_H

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Where the kernel hears opens only through fsnotify's tracepoint, it
// reaches that tracepoint only for an inode some group watches for opens:
// this keeps an inotify watch for opens on each metered jar (so the
// capture's program runs for their opens and no others), and marks a jar
// again when an upgrade renames a new file over it or it appears later. The
// queued open events are read and dropped; they carry nothing the kernel
// capture did not take.
//
// A container's copy of a jar is another inode: the same paths are marked
// inside each container root it is given, through a live process of the
// container (/proc/PID/root), resolved within that root (a link in it
// leads nowhere outside); a watch stays on its inode while the process
// lives or not, and goes with the root's mount. At most kMaxRoots roots.
//
// Threads: its own thread reads the queue and re-marks (it touches the
// disk); Set and SetRoots are the watcher's thread's. m_mutex guards the
// paths, the roots and the directories' watches.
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
  static constexpr size_t kMaxRoots = 256;

  // The jars' paths; marked before it returns.
  void Set(std::vector<std::string> const& paths);
  // The container roots, each as a live process (pid, start ticks + 1) in
  // it; marked before it returns, the roots no longer given unmarked.
  void SetRoots(std::vector<std::pair<int, unsigned long long>> const& roots);

 private:
  void Loop();
  void Unmark();
  void MarkAll();
  void Mark(std::string const& path);
  int OpenRoot(size_t root) const;
  void MarkRoot(size_t root);
  void MarkIn(size_t root, int rootFd, std::string const& path);
  void Watch(int watch, long root, std::string const& dir);
  void ReadEvents();

  int m_nInotify = -1;
  int m_nStop = -1;  // eventfd
  std::thread m_thread;

  std::mutex m_mutex;  // guards what follows
  std::set<std::string> m_paths;
  std::vector<std::pair<int, unsigned long long>> m_roots;
  // watch -> the directories of jars it is, each with its root (-1: ours;
  // else an index of m_roots): a host file bind-mounted into a container
  // is one inode, so one watch
  std::map<int, std::vector<std::pair<long, std::string>>> m_dirs;
  std::set<int> m_watches;  // every watch, the jars' too
};

#endif
