// The kernel capture's loading: what this kernel allows, the BPF object
// (built with the project and embedded) loaded with the hooks that work
// here, and attached.
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FileOps.h"
#include "UseJarMarks.h"
#include "UseKernelCapture.h"
#include "UseMountInfo.h"
#include "bpf/UseCaptureEvent.h"

// bpf/UseCaptureObject.S
extern "C" char const runtally_capture_object[];
// Both symbols are declared as arrays, so their names stand for addresses; Load takes the object's
// size as end minus start.
extern "C" char const runtally_capture_object_end[];

namespace {

char const kBtf[] = "/sys/kernel/btf/vmlinux";

// libbpf's own lines would reach the terminal of every caller.
int Quiet(libbpf_print_level, char const*, va_list) { return 0; }

// Every fact starts false, so a probe that fails leaves out the hook or the exit program that
// depends on it.
struct CKernelFacts {
  bool m_bGroupDead = false;  // sched_process_exit says whether the group is dead
  bool m_bFsnotify = false;   // fsnotify's tracepoint and the mappings' iterator
  bool m_bKprobes = false;    // the kprobe PMU, so no tracefs is needed
};

// Without readable kernel BTF only the kprobe fact can be true. Open then tries neither the
// fsnotify hook nor the group-dead exit program.
CKernelFacts Facts() {
  CKernelFacts facts;
  facts.m_bKprobes = access("/sys/bus/event_source/devices/kprobe/type", R_OK) == 0;
  btf* kernel = btf__load_vmlinux_btf();
  if (kernel == nullptr) return facts;
  int id = btf__find_by_name_kind(kernel, "btf_trace_sched_process_exit", BTF_KIND_TYPEDEF);
  btf_type const* type = id > 0 ? btf__type_by_id(kernel, id) : nullptr;
  // The typedef names a pointer to a function: the first hop reaches the pointer, the second the
  // prototype, whose parameters are counted below. A missing type ends the walk as null.
  for (int hop = 0; type != nullptr && hop < 2; ++hop) type = btf__type_by_id(kernel, type->type);
  // (void *ctx, struct task_struct *p, bool group_dead)
  facts.m_bGroupDead = type != nullptr && btf_is_func_proto(type) && btf_vlen(type) >= 3;
  facts.m_bFsnotify = btf__find_by_name_kind(kernel, "btf_trace_fsnotify", BTF_KIND_TYPEDEF) > 0 &&
                      btf__find_by_name_kind(kernel, "bpf_iter_task_vma_new", BTF_KIND_FUNC) > 0;
  btf__free(kernel);
  return facts;
}

// The cases are the values of CUseKernelCapture's private eOpenHook, which this function cannot
// name: eFentry is 1, eKprobe 2, eFsnotify 3. Reordering that enum means changing this switch and
// OpenHookName's.
char const* OpenProgram(int hook) {
  switch (hook) {
    case 1:
      return "rt_open_fentry";
    case 2:
      return "rt_open_kprobe";
    case 3:
      return "rt_open_fsnotify";
  }
  return "";
}

char const* OpenHookName(int hook) {
  switch (hook) {
    case 1:
      return "fentry/security_file_open";
    case 2:
      return "kprobe/security_file_open";
    case 3:
      return "tp_btf/fsnotify";
  }
  return "none";
}

// The root this process runs in, as the kernel knows it: the device of
// its mount's super block (mountinfo's major:minor, not stat's st_dev) and
// the root's inode number. The last mount on "/" is the one in use.
bool OwnRoot(__u64& dev, __u64& ino) {
  struct stat root {};
  if (stat("/", &root) != 0) return false;
  ino = root.st_ino;
  std::vector<CUseMount> mounts;
  ReadMountInfo("/proc/self/mountinfo", mounts);
  bool found = false;
  // There is no break on a match: with two entries for "/", the second one's device replaces the
  // first's.
  for (CUseMount const& mount : mounts) {
    if (mount.m_strPoint != "/") continue;
    dev = mount.m_nDev;
    found = true;
  }
  return found;
}

// The inode number of the pid namespace this process runs in.
bool OwnPidNamespace(__u64& inum) {
  struct stat ns {};
  if (stat("/proc/self/ns/pid", &ns) != 0) return false;
  inum = ns.st_ino;
  return true;
}

// Gives the end of an error line, chosen by errno, with its own leading space so that it can
// follow strerror's text directly.
std::string Needs(int err) {
  if (err == EPERM || err == EACCES)
    return " (needs CAP_BPF and CAP_PERFMON, Linux 5.8 or later with BTF)";
  if (err == ENOSYS) return " (needs a kernel with the bpf() system call)";
  return " (needs Linux 5.8 or later with BTF)";
}

}  // namespace

// Gives -1 before loading, after Unload or for an unknown name. Callers pass that on to the bpf
// calls, which then fail as on any bad descriptor.
int CUseKernelCapture::MapFd(char const* name) const {
  if (m_pObject == nullptr) return -1;
  bpf_map* map = bpf_object__find_map_by_name(m_pObject, name);
  return map == nullptr ? -1 : bpf_map__fd(map);
}

// Makes one attempt with one open hook. A failure closes the object again, so Open can call this
// repeatedly, each time with a fresh object; the hook and the exit variant are recorded only on
// success.
int CUseKernelCapture::Load(eOpenHook hook, bool groupDead, std::string& error) {
  LIBBPF_OPTS(bpf_object_open_opts, options, .object_name = "runtally_capture");
  m_pObject = bpf_object__open_mem(runtally_capture_object,
                                   runtally_capture_object_end - runtally_capture_object, &options);
  if (m_pObject == nullptr) {
    int err = errno;
    error = std::string("opening the BPF object: ") + std::strerror(err);
    return err;
  }
  // Without this check a hook whose program is absent would match nothing in the loop below. The
  // load could then succeed and m_eOpenHook would name a hook that does not exist.
  if (hook != eNoOpenHook &&
      bpf_object__find_program_by_name(m_pObject, OpenProgram(hook)) == nullptr) {
    Unload();
    error = "no such program for this architecture";
    return ENOENT;
  }
  bpf_program* program;
  // One refused program fails the load of the whole object, so only those wanted are loaded: the
  // exec program, one of the two exit programs and at most one open hook.
  bpf_object__for_each_program(program, m_pObject) {
    std::string name = bpf_program__name(program);
    bool load = name == "rt_exec" || name == (groupDead ? "rt_exit_group" : "rt_exit_live") ||
                name == OpenProgram(hook);
    bpf_program__set_autoload(program, load);
  }
  std::pair<char const*, size_t> const sizes[] = {{"events", m_limits.m_nRingBytes},
                                                  {"names", m_limits.m_nNames},
                                                  {"tracked", m_limits.m_nTracked},
                                                  {"java", m_limits.m_nTracked}};
  // Sizes can be changed only before the load creates the maps. "java" shares the limit of
  // "tracked", as both are keyed by pid.
  for (auto const& size : sizes) {
    bpf_map* map = bpf_object__find_map_by_name(m_pObject, size.first);
    if (map != nullptr) bpf_map__set_max_entries(map, static_cast<__u32>(size.second));
  }
  int rc = bpf_object__load(m_pObject);
  if (rc != 0) {
    int err = rc < 0 ? -rc : errno;
    error = std::string("bpf: ") + std::strerror(err) + Needs(err);
    Unload();
    return err;
  }
  m_eOpenHook = hook;
  m_bGroupDead = groupDead;
  return 0;
}

// Tries the open hooks in order of preference and keeps the first that loads. A refused hook costs
// only the jar opens, since the last attempt loads execs and exits alone; an error there fails the
// call.
int CUseKernelCapture::Open(std::string& error) {
  // This setting holds for the whole process, not for this object alone.
  libbpf_set_print(Quiet);
  if (access(kBtf, R_OK) != 0) {
    int err = errno;
    error = std::string("the kernel capture: ") + kBtf + ": " + std::strerror(err) +
            " (needs Linux 5.8 or later built with BTF)";
    return err;
  }
  CKernelFacts facts = Facts();
  std::vector<eOpenHook> hooks{eFentry};
  if (facts.m_bKprobes) hooks.push_back(eKprobe);
  if (facts.m_bFsnotify) hooks.push_back(eFsnotify);
  hooks.push_back(eNoOpenHook);
  int err = 0;
  std::string why;
  m_strRefused.clear();
  // Collects the reasons for Describe. With fentry refused and no kprobe PMU it holds two entries,
  // the hook with its errno text and then "no kprobe PMU", separated by a comma.
  auto refused = [this](std::string const& text) {
    m_strRefused += (m_strRefused.empty() ? "" : ", ") + text;
  };
  for (eOpenHook hook : hooks) {
    err = Load(hook, facts.m_bGroupDead, why);
    if (err == 0) break;
    if (hook != eNoOpenHook) refused(std::string(OpenHookName(hook)) + ": " + std::strerror(err));
    if (hook == eFentry && !facts.m_bKprobes) refused("no kprobe PMU");
  }
  if (err != 0) {
    error = "the kernel capture: " + why;
    return err;
  }
  err = Attach(why);
  if (err != 0) {
    error = "the kernel capture: " + why;
    Unload();
  }
  return err;
}

// Leaves whatever it has set up in the members when a step fails; Open then calls Unload, which
// releases a partial set too.
int CUseKernelCapture::Attach(std::string& error) {
  __u64 root[RT_SETTINGS] = {};
  if (!OwnRoot(root[RT_ROOT_DEV], root[RT_ROOT_INO])) {
    error = "reading this process's root from /proc/self/mountinfo failed";
    return ENOENT;
  }
  if (!OwnPidNamespace(root[RT_PIDNS_INUM])) {
    error = "reading this process's pid namespace from /proc/self failed";
    return ENOENT;
  }
  // The settings are written before any program is attached, so no event is handled without them.
  for (__u32 key = 0; key < RT_SETTINGS; ++key) {
    if (bpf_map_update_elem(MapFd("settings"), &key, &root[key], BPF_ANY) != 0) {
      int err = errno;
      error = std::string("bpf: ") + std::strerror(err);
      return err;
    }
  }
  for (char const* name : {"rt_exec", m_bGroupDead ? "rt_exit_group" : "rt_exit_live"}) {
    bpf_link* link = bpf_program__attach(bpf_object__find_program_by_name(m_pObject, name));
    if (link == nullptr) {
      int err = errno;
      error = std::string("attaching ") + name + ": " + std::strerror(err) + Needs(err);
      return err;
    }
    // Each link is stored as soon as it exists, so that Unload finds the first one if the second
    // fails to attach.
    m_links.push_back(link);
  }
  m_pRing = ring_buffer__new(MapFd("events"), &CUseKernelCapture::OnRecord, this, nullptr);
  m_nEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (m_pRing == nullptr || m_nEpoll < 0 || m_nWake < 0 || m_nStop < 0) {
    int err = errno;
    error = std::string("the ring buffer's reader: ") + std::strerror(err);
    return err;
  }
  // Loop waits on both descriptors at once and tells a stop from ring data by the descriptor kept
  // in data.fd.
  for (int fd : {ring_buffer__epoll_fd(m_pRing), m_nStop}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (epoll_ctl(m_nEpoll, EPOLL_CTL_ADD, fd, &event) != 0) {
      int err = errno;
      error = std::string("epoll: ") + std::strerror(err);
      return err;
    }
  }
  // Only the fsnotify hook needs marks on the jars. They are opened here, but their thread starts
  // in Start, after the drain thread.
  if (m_eOpenHook == eFsnotify) {
    m_pJarMarks.reset(new CUseJarMarks);
    int err = m_pJarMarks->Open();
    if (err != 0) {
      error = std::string("inotify, for the jars' opens: ") + std::strerror(err);
      return err;
    }
  }
  return 0;
}

// The jars' hook runs only while jars are metered: other opens pay nothing.
bool CUseKernelCapture::AttachOpens(bool on) {
  // Switching off always succeeds, while switching on without a hook returns false, which
  // SetSignatures passes to its caller. Destroying the link detaches the program but leaves it
  // loaded, so a later call can attach it again.
  if (!on || m_eOpenHook == eNoOpenHook) {
    if (m_pOpenLink != nullptr) bpf_link__destroy(m_pOpenLink);
    m_pOpenLink = nullptr;
    return !on;
  }
  if (m_pOpenLink != nullptr) return true;
  m_pOpenLink =
      bpf_program__attach(bpf_object__find_program_by_name(m_pObject, OpenProgram(m_eOpenHook)));
  return m_pOpenLink != nullptr;
}

// The drain thread must have ended first, as it uses the ring and the epoll descriptor; the
// destructor calls Stop before this. Users go before what they use: the jar marks, then the links
// and the ring's reader, and the object last. Each member is reset, so a second call does nothing.
void CUseKernelCapture::Unload() {
  if (m_pJarMarks) m_pJarMarks->Stop();
  m_pJarMarks.reset();
  if (m_pOpenLink != nullptr) bpf_link__destroy(m_pOpenLink);
  m_pOpenLink = nullptr;
  for (bpf_link* link : m_links) bpf_link__destroy(link);
  m_links.clear();
  if (m_pRing != nullptr) ring_buffer__free(m_pRing);
  m_pRing = nullptr;
  if (m_nEpoll >= 0) closeFd(m_nEpoll);
  m_nEpoll = -1;
  if (m_pObject != nullptr) bpf_object__close(m_pObject);
  m_pObject = nullptr;
}

std::string CUseKernelCapture::Describe() const {
  if (m_pObject == nullptr) return "kernel capture: not loaded";
  std::string text =
      "kernel capture (eBPF): execs on tp_btf/sched_process_exec, exits on "
      "tp_btf/sched_process_exit (";
  text += m_bGroupDead ? "group_dead" : "signal->live";
  text += "); jar opens on ";
  text += OpenHookName(m_eOpenHook);
  if (m_eOpenHook == eFsnotify) text += " with inotify marks on the jars";
  text += m_pOpenLink != nullptr ? ", attached" : ", attached once jars are metered";
  if (!m_strRefused.empty()) text += " (" + m_strRefused + ")";
  // The shift turns bytes into KiB: the default 1 << 20 bytes shows as 1024.
  text += "; ring of " + std::to_string(m_limits.m_nRingBytes >> 10) + " KiB drained every " +
          std::to_string(kDrainMs) + " ms";
  return text;
}

// The values are running totals. Drain subtracts its previous RT_LOST reading to get the new
// losses, and hands RT_SEQ to Settle.
unsigned long long CUseKernelCapture::KernelCounter(unsigned which) const {
  __u32 key = which;
  __u64 value = 0;
  bpf_map_lookup_elem(MapFd("counters"), &key, &value);
  return value;
}
