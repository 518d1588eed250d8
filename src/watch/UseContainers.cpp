#include "UseContainers.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "FileOps.h"
#include "UseLogger.h"
#include "UseProcLinks.h"

namespace {

std::string Proc(int pid, char const* what) { return "/proc/" + std::to_string(pid) + "/" + what; }

unsigned long long InodeOf(std::string const& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// `path` lies in or at `dir` (both absolute, without a trailing '/' but "/").
bool Within(std::string_view path, std::string_view dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

}  // namespace

// What EntryUser asks of a captured process. Not looked at means the file it
// ran or opened is the host's own at that name (the snapshot then keeps the
// host's rules while the host names the uid); a chroot in our mount
// namespace is always looked at, as its links' texts name the file by its
// place on the host.
class CUseContainers::CEventProcess {
 public:
  CEventProcess(CUseContainers& all, CUseKernelEvent const& c, std::string const& path,
                CUseUserNames& host)
      : m_all(all), m_c(c), m_host(host), m_bForeign(all.Foreign(c)) {
    m_bLooked = !m_bForeign || (c.m_bOwnRoot && c.m_nMntNs == all.m_nOwnMntNs) ||
                !all.HostFile(path, c.m_nFileDev, c.m_nFileIno) ||
                (c.m_eKind == CUseKernelEvent::eOpen && all.ExeElsewhere(c.m_nPid));
  }
  bool Looked() const { return m_bLooked; }
  void Look() { m_bLooked = true; }
  bool Foreign() const { return m_bForeign; }
  String const* HostName(unsigned uid) { return m_host.Find(uid); }
  String const* OwnName(unsigned uid) {
    m_all.m_strName = m_all.OwnName(m_c, uid);
    return &m_all.m_strName;
  }

 private:
  CUseContainers& m_all;
  CUseKernelEvent const& m_c;
  CUseUserNames& m_host;
  bool m_bForeign;
  bool m_bLooked;
};

CUseContainers::CUseContainers() {
  m_nOwnUserNs = InodeOf("/proc/self/ns/user");
  m_nOwnMntNs = InodeOf("/proc/self/ns/mnt");
  struct stat root {};
  if (stat("/proc/self/root", &root) == 0) {
    m_nOwnRootDev = root.st_dev;
    m_nOwnRootIno = root.st_ino;
  }
}

bool CUseContainers::Foreign(CUseKernelEvent const& c) const {
  return c.m_bOwnRoot || (m_nOwnUserNs != 0 && c.m_nUserNs != m_nOwnUserNs);
}

String const* CUseContainers::User(CUseKernelEvent const& c, CUseUserNames& host) {
  if (!Foreign(c)) return host.Find(c.m_nUid);  // the host's rules, at no cost
  std::string path = c.m_strPath;
  if (c.m_eKind == CUseKernelEvent::eOpen) {
    while (!path.empty() && std::string_view(" \t\r\n\v\f").find(path.back()) != std::string::npos)
      path.pop_back();  // as a jar is listed
  }
  CEventProcess process(*this, c, path, host);
  return EntryUser(process, true, c.m_nUid);
}

unsigned CUseContainers::MountDev(unsigned long long id) {
  for (int pass = 0; pass < 2; ++pass) {
    if (!m_bMountsRead || pass == 1) {
      ReadMountInfo("/proc/self/mountinfo", m_mounts);
      m_bMountsRead = true;
    }
    for (CUseMount const& mount : m_mounts) {
      if (mount.m_nId == id) return mount.m_nDev;
    }
  }
  return 0;
}

// Whether the host's file at `path` is the file the kernel named: the same
// super block and inode, as the kernel holds them (mountinfo's device of
// its mount, not stat's st_dev, which btrfs and overlayfs make their own).
bool CUseContainers::HostFile(std::string const& path, unsigned dev, unsigned long long ino) {
  auto known = m_hostFiles.find(path);
  if (known == m_hostFiles.end()) {
    CHostFile file;
    int fd = openResolved(AT_FDCWD, path.c_str(), O_PATH | O_CLOEXEC, 0);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      file.m_nDev = MountDev(MountIdOf(fd));
      file.m_nIno = static_cast<unsigned long long>(st.st_ino);
      file.m_bFound = file.m_nDev != 0;
    }
    if (fd >= 0) closeFd(fd);
    if (m_hostFiles.size() >= 4096) m_hostFiles.clear();
    known = m_hostFiles.emplace(path, file).first;
  }
  return known->second.m_bFound && known->second.m_nDev == dev && known->second.m_nIno == ino;
}

// A Java process's executable our root does not reach by its name: then
// the snapshot looks at the process for its jars' sake before any jar.
bool CUseContainers::ExeElsewhere(int pid) {
  std::string exe = ExeOf(pid);
  struct stat st {};
  return !exe.empty() && stat(exe.c_str(), &st) != 0;
}

String CUseContainers::OwnName(CUseKernelEvent const& c, unsigned hostUid) {
  if (c.m_nNsUid < 0) return CUseNamespaceUsers::Unnamed(hostUid);
  unsigned uid = static_cast<unsigned>(c.m_nNsUid);
  auto cached = m_names.find(std::make_pair(KeyOf(c), uid));
  if (cached != m_names.end()) {
    // Its member still lives: the namespace's number is still its own.
    CMember const& via = cached->second.m_via;
    if (ProcessStart("/proc", via.m_nPid) == via.m_nProcess) return cached->second.m_strName;
    m_names.erase(cached);
  }
  CMember via;
  int root = Reach(c, via);
  if (root < 0) {
    CUseLogger log(__LINE__, __FILE__, "CUseContainers::OwnName", "pid %d", c.m_nPid);
    log.traceMID(__LINE__, "The root of pid %d cannot be reached: uid %u named in decimal",
                 c.m_nPid, uid);
    return CUseNamespaceUsers::Unnamed(uid);
  }
  String name = m_nsUsers.Name(root, uid);
  closeFd(root);
  if (via.m_nProcess != 0) {
    if (m_names.size() >= kMaxContainers) m_names.clear();
    m_names[std::make_pair(KeyOf(c), uid)] = CNamed{name, via};
  }
  return name;
}

CUseContainers::CKey CUseContainers::KeyOf(CUseKernelEvent const& c) {
  CKey key;
  key.m_nMntNs = c.m_nMntNs;
  key.m_nUserNs = c.m_nUserNs;
  if (c.m_bOwnRoot) {
    key.m_nRootDev = c.m_nRootDev;
    key.m_strRootPath = c.m_strRootPath;
  }
  return key;
}

// The root of the captured process: a descriptor (O_PATH), or -1.
// `via`: the live process it was reached through, if any.
int CUseContainers::Reach(CUseKernelEvent const& c, CMember& via) {
  CKey key = KeyOf(c);
  int root = ReachSelf(c, key, via);
  if (root < 0) root = ReachMember(key, via);
  if (root < 0) {
    // The parent is often a shell of the same container that lives on.
    CKey parent;
    CMember member;
    if (c.m_nPpid > 0 && Describe(c.m_nPpid, parent, member) && !(parent < key) &&
        !(key < parent)) {
      Remember(key, member);
      root = ReachMember(key, via);
    }
  }
  if (root >= 0) return root;
  if (!c.m_bOwnRoot) {
    // Users of its own over our root: the kernel said the root is ours.
    return retryInterrupted([] { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); });
  }
  return ReachPlace(key);
}

// /proc/PID/root of a member, once it is known to be still that process in
// that mount namespace with that root.
int CUseContainers::OpenRoot(CMember const& m, unsigned long long mntNs) const {
  int root = retryInterrupted(
      [&] { return open(Proc(m.m_nPid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (root < 0) return -1;
  struct stat st {};
  // Checked after the open: the pid was this process since before it.
  if (fstat(root, &st) != 0 || st.st_dev != m.m_nRootStDev || st.st_ino != m.m_nRootStIno ||
      ProcessStart("/proc", m.m_nPid) != m.m_nProcess ||
      InodeOf(Proc(m.m_nPid, "ns/mnt")) != mntNs) {
    closeFd(root);
    return -1;
  }
  return root;
}

int CUseContainers::ReachSelf(CUseKernelEvent const& c, CKey const& key, CMember& via) {
  int root = retryInterrupted(
      [&] { return open(Proc(c.m_nPid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (root < 0) return -1;
  struct stat st {};
  if (fstat(root, &st) != 0 || ProcessStart("/proc", c.m_nPid) != c.m_nProcess ||
      InodeOf(Proc(c.m_nPid, "ns/mnt")) != c.m_nMntNs) {
    closeFd(root);
    return -1;
  }
  CMember self;
  self.m_nPid = c.m_nPid;
  self.m_nProcess = c.m_nProcess;
  self.m_nRootStDev = st.st_dev;
  self.m_nRootStIno = st.st_ino;
  Remember(key, self);
  via = self;
  return root;
}

int CUseContainers::ReachMember(CKey const& key, CMember& via) {
  auto found = m_containers.find(key);
  if (found == m_containers.end()) return -1;
  std::vector<CMember>& members = found->second.m_members;
  found->second.m_nUsed = ++m_nUses;
  while (!members.empty()) {
    int root = OpenRoot(members.front(), key.m_nMntNs);
    if (root >= 0) {
      via = members.front();
      return root;
    }
    members.erase(members.begin());  // gone, or no longer there
  }
  m_containers.erase(found);
  m_bChanged = true;
  return -1;
}

std::vector<std::string> CUseContainers::Places(std::vector<CUseMount> const& mounts, unsigned dev,
                                                std::string const& rootPath) {
  std::vector<std::string> places;
  for (CUseMount const& mount : mounts) {
    if (mount.m_nDev != dev || !Within(rootPath, mount.m_strRoot)) continue;
    std::string rest = mount.m_strRoot == "/" ? rootPath : rootPath.substr(mount.m_strRoot.size());
    std::string place = mount.m_strPoint == "/" ? rest : mount.m_strPoint + rest;
    if (place.empty()) place = "/";
    if (place.size() > 1 && place.back() == '/') place.pop_back();
    places.push_back(place);
  }
  return places;
}

// The root's place on the host. No symbolic link is followed on the way
// (a chroot's owner may replace a directory by one), and the directory
// reached must be on the kernel's device: a mount over a part of the way
// leads elsewhere.
int CUseContainers::ReachPlace(CKey const& key) {
  for (int pass = 0; pass < 2; ++pass) {
    if (!m_bMountsRead || pass == 1) {
      ReadMountInfo("/proc/self/mountinfo", m_mounts);
      m_bMountsRead = true;
    }
    for (std::string const& place : Places(m_mounts, key.m_nRootDev, key.m_strRootPath)) {
      int root = openResolved(AT_FDCWD, place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                              RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      if (root < 0) continue;
      unsigned long long id = MountIdOf(root);
      for (CUseMount const& mount : m_mounts) {
        if (mount.m_nId == id && mount.m_nDev == key.m_nRootDev) return root;
      }
      closeFd(root);
    }
  }
  return -1;
}

// The container of a live process, as the kernel would name it, from its
// /proc files: its root must be the root of a mount of its own mount
// namespace (pivot_root, as podman and nspawn leave it) for the device and
// path to be known; false otherwise, or when it is ours or gone.
bool CUseContainers::Describe(int pid, CKey& key, CMember& member) const {
  member.m_nPid = pid;
  member.m_nProcess = ProcessStart("/proc", pid);
  if (member.m_nProcess == 0) return false;
  key.m_nMntNs = InodeOf(Proc(pid, "ns/mnt"));
  key.m_nUserNs = InodeOf(Proc(pid, "ns/user"));
  int root = retryInterrupted(
      [&] { return open(Proc(pid, "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); });
  if (root < 0) return false;
  struct stat st {};
  unsigned long long id = fstat(root, &st) == 0 ? MountIdOf(root) : 0;
  closeFd(root);
  member.m_nRootStDev = st.st_dev;
  member.m_nRootStIno = st.st_ino;
  bool ownRoot = st.st_dev != m_nOwnRootDev || st.st_ino != m_nOwnRootIno;
  if (id == 0 || key.m_nMntNs == 0 || (!ownRoot && key.m_nUserNs == m_nOwnUserNs)) return false;
  if (!ownRoot) return true;  // users of its own over our root
  std::vector<CUseMount> mounts;
  ReadMountInfo(Proc(pid, "mountinfo"), mounts);
  for (CUseMount const& mount : mounts) {
    if (mount.m_nId != id || mount.m_strPoint != "/") continue;
    key.m_nRootDev = mount.m_nDev;
    key.m_strRootPath = mount.m_strRoot;
  }
  return !key.m_strRootPath.empty() && ProcessStart("/proc", pid) == member.m_nProcess;
}

void CUseContainers::Remember(CKey const& key, CMember const& member) {
  auto found = m_containers.find(key);
  if (found == m_containers.end()) {
    if (m_containers.size() >= kMaxContainers) {
      auto oldest = std::min_element(
          m_containers.begin(), m_containers.end(),
          [](auto const& a, auto const& b) { return a.second.m_nUsed < b.second.m_nUsed; });
      m_containers.erase(oldest);
    }
    found = m_containers.emplace(key, CContainer()).first;
    m_bChanged = true;
  }
  CContainer& container = found->second;
  container.m_nUsed = ++m_nUses;
  for (CMember const& m : container.m_members) {
    if (m.m_nPid == member.m_nPid && m.m_nProcess == member.m_nProcess) return;
  }
  if (container.m_members.size() >= kMembers) container.m_members.pop_back();
  // The newest first: a process that just ran a program is likely to run
  // the next, and the oldest outlived the others already.
  container.m_members.insert(container.m_members.begin(), member);
}

bool CUseContainers::Learn(int pid) {
  if (InodeOf(Proc(pid, "ns/mnt")) == m_nOwnMntNs) {
    // Our mounts: another root here is a chroot, reached through its place.
    return false;
  }
  CKey key;
  CMember member;
  if (!Describe(pid, key, member)) return false;
  bool known = m_containers.count(key) != 0;
  Remember(key, member);
  return !known;
}

bool CUseContainers::Prune() {
  bool gone = false;
  for (auto it = m_containers.begin(); it != m_containers.end();) {
    std::vector<CMember>& members = it->second.m_members;
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [](CMember const& m) {
                                   return ProcessStart("/proc", m.m_nPid) != m.m_nProcess;
                                 }),
                  members.end());
    if (members.empty()) {
      it = m_containers.erase(it);
      gone = true;
    } else {
      ++it;
    }
  }
  m_bChanged = m_bChanged || gone;
  return gone;
}

std::vector<std::pair<int, unsigned long long>> CUseContainers::Roots() const {
  std::vector<std::pair<int, unsigned long long>> roots;
  for (auto const& container : m_containers) {
    // Users of their own over our root reach our own files.
    if (container.first.m_nRootDev == 0) continue;
    CMember const& m = container.second.m_members.front();
    roots.emplace_back(m.m_nPid, m.m_nProcess);
  }
  return roots;
}

bool CUseContainers::TakeChanged() {
  bool changed = m_bChanged;
  m_bChanged = false;
  return changed;
}
