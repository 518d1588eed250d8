#ifndef RUNTALLY_TESTS_POWERCUT_H
#define RUNTALLY_TESTS_POWERCUT_H

// What a power cut can leave of the directories a run changed, under the
// strict model of ALICE and CrashMonkey or an ext4-ordered one, replayed
// from the run's system calls as strace recorded them (StraceLog.h).
//
// The disk: a file's data is durable up to its last fsync or fdatasync, and
// its later writes persist as any prefix of them, the last one possibly torn
// at a 4096-byte boundary of the file. A name (a create, mkdir, link, rename
// or unlink) is durable only once its directory was fsynced; of the names
// not yet durable any subset persists that keeps each name's own order (a
// rename needs the creation of what it moves, a rename itself is atomic). A
// file whose name did not persist is gone, whatever of its data did. sync
// and syncfs make everything durable. The directories given as roots are
// durable as they stand when the Disk is made.
//
// Ext4-ordered keeps the data as above but journals the names: they persist
// in the order they were made, in every directory together (a prefix of all
// of them), and an fsync of a file or directory makes durable every name
// made before that file's or directory's last change (its transaction and
// those before it commit). Every state it allows, the strict model allows.
//
// The replay of a StraceLog follows descriptors, not code: open, openat and
// openat2 (O_CREAT, O_TRUNC, O_APPEND, O_TMPFILE), dup*, fcntl, close*,
// fork, threads (CLONE_FILES) and exec, each open file's offset through
// read, write and lseek; a path relative to a directory descriptor is taken
// from what strace -y shows for it. So it does not matter how a program
// reaches a file or how it splits its writes. A call it cannot follow inside
// a root (a rename between two directories, mmap, fallocate, a symbolic
// link...) is one of Problems().

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "StraceLog.h"

namespace powercut {

// One name of a tree: a directory, or a file and its bytes.
struct Entry {
  bool dir = false;
  std::string data;
};
inline bool operator<(Entry const& a, Entry const& b) {
  return a.dir != b.dir ? a.dir < b.dir : a.data < b.data;
}
inline bool operator==(Entry const& a, Entry const& b) {
  return a.dir == b.dir && a.data == b.data;
}
inline void PrintTo(Entry const& e, std::ostream* os) {
  *os << (e.dir ? std::string("directory") : std::to_string(e.data.size()) + " bytes");
}

// Paths relative to where a state is materialised -> what they hold.
using Tree = std::map<std::string, Entry>;

struct Root {
  std::string path;  // absolute, as the traced run saw it
  std::string name;  // relative path it takes in a materialised state
};

// The roots as they stand on the disk now.
Tree ReadTree(std::vector<Root> const& roots);
// Creates `tree` below `base`: directories 0755, files 0644.
void Materialise(Tree const& tree, std::string const& base);

enum class Ordering { kStrict, kExt4Ordered };

class Disk {
 public:
  // `cwd`: the traced program's working directory, for relative paths.
  Disk(std::vector<Root> const& roots, std::string const& cwd,
       Ordering ordering = Ordering::kStrict);
  ~Disk();
  Disk(Disk const&) = delete;
  Disk& operator=(Disk const&) = delete;

  // Replays the calls; a crash point is taken before the first and after
  // every call that changed the model.
  void Replay(std::vector<Call> const& calls);
  // Every distinct state a power cut could leave, with the first crash point
  // (1 is before the run) that allows it.
  std::map<Tree, size_t> const& States() const;
  size_t CrashPoints() const;
  // The call after which crash point `point` was taken.
  std::string PointLabel(size_t point) const;
  // What a power cut now (after Replay: after the whole run) could leave.
  std::vector<Tree> Now();
  std::vector<std::string> const& Problems() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> m;
};

}  // namespace powercut

#endif
