/*
 * Works out which file trees a power cut could leave behind, by replaying traced system calls on
 * an in-memory model of the root directories. The model loads the roots when a Disk is built, so
 * that has to happen before the traced program changes them. Replay hands each call to
 * Impl::Apply, which resolves descriptors and paths and passes name changes, data changes and
 * syncs to Model. After a call that changed the model, Point enumerates the possible trees and
 * keeps the new ones. What the model cannot follow lands in Problems, so the states count as
 * complete only while that is empty.
 */
#include "PowerCut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "TestUtil.h"

namespace powercut {
namespace {

constexpr size_t kBlock = 4096;
constexpr size_t kMaxStatesAtOnePoint = 20000;
// NameChoices tries 2^n subsets, 65536 at this limit, and holds a subset in the bits of an
// unsigned, so n must stay well below 32.
constexpr size_t kMaxUnsyncedNames = 16;

// Values as strace prints them with -X raw (x86-64 and the generic ABI).
constexpr long long kAccessMode = 03, kCreate = 0100, kTrunc = 01000, kAppend = 02000,
                    kCloexec = 02000000, kTmpFile = 020000000;
constexpr long long kCloneFiles = 0x400;
constexpr long long kAtEmptyPath = 0x1000;
constexpr long long kRenameNoReplace = 1;
constexpr long long kDupFd = 0, kSetFd = 2, kSetFl = 4, kDupFdCloexec = 1030;
constexpr long long kCloseRangeCloexec = 4;
constexpr long long kProtWrite = 2, kMapShared = 1;

// Works on the text alone and does not look at links. "/a/./b/../c/" becomes "/a/c", a ".." at the
// top is dropped, and both "" and "/" give "/". The result starts with a slash even for a relative
// path.
std::string Normalise(std::string const& path) {
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty()) {
      parts.pop_back();
    }
  }
  std::string out;
  for (auto const& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The slash is part of the comparison, so /database does not count as below /data.
bool Below(std::string const& path, std::string const& base) {
  return path == base || path.compare(0, base.size() + 1, base + "/") == 0;
}

struct DataOp {
  bool truncate = false;
  uint64_t offset = 0;  // a truncate's length
  std::string bytes;
};

void ApplyData(std::string& data, DataOp const& op) {
  if (op.truncate) {
    data.resize(op.offset);
    return;
  }
  // A write past the end leaves a hole of zeros: 2 bytes at offset 5 of a 3-byte file make it 7
  // long, with bytes 3 and 4 zero.
  if (data.size() < op.offset + op.bytes.size()) data.resize(op.offset + op.bytes.size(), '\0');
  data.replace(op.offset, op.bytes.size(), op.bytes);
}

using Names = std::map<std::string, int>;  // a directory's names -> nodes

struct NameOp {
  enum Kind { kBind, kUnbind, kMove } kind;
  std::string name, to;  // `to`: a move's new name
  int node = -1;         // what a bind names
  // Two operations that touch a common name must keep their order. A move touches two names, so a
  // move of a to b is tied to operations on either.
  bool Shares(NameOp const& o) const {
    auto has = [&](std::string const& n) { return n == name || (kind == kMove && n == to); };
    return has(o.name) || (o.kind == kMove && has(o.to));
  }
};

void ApplyName(Names& names, NameOp const& op) {
  if (op.kind == NameOp::kBind) {
    names[op.name] = op.node;
  } else if (op.kind == NameOp::kUnbind) {
    names.erase(op.name);
  } else if (names.count(op.name)) {
    // The new name takes over the node, replacing what it named before, as rename does; a move
    // whose old name is missing changes nothing.
    int node = names[op.name];
    names.erase(op.name);
    names[op.to] = node;
  }
}

// Keeps two versions side by side: `durable` with `ops` applied in order gives `now`, and in
// strict mode `durableNames` with `nameOps` gives `names`. With ext4 ordering `nameOps` stays
// empty and the pending names wait in the Model's journal instead.
struct Node {
  bool dir = false;
  std::string durable, now;  // a file's data
  std::vector<DataOp> ops;   // since its last sync
  Names durableNames, names;
  std::vector<NameOp> nameOps;  // since its last sync (strict)
  size_t lastChange = 0;        // names journalled before its last change (ext4-ordered)
};

// A name not yet durable, in the order of all of them (ext4-ordered).
struct Journalled {
  int dir;
  NameOp op;
};

// Of each directory's unsynced names: every subset that keeps each name's order.
std::vector<Names> NameChoices(Node const& d) {
  size_t n = d.nameOps.size();
  std::vector<unsigned> need(n, 0);  // the earlier operations on the same names
  // Bit j of need[i] says that operation i cannot be durable without j. For bind tmp, move tmp to
  // dat, unbind old, need is {0, 1, 0}: the subsets with the move but not the bind drop out, and 6
  // of the 8 remain.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (d.nameOps[i].Shares(d.nameOps[j])) need[i] |= 1u << j;
    }
  }
  std::set<Names> seen;
  std::vector<Names> out;
  for (unsigned mask = 0; mask < (1u << n); ++mask) {
    bool closed = true;
    for (size_t i = 0; i < n && closed; ++i) closed = !(mask >> i & 1) || (need[i] & ~mask) == 0;
    if (!closed) continue;
    Names names = d.durableNames;
    for (size_t i = 0; i < n; ++i) {
      if (mask >> i & 1) ApplyName(names, d.nameOps[i]);
    }
    if (seen.insert(names).second) out.push_back(names);
  }
  return out;
}

// Of a file's unsynced writes: every prefix, the last write also torn at
// each block boundary it crosses.
std::vector<std::string> DataChoices(Node const& f) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string const& s) {
    if (seen.insert(s).second) out.push_back(s);
  };
  std::string data = f.durable;
  add(data);
  for (DataOp const& op : f.ops) {
    uint64_t end = op.offset + op.bytes.size();
    // Starts at the first boundary after the offset and stops before the end, so neither an empty
    // nor a whole write counts as torn. 200 bytes at offset 4000 cross only 4096, which gives one
    // torn version holding the first 96 bytes. A truncate is not torn.
    for (uint64_t b = (op.offset / kBlock + 1) * kBlock; !op.truncate && b < end; b += kBlock) {
      std::string torn = data;
      ApplyData(torn, DataOp{false, op.offset, op.bytes.substr(0, b - op.offset)});
      add(torn);
    }
    ApplyData(data, op);
    add(data);
  }
  return out;
}

void ReadInto(std::string const& path, std::string const& name, Tree& tree) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    tree[name] = Entry{false, testutil::readFile(path)};
    return;
  }
  tree[name] = Entry{true, ""};
  for (std::string const& child : testutil::Entries(path)) {
    ReadInto(path + "/" + child, name + "/" + child, tree);
  }
}

void MakeDirs(std::string const& path) {
  std::string prefix;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    prefix += part + "/";
    if (!part.empty()) mkdir(prefix.c_str(), 0755);
  }
  chmod(path.c_str(), 0755);
}

// The roots' files and directories, as they are now and as they are durable.
class Model {
 public:
  // With `inside` set, a parent and no node means a free name, a node and no parent a root itself,
  // and neither a path whose directory is missing, which Locate has already reported.
  struct Where {
    bool inside = false;  // below a root
    int parent = -1;      // the directory holding the name; -1 for a root itself
    std::string leaf;
    int node = -1;  // what the name holds now
  };

  Model(std::vector<Root> const& roots, Ordering ordering, std::vector<std::string>& problems)
      : m_roots(roots), m_bOrdered(ordering == Ordering::kExt4Ordered), m_problems(problems) {
    for (Root const& r : roots) m_rootNodes.push_back(Load(r.path));
  }

  bool changed = false;  // since the caller cleared it

  bool Inside(std::string const& path) const {
    for (Root const& r : m_roots) {
      if (Below(Normalise(path), Normalise(r.path))) return true;
    }
    return false;
  }

  // Follows the names as they are now, not the durable ones, because that is what the traced
  // program saw. The first root that contains the path decides.
  Where Locate(std::string const& path) {
    std::string p = Normalise(path);
    Where w;
    for (size_t r = 0; r < m_roots.size(); ++r) {
      std::string base = Normalise(m_roots[r].path);
      if (!Below(p, base)) continue;
      w.inside = true;
      int cur = m_rootNodes[r];
      if (p == base) {
        w.node = cur;
        return w;
      }
      std::vector<std::string> parts;
      std::stringstream in(p.substr(base.size() + 1));
      for (std::string part; std::getline(in, part, '/');) parts.push_back(part);
      for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = m_nodes[cur].names.find(parts[i]);
        if (it == m_nodes[cur].names.end() || !m_nodes[it->second].dir) {
          m_problems.push_back("a path through a directory the model does not hold: " + p);
          return w;
        }
        cur = it->second;
      }
      w.parent = cur;
      w.leaf = parts.back();
      auto it = m_nodes[cur].names.find(w.leaf);
      if (it != m_nodes[cur].names.end()) w.node = it->second;
      return w;
    }
    return w;
  }

  bool IsDir(int node) const { return m_nodes[node].dir; }
  size_t Size(int node) const { return m_nodes[node].now.size(); }

  // Growing m_nodes can move its elements, so callers keep the index and not a reference. The node
  // belongs to no directory until a bind names it.
  int NewNode(bool dir) {
    m_nodes.emplace_back();
    m_nodes.back().dir = dir;
    return static_cast<int>(m_nodes.size()) - 1;
  }

  void Name(int dir, NameOp op) {
    ApplyName(m_nodes[dir].names, op);
    if (m_bOrdered) {
      m_journal.push_back({dir, std::move(op)});
      // The count includes the entry just added: with 5 committed and 3 now waiting it is 8, so a
      // sync of this directory commits this change too.
      m_nodes[dir].lastChange = m_nCommitted + m_journal.size();
    } else {
      m_nodes[dir].nameOps.push_back(std::move(op));
    }
    changed = true;
  }

  void Data(int node, DataOp op) {
    ApplyData(m_nodes[node].now, op);
    m_nodes[node].ops.push_back(std::move(op));
    // Syncing the file will commit the names journalled up to this point, its own creation among
    // them, but not a later rename: after bind tmp, write, move tmp to dat, an fsync makes only
    // the bind durable.
    m_nodes[node].lastChange = m_nCommitted + m_journal.size();
    changed = true;
  }

  // In strict mode a file's sync leaves its name pending; that needs a sync of the directory. With
  // ext4 ordering the journal commits in order, so names in other directories may become durable
  // along with it.
  void Sync(int node) {
    Node& n = m_nodes[node];
    n.durable = n.now;
    n.ops.clear();
    if (m_bOrdered) {
      Commit(n.lastChange);
    } else {
      n.durableNames = n.names;
      n.nameOps.clear();
    }
    changed = true;
  }

  void SyncAll() {
    Commit(m_nCommitted + m_journal.size());
    for (size_t i = 0; i < m_nodes.size(); ++i) Sync(static_cast<int>(i));
  }

  // Every distinct state a power cut now could leave.
  std::vector<Tree> Enumerate() {
    if (m_bOrdered) return EnumerateJournal();
    std::vector<int> dirs;
    std::vector<std::vector<Names>> options;
    for (size_t i = 0; i < m_nodes.size(); ++i) {
      // A directory without pending names has one possible state, its durable names, which Walk
      // uses when nothing is chosen.
      if (!m_nodes[i].dir || m_nodes[i].nameOps.empty()) continue;
      if (m_nodes[i].nameOps.size() > kMaxUnsyncedNames) {
        m_problems.push_back("too many names not yet durable to enumerate");
        return {};
      }
      dirs.push_back(static_cast<int>(i));
      options.push_back(NameChoices(m_nodes[i]));
    }
    std::set<Tree> out;
    std::map<int, std::vector<std::string>> data;  // per file, computed once
    // Each directory's choice combines with each of the others': 3 and 2 choices make 6 rounds.
    // With no pending names at all pick is empty, Next returns false, and the body runs once.
    std::vector<size_t> pick(dirs.size(), 0);
    do {
      std::map<int, Names const*> chosen;
      for (size_t k = 0; k < dirs.size(); ++k) chosen[dirs[k]] = &options[k][pick[k]];
      if (!AddTrees(chosen, data, out)) {
        m_problems.push_back("too many states at one crash point");
        break;
      }
    } while (Next(pick, [&](size_t k) { return options[k].size(); }));
    return {out.begin(), out.end()};
  }

 private:
  int Load(std::string const& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) throw std::runtime_error("no root " + path);
    int n = NewNode(S_ISDIR(st.st_mode));
    if (!S_ISDIR(st.st_mode)) {
      m_nodes[n].durable = m_nodes[n].now = testutil::readFile(path);
      return n;
    }
    for (std::string const& child : testutil::Entries(path)) {
      // Load can grow m_nodes, so its result is stored before m_nodes[n] is looked up again.
      int c = Load(path + "/" + child);
      m_nodes[n].names[child] = c;
    }
    m_nodes[n].durableNames = m_nodes[n].names;
    return n;
  }

  // The journalled names up to `upTo` (counted from the first) are durable.
  void Commit(size_t upTo) {
    // An upTo already passed commits nothing, so a repeated sync has no effect here.
    for (; m_nCommitted < upTo && !m_journal.empty(); ++m_nCommitted) {
      ApplyName(m_nodes[m_journal.front().dir].durableNames, m_journal.front().op);
      m_journal.erase(m_journal.begin());
    }
  }

  // Each prefix of the journal, with every choice of the files' data.
  std::vector<Tree> EnumerateJournal() {
    std::map<int, Names> names;
    for (Journalled const& j : m_journal) names.emplace(j.dir, m_nodes[j.dir].durableNames);
    std::map<int, Names const*> chosen;
    // These pointers reach into the map's own values, which stay in place, so the ApplyName at the
    // end of the loop shows through without a new `chosen`.
    for (auto const& kv : names) chosen[kv.first] = &kv.second;
    std::set<Tree> out;
    std::map<int, std::vector<std::string>> data;
    for (size_t k = 0;; ++k) {
      if (!AddTrees(chosen, data, out)) {
        m_problems.push_back("too many states at one crash point");
        break;
      }
      // Tested after AddTrees so that the full journal is included: 2 entries give 3 prefixes,
      // starting from none.
      if (k == m_journal.size()) break;
      ApplyName(names[m_journal[k].dir], m_journal[k].op);
    }
    return {out.begin(), out.end()};
  }

  // Counts `pick` on like an odometer; false once it has come round.
  template <typename Limit>
  static bool Next(std::vector<size_t>& pick, Limit limit) {
    // The first position runs fastest: with limits 2 and 3 the order is 00, 10, 01, 11, 02, 12,
    // then false. An empty pick is finished at once.
    for (size_t k = 0; k < pick.size(); ++k) {
      if (++pick[k] < limit(k)) return true;
      pick[k] = 0;
    }
    return false;
  }

  // Descends only through the chosen or durable names, so what lies below a directory whose own
  // name is not yet durable is absent from the tree. Files are only collected, because AddTrees
  // still has to vary their contents.
  void Walk(int node, std::string const& path, std::map<int, Names const*> const& chosen,
            Tree& tree, std::vector<std::pair<std::string, int>>& files) const {
    tree[path] = Entry{true, ""};
    auto c = chosen.find(node);
    Names const& names = c != chosen.end() ? *c->second : m_nodes[node].durableNames;
    for (auto const& kv : names) {
      std::string p = path + "/" + kv.first;
      if (m_nodes[kv.second].dir) {
        Walk(kv.second, p, chosen, tree, files);
      } else {
        files.emplace_back(p, kv.second);
      }
    }
  }

  // The trees of one choice of names, with every choice of the files' data.
  bool AddTrees(std::map<int, Names const*> const& chosen,
                std::map<int, std::vector<std::string>>& data, std::set<Tree>& out) const {
    Tree base;
    std::vector<std::pair<std::string, int>> files;
    for (size_t r = 0; r < m_roots.size(); ++r) {
      Walk(m_rootNodes[r], m_roots[r].name, chosen, base, files);
    }
    std::vector<int> distinct;  // a file under two names has one content
    for (auto const& f : files) {
      // The choices depend on the node and not on its names, so they are computed once and reused
      // for the other trees of this crash point.
      if (!data.count(f.second)) data[f.second] = DataChoices(m_nodes[f.second]);
      if (std::find(distinct.begin(), distinct.end(), f.second) == distinct.end()) {
        distinct.push_back(f.second);
      }
    }
    std::vector<size_t> pick(distinct.size(), 0);
    do {
      Tree tree = base;
      for (auto const& f : files) {
        size_t k = std::find(distinct.begin(), distinct.end(), f.second) - distinct.begin();
        tree[f.first] = Entry{false, data[f.second][pick[k]]};
      }
      out.insert(std::move(tree));
      // `out` is shared by the calls for one crash point, so the limit covers their sum; the
      // caller reports the overrun and keeps what was found.
      if (out.size() > kMaxStatesAtOnePoint) return false;
    } while (Next(pick, [&](size_t k) { return data[distinct[k]].size(); }));
    return true;
  }

  std::vector<Root> m_roots;
  bool m_bOrdered;
  std::vector<int> m_rootNodes;
  std::vector<Node> m_nodes;
  std::vector<Journalled> m_journal;  // names not yet durable, oldest first
  size_t m_nCommitted = 0;            // names journalled and durable
  std::vector<std::string>& m_problems;
};

// Position and append mode live here because duplicated and inherited descriptors share them;
// close-on-exec sits in Slot because it belongs to one descriptor.
struct Ofd {      // an open file description
  int node = -1;  // -1: outside the roots
  uint64_t pos = 0;
  bool append = false;
};

struct Slot {
  std::shared_ptr<Ofd> ofd;
  bool cloexec = false;
};

using FdTable = std::map<long long, Slot>;

}  // namespace

Tree ReadTree(std::vector<Root> const& roots) {
  Tree tree;
  for (Root const& r : roots) ReadInto(r.path, r.name, tree);
  return tree;
}

void Materialise(Tree const& tree, std::string const& base) {
  for (auto const& kv : tree) {
    std::string path = base + "/" + kv.first;
    if (kv.second.dir) {
      MakeDirs(path);
      continue;
    }
    // Makes the file's directory too, so the order of the entries does not matter.
    MakeDirs(path.substr(0, path.rfind('/')));
    testutil::writeFile(path, kv.second.data);
    chmod(path.c_str(), 0644);
  }
}

// The calls, followed through the tasks' descriptor tables onto the model.
struct Disk::Impl {
  Impl(std::vector<Root> const& roots, std::string const& dir, Ordering ordering)
      : model(roots, ordering, problems), cwd(dir) {}

  std::vector<std::string> problems;
  Model model;
  std::string cwd;
  std::map<int, std::shared_ptr<FdTable>> tables;  // by task
  std::map<int, std::pair<int, bool>> clones;      // task -> parent, shares descriptors
  std::map<Tree, size_t> states;
  std::vector<std::string> labels;

  void Problem(std::string const& what, Call const& c) {
    problems.push_back(what + ": " + c.Readable());
  }

  // Built the first time a task is met. A task that shares descriptors gets its parent's very
  // table; another gets a copy whose slots still point at the same Ofd objects, so positions stay
  // shared as after fork. A task with no recorded creator starts empty.
  std::shared_ptr<FdTable> Table(int tid) {
    auto it = tables.find(tid);
    if (it != tables.end()) return it->second;
    std::shared_ptr<FdTable> t;
    auto c = clones.find(tid);
    if (c == clones.end()) {
      t = std::make_shared<FdTable>();
    } else if (c->second.second) {
      t = Table(c->second.first);
    } else {
      t = std::make_shared<FdTable>(*Table(c->second.first));  // the same open files
    }
    return tables[tid] = t;
  }

  // The open file a descriptor argument names; null when it lies outside the roots.
  Ofd* Desc(Call const& c, size_t arg) {
    FdArg a = c.Fd(arg);
    std::shared_ptr<FdTable> t = Table(c.tid);
    auto it = t->find(a.fd);
    Ofd* ofd = it == t->end() || !it->second.ofd ? nullptr : it->second.ofd.get();
    if (ofd != nullptr && ofd->node >= 0) return ofd;
    // The trace shows a path below a root but the table has no modelled file for it, for instance
    // a descriptor that was open before the trace began.
    if (!a.path.empty() && a.path[0] == '/' && model.Inside(a.path)) {
      Problem("a descriptor the model cannot follow", c);
    }
    return nullptr;
  }

  std::string PathArg(Call const& c, size_t dirArg, size_t nameArg) const {
    std::string name = c.Bytes(nameArg);
    if (!name.empty() && name[0] == '/') return Normalise(name);
    std::string dir = dirArg == std::string::npos ? cwd : c.Fd(dirArg).path;
    return Normalise(dir + "/" + name);
  }

  void Open(Call const& c) {
    long long flags = 0;
    // The added 1 is write-only access, without which the truncation below would be passed over.
    if (c.name == "creat") flags = kCreate | kTrunc | 1;
    if (c.name == "open") flags = c.Num(1);
    if (c.name == "openat") flags = c.Num(2);
    if (c.name == "openat2") flags = c.Field("flags");
    auto ofd = std::make_shared<Ofd>();
    ofd->append = (flags & kAppend) != 0;
    // The kernel's own path of what was opened: -y on the returned descriptor.
    if ((flags & kTmpFile) == kTmpFile) {
      if (model.Inside(c.retPath)) ofd->node = model.NewNode(false);  // no name until linked
    } else {
      Model::Where w = model.Locate(c.retPath);
      if (w.inside && w.node < 0) {
        // A new name needs the create flag; without it the file should have been known, so the
        // model has lost track. A parent of -1 means there is no directory to bind the name in.
        if ((flags & kCreate) == 0 || w.parent < 0) {
          return Problem("opened a file the model does not hold", c);
        }
        w.node = model.NewNode(false);
        model.Name(w.parent, NameOp{NameOp::kBind, w.leaf, "", w.node});
      } else if (w.inside && (flags & kTrunc) && (flags & kAccessMode) != 0 &&
                 !model.IsDir(w.node) && model.Size(w.node) > 0) {
        model.Data(w.node, DataOp{true, 0, ""});
      }
      ofd->node = w.inside ? w.node : -1;
    }
    (*Table(c.tid))[c.ret] = Slot{ofd, (flags & kCloexec) != 0};
  }

  void Dup(Call const& c, long long from, long long to, bool cloexec) {
    std::shared_ptr<FdTable> t = Table(c.tid);
    auto it = t->find(from);
    Desc(c, 0);  // a root's file must be one the model follows
    (*t)[to] = Slot{it == t->end() ? nullptr : it->second.ofd, cloexec};
  }

  void Fcntl(Call const& c) {
    long long cmd = c.Num(1), fd = c.Fd(0).fd;
    std::shared_ptr<FdTable> t = Table(c.tid);
    if (cmd == kDupFd || cmd == kDupFdCloexec) {
      Dup(c, fd, c.ret, cmd == kDupFdCloexec);
    } else if (cmd == kSetFd && t->count(fd)) {
      (*t)[fd].cloexec = (c.Num(2) & 1) != 0;
    } else if (cmd == kSetFl) {
      if (Ofd* o = Desc(c, 0)) o->append = (c.Num(2) & kAppend) != 0;
    }
  }

  void CloseRange(Call const& c) {
    long long first = c.Num(0), last = c.Num(1);
    bool cloexec = (c.Num(2) & kCloseRangeCloexec) != 0;
    std::shared_ptr<FdTable> t = Table(c.tid);
    for (auto it = t->begin(); it != t->end();) {
      // A negative `last` means no upper end.
      bool in = it->first >= first && (last < 0 || it->first <= last);
      if (in && cloexec) it->second.cloexec = true;
      it = in && !cloexec ? t->erase(it) : std::next(it);
    }
  }

  void Exec(Call const& c) {
    std::shared_ptr<FdTable> t = Table(c.tid);
    for (auto it = t->begin(); it != t->end();) {
      it = it->second.cloexec ? t->erase(it) : std::next(it);
    }
  }

  // A write at `offset`, or at the descriptor's position when it is negative.
  void Write(Call const& c, std::string bytes, bool cut, long long offset) {
    Ofd* ofd = Desc(c, 0);
    if (ofd == nullptr || model.IsDir(ofd->node)) return;
    // A short write counts only for the c.ret bytes taken. If the trace shows fewer than that,
    // zeros fill up the rest, which keeps sizes and positions right after the problem is noted.
    if (cut || bytes.size() < static_cast<size_t>(c.ret)) Problem("strace cut the data", c);
    bytes.resize(static_cast<size_t>(c.ret));
    // Append mode wins even over an explicit offset, as Linux has it for pwrite. Only a write
    // without an offset moves the position.
    uint64_t at = ofd->append  ? model.Size(ofd->node)
                  : offset < 0 ? ofd->pos
                               : static_cast<uint64_t>(offset);
    if (offset < 0) ofd->pos = at + bytes.size();
    if (!bytes.empty()) model.Data(ofd->node, DataOp{false, at, bytes});
  }

  void Truncate(Call const& c, Model::Where const& w) {
    if (w.inside && w.node >= 0) {
      model.Data(w.node, DataOp{true, static_cast<uint64_t>(c.Num(1)), ""});
    }
  }

  void Mkdir(Call const& c, std::string const& path) {
    Model::Where w = model.Locate(path);
    if (!w.inside) return;
    if (w.parent < 0 || w.node >= 0) return Problem("a mkdir the model cannot follow", c);
    model.Name(w.parent, NameOp{NameOp::kBind, w.leaf, "", model.NewNode(true)});
  }

  void Unlink(Call const& c, std::string const& path) {
    Model::Where w = model.Locate(path);
    if (!w.inside) return;
    if (w.parent < 0 || w.node < 0) return Problem("an unlink the model cannot follow", c);
    model.Name(w.parent, NameOp{NameOp::kUnbind, w.leaf, "", -1});
  }

  void Rename(Call const& c, std::string const& from, std::string const& to, long long flags) {
    Model::Where a = model.Locate(from), b = model.Locate(to);
    if (!a.inside && !b.inside) return;
    // A NameOp belongs to one directory, so a move between two, or across a root's edge, cannot be
    // expressed and is reported.
    if (!a.inside || !b.inside || a.parent < 0 || a.parent != b.parent || a.node < 0 ||
        (flags & ~kRenameNoReplace) != 0) {
      return Problem("a rename the model cannot follow (it keeps to one directory)", c);
    }
    if (a.leaf != b.leaf) model.Name(a.parent, NameOp{NameOp::kMove, a.leaf, b.leaf, -1});
  }

  void Link(Call const& c, int node, std::string const& to) {
    Model::Where w = model.Locate(to);
    if (!w.inside) return;
    if (node < 0 || w.parent < 0 || w.node >= 0)
      return Problem("a link the model cannot follow", c);
    model.Name(w.parent, NameOp{NameOp::kBind, w.leaf, "", node});
  }

  // What a path names, /proc/self/fd/N (linkat's way to name an unnamed file) too.
  int NodeOf(Call const& c, std::string const& path) {
    // "/proc/self/fd/7" is looked up as descriptor 7 in the task's table, because a file opened
    // without a name has no path for Locate to find.
    for (std::string prefix :
         {std::string("/proc/self/fd/"), "/proc/" + std::to_string(c.tid) + "/fd/"}) {
      if (path.compare(0, prefix.size(), prefix) != 0) continue;
      std::shared_ptr<FdTable> t = Table(c.tid);
      auto it = t->find(std::atoll(path.c_str() + prefix.size()));
      return it == t->end() || !it->second.ofd ? -1 : it->second.ofd->node;
    }
    return model.Locate(path).node;
  }

  void Linkat(Call const& c) {
    std::string to = PathArg(c, 2, 3);
    if ((c.Num(4) & kAtEmptyPath) && c.Bytes(1).empty()) {
      Ofd* o = Desc(c, 0);
      return Link(c, o ? o->node : -1, to);
    }
    Link(c, NodeOf(c, PathArg(c, 0, 1)), to);
  }

  void Unmodelled(Call const& c, std::string const& path) {
    // These calls would change a root behind the model's back, so their use is recorded as a
    // problem; outside the roots they do not matter.
    if (model.Inside(path)) Problem("a call the model does not follow", c);
  }

  void Apply(Call const& c) {
    std::string const& n = c.name;
    std::shared_ptr<FdTable> t = Table(c.tid);
    auto path = [&](size_t i) { return PathArg(c, std::string::npos, i); };
    auto bytes = [&](size_t i, long long offset) {
      bool cut = false;
      bool vector = n == "writev" || n == "pwritev" || n == "pwritev2";
      std::string b = vector ? c.IoVec(i, &cut) : c.Bytes(i, &cut);
      Write(c, b, cut, offset);
    };
    if (n == "open" || n == "openat" || n == "openat2" || n == "creat") return Open(c);
    if (n == "close") return void(t->erase(c.Fd(0).fd));
    if (n == "close_range") return CloseRange(c);
    if (n == "dup") return Dup(c, c.Fd(0).fd, c.ret, false);
    // dup2 onto the same number changes nothing, not even close-on-exec, so it is passed over.
    if ((n == "dup2" || n == "dup3") && c.Fd(0).fd != c.ret) {
      return Dup(c, c.Fd(0).fd, c.ret, n == "dup3" && (c.Num(2) & kCloexec));
    }
    if (n == "fcntl") return Fcntl(c);
    if (n == "read" || n == "readv" || n == "lseek") {
      Ofd* o = Desc(c, 0);
      // lseek returns the new position, a read the number of bytes to add.
      if (o != nullptr) o->pos = static_cast<uint64_t>(n == "lseek" ? c.ret : o->pos + c.ret);
      return;
    }
    if (n == "write" || n == "writev") return bytes(1, -1);
    // An offset of -1, which pwritev2 allows, makes Write use the current position.
    if (n == "pwrite64" || n == "pwritev" || n == "pwritev2") return bytes(1, c.Num(3));
    if (n == "ftruncate") {
      Ofd* o = Desc(c, 0);
      if (o != nullptr) model.Data(o->node, DataOp{true, static_cast<uint64_t>(c.Num(1)), ""});
      return;
    }
    if (n == "truncate") return Truncate(c, model.Locate(path(0)));
    if (n == "fsync" || n == "fdatasync") {
      if (Ofd* o = Desc(c, 0)) model.Sync(o->node);
      return;
    }
    if (n == "sync" || n == "syncfs") return model.SyncAll();
    if (n == "mkdir") return Mkdir(c, path(0));
    if (n == "mkdirat") return Mkdir(c, PathArg(c, 0, 1));
    if (n == "unlink" || n == "rmdir") return Unlink(c, path(0));
    if (n == "unlinkat") return Unlink(c, PathArg(c, 0, 1));
    if (n == "rename") return Rename(c, path(0), path(1), 0);
    if (n == "renameat") return Rename(c, PathArg(c, 0, 1), PathArg(c, 2, 3), 0);
    if (n == "renameat2") return Rename(c, PathArg(c, 0, 1), PathArg(c, 2, 3), c.Num(4));
    if (n == "link") return Link(c, NodeOf(c, path(0)), path(1));
    if (n == "linkat") return Linkat(c);
    if (n == "symlink") return Unmodelled(c, path(1));
    if (n == "symlinkat") return Unmodelled(c, PathArg(c, 1, 2));
    if (n == "mknod") return Unmodelled(c, path(0));
    if (n == "mknodat") return Unmodelled(c, PathArg(c, 0, 1));
    if (n == "fallocate" || n == "sendfile") return Unmodelled(c, c.Fd(0).path);
    if (n == "copy_file_range" || n == "splice") return Unmodelled(c, c.Fd(2).path);
    if (n == "mmap" && (c.Num(2) & kProtWrite) && (c.Num(3) & kMapShared)) {
      return Unmodelled(c, c.Fd(4).path);
    }
    if (n == "chdir") cwd = path(0);
    if (n == "fchdir") cwd = c.Fd(0).path;
    if (n == "execve" || n == "execveat") Exec(c);
    if (n == "clone" || n == "clone3" || n == "fork" || n == "vfork") {
      Table(static_cast<int>(c.ret));  // a copy of the table as it is now
    }
  }

  void Point(std::string const& label) {
    labels.push_back(label);
    // emplace leaves an existing entry alone, so a tree keeps the first point at which it was
    // possible; the label was pushed first, so points count from 1.
    for (Tree& t : model.Enumerate()) states.emplace(std::move(t), labels.size());
  }
};

Disk::Disk(std::vector<Root> const& roots, std::string const& cwd, Ordering ordering)
    : m(new Impl(roots, cwd, ordering)) {}

Disk::~Disk() = default;

void Disk::Replay(std::vector<Call> const& calls) {
  // A task's first call can come before its creator's clone returns.
  for (Call const& c : calls) {
    bool fork = c.name == "fork" || c.name == "vfork";
    if (!fork && c.name != "clone" && c.name != "clone3") continue;
    bool shares = !fork && (c.Field("flags") & kCloneFiles) != 0;
    m->clones[static_cast<int>(c.ret)] = {c.tid, shares};
  }
  m->Point("before the run");
  for (Call const& c : calls) {
    m->model.changed = false;
    m->Apply(c);
    // Calls that change nothing, such as reads, add no crash point.
    if (m->model.changed) m->Point(c.Label());
  }
}

std::map<Tree, size_t> const& Disk::States() const { return m->states; }
size_t Disk::CrashPoints() const { return m->labels.size(); }
std::string Disk::PointLabel(size_t point) const {
  return point >= 1 && point <= m->labels.size() ? m->labels[point - 1] : "?";
}
// Enumerates afresh from the current model, so a limit exceeded here adds to Problems too.
std::vector<Tree> Disk::Now() { return m->model.Enumerate(); }
std::vector<std::string> const& Disk::Problems() const { return m->problems; }

}  // namespace powercut
