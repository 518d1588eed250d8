#ifndef RUNTALLY_USEWATCHMARKS_H
#define RUNTALLY_USEWATCHMARKS_H

#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// The files signatures name, as fanotify inode marks, kept true to the
// names as files come and go.
//
// A name is marked only when it is a regular file reached through no
// symbolic link (the kernel reports resolved paths, so a name through a link
// never matches) and, for exec marks, no script (a script's process runs its
// interpreter). A mark follows the inode, not the name: a package upgrade
// renames a new inode over the name, so the deepest directory of each name
// that exists is watched (inotify) for creates, renames and deletions, and
// the names below an event are resolved again at once: the new inode is
// marked, one no name resolves to any more is unmarked. Resolving a name
// touches the disk, so this is not the answering thread's work; that
// thread must never open a file marked for open events itself either (the
// open would wait for its own answer). Not thread-safe.
class CUseWatchMarks {
 public:
  enum eWant : unsigned { eExec = 1, eOpen = 2 };

  // `fanotify` stays the caller's.
  explicit CUseWatchMarks(int fanotify);
  ~CUseWatchMarks();
  CUseWatchMarks(CUseWatchMarks const&) = delete;
  CUseWatchMarks& operator=(CUseWatchMarks const&) = delete;

  // The inotify descriptor: readable when directories changed. -1 when it
  // could not be made (errno at construction).
  int Fd() const { return m_nInotify; }
  // The names to keep marked, each with what it wants (eExec, eOpen);
  // marks no name wants any more are removed.
  void Set(std::map<std::string, unsigned> const& wanted);
  // Takes the directories' news and resolves the names they touch again.
  void Take();
  // Resolves every name again (after lost news, and now and then).
  void ResolveAll();
  // What each name is marked for (eExec, eOpen); a name marked for
  // nothing (a script's exec, a file that is not there) is left out.
  std::unordered_map<std::string, unsigned> Wanted() const;
  // Whether directory news was lost since the last call (a file may have
  // been replaced unseen for a moment).
  bool Lost();
  // The inodes marked now, for tests: (device, inode) pairs.
  std::set<std::pair<dev_t, ino_t>> Marked() const;
  // Failures to mark a name that resolved (errno per name), for the trace.
  std::vector<std::pair<std::string, int>> TakeFailures();

 private:
  struct CInode {
    int m_nPathFd;  // O_PATH, to remove the mark with
    unsigned m_nMask;
    bool m_bScript;  // found so before it was marked
  };
  struct CName {
    unsigned m_nWant = 0;
    unsigned m_nMask = 0;               // the marks it holds on m_inode (scripts: no exec)
    std::pair<dev_t, ino_t> m_inode{};  // marked for this name; {0, 0}: none
    int m_nWatch = -1;                  // its deepest existing directory's watch
  };
  using Inode = std::pair<dev_t, ino_t>;

  void Resolve(std::string const& name, CName& entry);
  void Watch(std::string const& name, CName& entry);
  void Release(Inode const& inode);
  void Remask(Inode const& inode);
  bool Mark(int pathFd, unsigned mask, unsigned old);

  int m_nFanotify;
  int m_nInotify = -1;
  std::map<std::string, CName> m_names;
  std::map<Inode, CInode> m_inodes;
  std::map<int, std::string> m_watchDirs;  // watch descriptor -> directory
  std::vector<std::pair<std::string, int>> m_failures;
  bool m_bLost = false;
};

#endif
