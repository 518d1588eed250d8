/*
 * Turns wanted path names into fanotify permission marks and moves those marks when directory
 * events say a name may lead elsewhere. Two tables carry the state: one entry per name with its
 * want, inode and mask, and one per marked inode with the descriptor that reaches it. Set,
 * ResolveAll and Take run names through Resolve, which picks the inode, and Watch, which picks the
 * directory to listen on. Remask then fits an inode's mark to the names that share it, so a name's
 * entry must be updated or erased before Remask runs.
 */
#include "UseWatchMarks.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FileOps.h"
#include "UseInotify.h"
#include "UseProcLinks.h"

namespace {

constexpr unsigned kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

unsigned MaskOf(unsigned want) {
  return ((want & CUseWatchMarks::eExec) != 0 ? FAN_OPEN_EXEC_PERM : 0u) |
         ((want & CUseWatchMarks::eOpen) != 0 ? FAN_OPEN_PERM : 0u);
}

std::string ParentOf(std::string const& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

bool IsDirectory(std::string const& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The link leads to the open inode itself, so a mark can still be changed after its name was
// renamed or deleted.
std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A script's process runs its interpreter, which /proc shows instead. Read
// before the file carries a mark of ours for opens.
bool IsScript(std::string const& name, struct stat const& marked) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put under the name meanwhile; the device and
  // inode comparison then rejects any file other than the one being resolved.
  int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  char head[2] = {};
  bool script = fstat(fd, &st) == 0 && st.st_dev == marked.st_dev && st.st_ino == marked.st_ino &&
                pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!';
  closeFd(fd);
  return script;
}

}  // namespace

CUseWatchMarks::CUseWatchMarks(int fanotify) : m_nFanotify(fanotify) {
  m_nInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

// Closing these descriptors removes no mark: marks belong to the caller's fanotify group.
CUseWatchMarks::~CUseWatchMarks() {
  for (auto const& inode : m_inodes) closeFd(inode.second.m_nPathFd);
  if (m_nInotify >= 0) closeFd(m_nInotify);
}

bool CUseWatchMarks::Mark(int pathFd, unsigned mask, unsigned old) {
  std::string self = FdPath(pathFd);
  // Dropped bits go first, and ENOENT is accepted because the mark is then gone already. From exec
  // and open to open alone, only exec is removed and nothing is added.
  unsigned gone = old & ~mask;
  if (gone != 0 && fanotify_mark(m_nFanotify, FAN_MARK_REMOVE, gone, AT_FDCWD, self.c_str()) != 0 &&
      errno != ENOENT) {
    return false;
  }
  return mask == 0 || (mask & ~old) == 0 ||
         fanotify_mark(m_nFanotify, FAN_MARK_ADD, mask, AT_FDCWD, self.c_str()) == 0;
}

// The inode's mask made the union of what the names on it want now.
void CUseWatchMarks::Remask(Inode const& inode) {
  auto found = m_inodes.find(inode);
  if (found == m_inodes.end()) return;
  unsigned mask = 0;
  for (auto const& name : m_names) {
    if (name.second.m_inode == inode) mask |= name.second.m_nMask;
  }
  if (mask == found->second.m_nMask) return;
  Mark(found->second.m_nPathFd, mask, found->second.m_nMask);
  if (mask == 0) {
    closeFd(found->second.m_nPathFd);
    m_inodes.erase(found);
  } else {
    found->second.m_nMask = mask;
  }
}

void CUseWatchMarks::Release(Inode const& inode) {
  if (inode != Inode{}) Remask(inode);
}

void CUseWatchMarks::Resolve(std::string const& name, CName& entry) {
  Inode old = entry.m_inode;
  // Cleared before anything can fail, so a name that no longer qualifies counts for no inode when
  // the old one is released below.
  entry.m_inode = {};
  entry.m_nMask = 0;
  int fd = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  // O_NOFOLLOW guards only the last component; the path comparison also rejects a name that passes
  // through a linked directory.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && FileOf(fd) == name) {
    Inode inode{st.st_dev, st.st_ino};
    auto known = m_inodes.find(inode);
    // A known inode keeps its stored answer, since reading a file already marked for opens would
    // wait on our own permission event.
    bool script = known != m_inodes.end() ? known->second.m_bScript
                                          : (entry.m_nWant & eExec) != 0 && IsScript(name, st);
    unsigned mask = MaskOf(script ? entry.m_nWant & ~static_cast<unsigned>(eExec) : entry.m_nWant);
    if (mask != 0 && known == m_inodes.end()) {
      if (Mark(fd, mask, 0)) {
        m_inodes[inode] = {fd, mask, script};
        // The inode table owns the descriptor now, so the close below must skip it.
        fd = -1;
      } else {
        m_failures.emplace_back(name, errno);
        mask = 0;
      }
    }
    if (mask != 0) {
      entry.m_inode = inode;
      entry.m_nMask = mask;
      // Another name, such as a hard link, may already hold this inode: one wanting exec and one
      // wanting open give it both bits.
      Remask(inode);
    }
  }
  if (fd >= 0) closeFd(fd);
  // Released last, so a name that still leads to the same inode never loses its mark in between.
  if (old != entry.m_inode) Release(old);
}

void CUseWatchMarks::Watch(std::string const& name, CName& entry) {
  if (m_nInotify < 0) return;
  // With only /opt present, /opt/app/tool is watched through /opt; creating app there resolves the
  // name again and moves its watch down.
  std::string dir = ParentOf(name);
  while (dir != "/" && !IsDirectory(dir)) dir = ParentOf(dir);
  int wd = inotify_add_watch(m_nInotify, dir.c_str(), kDirEvents);
  entry.m_nWatch = wd;
  if (wd >= 0) m_watchDirs[wd] = dir;
}

void CUseWatchMarks::Set(std::map<std::string, unsigned> const& wanted) {
  for (auto it = m_names.begin(); it != m_names.end();) {
    if (wanted.count(it->first) != 0) {
      ++it;
      continue;
    }
    // Copied before the erase, and released after it, so the departing name no longer adds to the
    // union.
    Inode inode = it->second.m_inode;
    it = m_names.erase(it);
    Release(inode);
  }
  for (auto const& want : wanted) m_names[want.first].m_nWant = want.second;
  ResolveAll();
}

void CUseWatchMarks::ResolveAll() {
  for (auto& name : m_names) {
    Resolve(name.first, name.second);
    Watch(name.first, name.second);
  }
  // Directories no name looks at any more.
  for (auto it = m_watchDirs.begin(); it != m_watchDirs.end();) {
    bool used = false;
    for (auto const& name : m_names) used = used || name.second.m_nWatch == it->first;
    // Removing a watch queues IN_IGNORED, which makes the next Take resolve every name once more.
    if (!used) inotify_rm_watch(m_nInotify, it->first);
    it = used ? std::next(it) : m_watchDirs.erase(it);
  }
}

void CUseWatchMarks::Take() {
  if (m_nInotify < 0) return;
  bool all = false;
  std::set<std::string> touched;
  ReadInotify(m_nInotify, [&](inotify_event const& event) {
    auto dir = m_watchDirs.find(event.wd);
    // After any of these the descriptor-to-directory table can't be relied on, so every name is
    // resolved; only an overflow counts as lost news.
    if ((event.mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0 ||
        dir == m_watchDirs.end()) {
      m_bLost = m_bLost || (event.mask & IN_Q_OVERFLOW) != 0;
      all = true;
      return;
    }
    if (event.len == 0) return;
    // The names at or below the entry the event names.
    std::string below = (dir->second == "/" ? "" : dir->second) + "/" + event.name;
    // The boundary check lets an event on /opt/app touch /opt/app/tool but not /opt/apple.
    for (auto const& name : m_names) {
      if (name.first.compare(0, below.size(), below) == 0 &&
          (name.first.size() == below.size() || name.first[below.size()] == '/')) {
        touched.insert(name.first);
      }
    }
  });
  if (all) {
    ResolveAll();
    return;
  }
  for (std::string const& name : touched) {
    CName& entry = m_names[name];
    Resolve(name, entry);
    Watch(name, entry);
  }
}

std::unordered_map<std::string, unsigned> CUseWatchMarks::Wanted() const {
  std::unordered_map<std::string, unsigned> wanted;
  for (auto const& name : m_names) {
    // Built from the marks held, not the wants, and per name: hard links to one inode each report
    // their own share.
    unsigned mask = name.second.m_nMask;
    unsigned want = ((mask & FAN_OPEN_EXEC_PERM) != 0 ? eExec : 0u) |
                    ((mask & FAN_OPEN_PERM) != 0 ? eOpen : 0u);
    if (want != 0) wanted.emplace(name.first, want);
  }
  return wanted;
}

bool CUseWatchMarks::Lost() {
  bool lost = m_bLost;
  m_bLost = false;
  return lost;
}

std::set<std::pair<dev_t, ino_t>> CUseWatchMarks::Marked() const {
  std::set<Inode> marked;
  for (auto const& inode : m_inodes) marked.insert(inode.first);
  return marked;
}

std::vector<std::pair<std::string, int>> CUseWatchMarks::TakeFailures() {
  std::vector<std::pair<std::string, int>> failures;
  failures.swap(m_failures);
  return failures;
}
